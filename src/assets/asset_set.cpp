/*
 * Finds stored assets through the two-step perfect hash and decompresses them on request. A lookup
 * goes from key to bucket, from the bucket's seed to a slot, and ends with a comparison of keys.
 * Pointers from find refer to the tables, while get returns a fresh string on each call.
 */
#include "assets/asset_set.hpp"

#include <brotli/decode.h>

#include <stdexcept>

#include "assets/key_hash.hpp"
#include "core/fault.hpp"

namespace veltrom::assets {

const StoredAsset* AssetSet::find(std::string_view key) const {
  const auto& t = tables_;
  // Both hash steps take a remainder by the table's size, so an empty table would divide by zero.
  if (t.assets.empty() || t.seeds.empty()) return nullptr;
  std::uint32_t seed = t.seeds[key_bucket(key, t.seeds.size())];
  const StoredAsset& candidate = t.assets[key_slot(key, seed, t.assets.size())];
  // An unknown key also lands in some slot; only this comparison tells a miss from a hit.
  return candidate.key == key ? &candidate : nullptr;
}

std::optional<std::string> AssetSet::get(std::string_view key) const {
  const StoredAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  return decompress(*asset);
}

std::vector<CspSource> AssetSet::script_sources_for(std::string_view page) const {
  std::vector<CspSource> out(tables_.script_sources.begin(), tables_.script_sources.end());
  for (const auto& p : tables_.pages) {
    if (p.page == page) {
      out.insert(out.end(), p.sources.begin(), p.sources.end());
      break;
    }
  }
  return out;
}

std::string decompress(const StoredAsset& asset) {
  std::string out(asset.raw_size, '\0');
  // On entry the capacity, on return the bytes written, so a stream that ends short is caught
  // below.
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(asset.size, reinterpret_cast<const std::uint8_t*>(asset.data), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != asset.raw_size) {
    core::fault("embedded asset " + std::string(asset.key) + " does not decompress");
  }
  return out;
}

const AssetSet& embedded_assets() {
  static const AssetSet set(embedded_asset_tables());
  return set;
}

}  // namespace veltrom::assets
