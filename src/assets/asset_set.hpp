#pragma once

// The embedded front end: every file of the front end's build output, brotli-compressed at build
// time, with the script sources that the content security policy lets run. The tables are static
// data made by tools/assetgen; nothing is parsed, hashed or decompressed when the program starts.
// A key is looked up through a perfect hash computed at build time, and an asset is decompressed
// when it is asked for.
//
//   const assets::AssetSet& set = assets::embedded_assets();
//   std::optional<std::string> page = set.get("/index.html");        // decompressed bytes
//   std::vector<assets::CspSource> s = set.script_sources_for("/index.html");

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrom::assets {

// Which policy directive a source belongs to.
enum class SourceKind : std::uint8_t { script, style };

// One source of the policy, e.g. {script, "'sha256-<44 characters of base64>'"}.
struct CspSource {
  SourceKind kind;
  std::string_view text;

  friend bool operator==(const CspSource&, const CspSource&) = default;
};

// One asset as it is stored: its key ("/index.html", "/assets/index.js") and its bytes as one
// brotli stream.
struct StoredAsset {
  std::string_view key;
  const char* data;
  std::size_t size;      // stored (compressed) bytes
  std::size_t raw_size;  // bytes after decompression
};

// The inline-script sources of one HTML page.
struct PageSources {
  std::string_view page;
  std::span<const CspSource> sources;
};

// The generated tables. `assets` is in slot order of the perfect hash: a key's slot is
// key_slot(key, seeds[key_bucket(key, seeds.size())], assets.size()).
struct AssetTables {
  std::span<const StoredAsset> assets;
  std::span<const std::uint32_t> seeds;
  std::span<const CspSource> script_sources;  // every ".js" asset's digest, sorted by text
  std::span<const PageSources> pages;
};

class AssetSet {
 public:
  explicit AssetSet(const AssetTables& tables) : tables_(tables) {}

  // Called by the shell when the application is set up; there is nothing to do.
  void setup() const {}

  // The asset stored under exactly this key, or null.
  const StoredAsset* find(std::string_view key) const;
  // The decompressed bytes of the asset under this key; none when there is no such key.
  std::optional<std::string> get(std::string_view key) const;
  // Every asset with its stored (still compressed) bytes.
  std::span<const StoredAsset> list() const { return tables_.assets; }
  // The script-source list followed by the page's own inline-script sources (none for a key
  // that has no entry in the page map).
  std::vector<CspSource> script_sources_for(std::string_view page) const;

  const AssetTables& tables() const { return tables_; }

 private:
  AssetTables tables_;
};

// The decompressed bytes of one stored asset. A stream that does not decode to exactly its
// recorded size is a fault of the build and throws.
std::string decompress(const StoredAsset& asset);

// The tables generated from this build's front end (defined in the generated source).
const AssetTables& embedded_asset_tables();

// The asset set of this build.
const AssetSet& embedded_assets();

}  // namespace veltrom::assets
