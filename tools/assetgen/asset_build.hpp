#pragma once

// Build-time side of the embedded front end: turns the front end's build output folder into the
// asset tables that the program embeds (see src/assets/asset_set.hpp).
//
//   auto set = assetgen::build_asset_set("frontend");   // compress, digest, place the keys
//   std::string source = assetgen::emit_cpp(*set);      // the C++ source of the tables

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_set.hpp"

namespace veltrom::assetgen {

struct BuiltAsset {
  std::string key;     // "/" + path relative to the folder, "/" separators
  std::string raw;     // the file's bytes
  std::string stored;  // one brotli stream of them
};

struct BuiltSet {
  std::vector<BuiltAsset> assets;                         // in slot order of the perfect hash
  std::vector<std::uint32_t> seeds;                       // one per bucket
  std::vector<std::string> script_sources;                // sorted by bytes, duplicates kept
  std::map<std::string, std::vector<std::string>> pages;  // HTML key -> inline-script sources
};

// Brotli at quality 9 with a 22-bit window.
std::string compress(std::string_view bytes);
// "'sha256-" + base64 of the SHA-256 digest of the bytes + "'".
std::string sha256_source(std::string_view bytes);

// The bodies of the inline scripts of an HTML page (script elements without a src attribute),
// in document order.
std::vector<std::string> inline_scripts(std::string_view html);

// Places the keys: one seed per bucket so that no two keys share a slot. Returns the seeds and,
// for each key, its slot.
struct Placement {
  std::vector<std::uint32_t> seeds;
  std::vector<std::size_t> slot_of;
};
std::expected<Placement, std::string> place_keys(const std::vector<std::string>& keys);

// Reads every file under `root` and builds the tables.
std::expected<BuiltSet, std::string> build_asset_set(const std::filesystem::path& root);

// The C++ source that defines assets::embedded_asset_tables() for this set.
std::string emit_cpp(const BuiltSet& set, std::string_view origin_note);

// The set as the program's tables, for tests and benchmarks that serve a set built at run time.
// The view refers into `set`, which must outlive it.
class TablesView {
 public:
  explicit TablesView(const BuiltSet& set);
  TablesView(const TablesView&) = delete;
  TablesView& operator=(const TablesView&) = delete;
  const assets::AssetTables& tables() const { return tables_; }

 private:
  std::vector<assets::StoredAsset> assets_;
  std::vector<assets::CspSource> scripts_;
  std::vector<std::vector<assets::CspSource>> page_lists_;
  std::vector<assets::PageSources> pages_;
  assets::AssetTables tables_;
};

}  // namespace veltrom::assetgen
