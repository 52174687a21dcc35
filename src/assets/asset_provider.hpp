#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrom::assets {

// One answer of the app scheme.
struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What the app scheme serves. `target` is the request's path with its query, as sent
// ("/index.html", "/assets/app.js?v=1"). Called from the shell's event loop; implementations
// must be safe to call from any thread.
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // None: answered as not found.
  virtual std::optional<AssetResponse> serve(std::string_view target) const = 0;
};

// Serves the files of a folder (the front end's build output during development). Paths are
// resolved inside the folder only; a path that would leave it is not found. Unknown paths fall
// back to "/index.html", like the single-page application expects.
class FolderAssetProvider final : public AssetProvider {
 public:
  explicit FolderAssetProvider(std::filesystem::path root);
  std::optional<AssetResponse> serve(std::string_view target) const override;

 private:
  std::filesystem::path root_;
};

// Content type by the file name's extension.
std::string_view content_type_for(std::string_view path);

}  // namespace veltrom::assets
