#pragma once
// Length-prefixed hashing, the keyed deterministic generator, the deck shuffle and the deal.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "okey/state.hpp"
#include "okey/tiles.hpp"

namespace veltrom::okey {

using Digest = std::array<std::uint8_t, 32>;
using Seed = std::array<std::uint8_t, 32>;
using Deck = std::array<TileId, kTileCount>;

// A read-only byte string: text, a byte span or a fixed byte array.
struct ByteView {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  // Implicit, so a list of parts can mix texts and byte arrays.
  ByteView(std::string_view s) : data(reinterpret_cast<const std::uint8_t*>(s.data())), size(s.size()) {}
  ByteView(const char* s) : ByteView(std::string_view(s)) {}
  ByteView(std::span<const std::uint8_t> s) : data(s.data()), size(s.size()) {}
  template <std::size_t N>
  ByteView(const std::array<std::uint8_t, N>& a) : data(a.data()), size(N) {}
};

// SHA-256 of the parts in order, each preceded by its byte length as unsigned 64-bit little-endian.
Digest framed_sha256(std::span<const ByteView> parts);
Digest framed_sha256(std::initializer_list<ByteView> parts);

// The keyed generator: block k = framed_sha256(label, seed, k as 8 bytes little-endian); words are
// read as unsigned 64-bit little-endian numbers, four per block, in order.
class OkeyRng {
 public:
  explicit OkeyRng(const Seed& seed) : seed_(seed) {}

  // Uniform in 0..n-1 by rejection sampling; n = 0 is a program fault.
  std::uint64_t below(std::uint64_t n);

  std::uint64_t counter() const { return counter_; }
  std::uint64_t position() const { return position_; }
  const Digest& block() const { return block_; }

 private:
  Seed seed_;
  Digest block_{};
  std::uint64_t counter_ = 0;
  std::uint64_t position_ = 32;
};

// Block number k of the generator keyed with `seed`.
Digest rng_block(const Seed& seed, std::uint64_t k);

// Fisher-Yates: for i from the length down to 2, j = below(i), exchange positions i-1 and j.
void rng_shuffle(std::span<TileId> items, OkeyRng& rng);

// The 106 tile ids in ascending order, shuffled by a fresh generator made from `seed`.
Deck shuffle_deck(const Seed& seed);

// A new hand dealt from a shuffled deck; nothing when the starter is above 3.
std::optional<RoundState> deal_deck(Deck deck, Seat starter);
std::optional<RoundState> deal(const Seed& seed, Seat starter);

}  // namespace veltrom::okey
