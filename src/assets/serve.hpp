#pragma once

// Serving the embedded asset set through the app scheme.
//
// A request target ("/assets/index.js?v=2#top") is cut at its first "?" or "#", loses one
// trailing "/", is percent-decoded and loses its leading "/"; empty stands for "index.html".
// The key is "/" + that. When the key is absent, key + ".html", then key + "/index.html", then
// "/index.html" are tried. Every answer has status 200; HTML answers carry the content security
// policy with the page's script sources added to script-src.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "assets/asset_provider.hpp"
#include "assets/asset_set.hpp"

namespace veltrom::assets {

// The key a request target names, before any fallback.
std::string request_key(std::string_view target);

// The asset that answers a request target (after the fallbacks), or null when even
// "/index.html" is missing.
const StoredAsset* resolve_asset(const AssetSet& set, std::string_view target);

// The content type of an asset: by its key's ending, PNG recognised from the content.
std::string_view embedded_content_type(std::string_view key, std::string_view bytes);

// `policy` with the sources added behind the configured ones: script sources to script-src,
// style sources to style-src. A directive the policy lacks is added at its end.
std::string policy_with_sources(std::string_view policy, std::span<const CspSource> sources);

class EmbeddedAssetProvider final : public AssetProvider {
 public:
  // `policy` is the content security policy that HTML answers carry.
  EmbeddedAssetProvider(const AssetSet& set, std::string policy);
  std::optional<AssetResponse> serve(std::string_view target) const override;

 private:
  const AssetSet& set_;
  std::string policy_;
};

// The provider of the app scheme for this build: the embedded front end with the configured
// policy.
std::shared_ptr<const AssetProvider> embedded_asset_provider();

}  // namespace veltrom::assets
