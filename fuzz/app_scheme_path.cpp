// The app scheme's request targets: the embedded set (key, fallbacks, answer) and the folder
// provider used in development. A target never reaches a file outside the served folder.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "assets/serve.hpp"
#include "fuzz_check.hpp"
#include "text/percent_encoding.hpp"

namespace assets = veltrom::assets;
namespace fs = std::filesystem;
using veltrom::fuzz::check;

namespace {

constexpr std::string_view kSecret = "outside the served folder";

// <tmp>/veltrom-fuzz-app-scheme/secret.txt beside .../root/{index.html, app/page.html}; made
// once and left in place, so that concurrent runs share it.
const fs::path& served_root() {
  static const fs::path root = [] {
    fs::path dir = fs::temp_directory_path() / "veltrom-fuzz-app-scheme";
    fs::create_directories(dir / "root" / "app");
    std::ofstream(dir / "secret.txt") << kSecret;
    std::ofstream(dir / "root" / "index.html") << "<p>index</p>";
    std::ofstream(dir / "root" / "app" / "page.html") << "<p>page</p>";
    return dir / "root";
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view target = veltrom::fuzz::as_text(data, size);

  std::string key = assets::request_key(target);
  check(key.starts_with('/'), "a key without its leading slash");
  (void)veltrom::text::percent_decode_strict(target);
  (void)assets::content_type_for(target);

  static const auto embedded = assets::embedded_asset_provider();
  auto answer = embedded->serve(target);
  if (answer) check(answer->status == 200, "an embedded answer with another status");

  static const assets::FolderAssetProvider folder(served_root());
  if (auto file = folder.serve(target)) {
    check(file->body.find(kSecret) == std::string::npos, "a target reached a file outside the folder");
  }
  return 0;
}
