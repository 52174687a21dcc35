#pragma once

// The hash of the embedded asset table's perfect hash. The asset generator places every key with
// it at build time and the program looks keys up with it, so both sides must use this one
// function.

#include <cstdint>
#include <string_view>

namespace veltrom::assets {

// 64-bit FNV-1a over the key, started from a basis that the seed changes, then mixed so that
// every bit of the result depends on every input bit.
constexpr std::uint64_t key_hash(std::string_view key, std::uint32_t seed) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (static_cast<std::uint64_t>(seed) * 0x9e3779b97f4a7c15ULL);
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Bucket of a key: the first hash with seed 0. Slot of a key: the hash with its bucket's seed.
constexpr std::size_t key_bucket(std::string_view key, std::size_t bucket_count) {
  return static_cast<std::size_t>(key_hash(key, 0) % bucket_count);
}

constexpr std::size_t key_slot(std::string_view key, std::uint32_t seed, std::size_t slot_count) {
  return static_cast<std::size_t>(key_hash(key, seed) % slot_count);
}

}  // namespace veltrom::assets
