/*
 * Turns a request target into an answer from the embedded set: the target becomes a key, the key
 * or a fallback finds an asset, and its bytes are decompressed and typed. HTML answers also get a
 * policy header, built per request by merging the page's sources into the configured policy.
 */
#include "assets/serve.hpp"

#include "config/security.hpp"
#include "text/percent_encoding.hpp"

namespace veltrom::assets {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// The cut comes before decoding, so an encoded "?" stays part of the name. "/" loses its slash, is
// then empty, and becomes "/index.html".
std::string request_key(std::string_view target) {
  std::string_view path = target.substr(0, target.find_first_of("?#"));
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Every well-formed "%XX" is decoded; a "%" that does not start one stays as it is.
  std::string decoded = text::percent_decode(path);
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  return "/" + decoded;
}

const StoredAsset* resolve_asset(const AssetSet& set, std::string_view target) {
  std::string key = request_key(target);
  if (const StoredAsset* a = set.find(key)) return a;
  if (const StoredAsset* a = set.find(key + ".html")) return a;
  if (const StoredAsset* a = set.find(key + "/index.html")) return a;
  // An unknown path, even one ending in ".js", therefore gets the start page if the set has it.
  return set.find("/index.html");
}

std::string_view embedded_content_type(std::string_view key, std::string_view bytes) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".svg")) return "image/svg+xml";
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  // Reached only for keys without one of the four endings above; content shorter than the
  // signature cannot match.
  if (bytes.substr(0, kPngSignature.size()) == kPngSignature) return "image/png";
  return content_type_for(key);
}

std::string policy_with_sources(std::string_view policy, std::span<const CspSource> sources) {
  std::string script_extra, style_extra;
  for (const auto& s : sources) {
    std::string& extra = s.kind == SourceKind::script ? script_extra : style_extra;
    // The leading space lets the text be appended straight after a directive or a bare directive
    // name.
    extra += ' ';
    extra += s.text;
  }
  // A kind with no sources counts as done, so its directive is neither changed nor added.
  bool script_done = script_extra.empty(), style_done = style_extra.empty();
  std::string out;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(pos, end - pos);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    // Empty pieces, as from "a;;b" or a closing ";", are dropped, so the output has single "; "
    // separators.
    if (!directive.empty()) {
      if (!out.empty()) out += "; ";
      out += directive;
      std::string_view name = directive.substr(0, directive.find(' '));
      // Only the first script-src is extended, since browsers ignore a repeated directive.
      // "script-src 'self'; img-src *" with source 'x' gives "script-src 'self' 'x'; img-src *".
      if (name == "script-src" && !script_done) {
        out += script_extra;
        script_done = true;
      } else if (name == "style-src" && !style_done) {
        out += style_extra;
        style_done = true;
      }
    }
    pos = end + 1;
  }
  auto add = [&](std::string_view name, const std::string& extra) {
    if (!out.empty()) out += "; ";
    out += name;
    out += extra;
  };
  if (!script_done) add("script-src", script_extra);
  if (!style_done) add("style-src", style_extra);
  return out;
}

// The set is held by reference and must outlive the provider.
EmbeddedAssetProvider::EmbeddedAssetProvider(const AssetSet& set, std::string policy)
    : set_(set), policy_(std::move(policy)) {}

std::optional<AssetResponse> EmbeddedAssetProvider::serve(std::string_view target) const {
  const StoredAsset* asset = resolve_asset(set_, target);
  if (asset == nullptr) return std::nullopt;
  AssetResponse r;
  r.status = 200;
  r.body = decompress(*asset);
  // Uses the key of the asset found, not the target, because a fallback may have chosen another
  // file. The body must be decompressed first, as the PNG check reads it.
  r.content_type = std::string(embedded_content_type(asset->key, r.body));
  if (ends_with(asset->key, ".html")) {
    auto sources = set_.script_sources_for(asset->key);
    r.headers.emplace_back("Content-Security-Policy", policy_with_sources(policy_, sources));
  }
  return r;
}

// The set is a function-local static, so it satisfies the provider's reference; the policy text is
// fetched once, here.
std::shared_ptr<const AssetProvider> embedded_asset_provider() {
  return std::make_shared<EmbeddedAssetProvider>(embedded_assets(), config::content_security_policy());
}

}  // namespace veltrom::assets
