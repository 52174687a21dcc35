#include "okey/rng.hpp"

#include <sodium.h>

#include <cstring>
#include <numeric>

#include "core/fault.hpp"
#include "okey/errors.hpp"
#include "okey/labels.hpp"

namespace veltrom::okey {

namespace {

void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Digest framed_sha256(std::span<const ByteView> parts) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (const auto& part : parts) {
    std::uint8_t len[8];
    put_le64(len, part.size);
    crypto_hash_sha256_update(&st, len, sizeof len);
    if (part.size) crypto_hash_sha256_update(&st, part.data, part.size);
  }
  Digest out;
  crypto_hash_sha256_final(&st, out.data());
  return out;
}

Digest framed_sha256(std::initializer_list<ByteView> parts) {
  return framed_sha256(std::span<const ByteView>(parts.begin(), parts.size()));
}

Digest rng_block(const Seed& seed, std::uint64_t k) {
  std::array<std::uint8_t, 8> counter;
  put_le64(counter.data(), k);
  return framed_sha256({labels::rng, seed, counter});
}

std::uint64_t OkeyRng::below(std::uint64_t n) {
  if (n == 0) core::fault("below(0) tanımsız");
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const std::uint64_t threshold = kMax - (kMax % n);
  for (;;) {
    if (position_ > 24) {
      block_ = rng_block(seed_, counter_);
      ++counter_;
      position_ = 0;
    }
    const std::uint64_t w = get_le64(block_.data() + position_);
    position_ += 8;
    if (w < threshold) return w % n;
  }
}

void rng_shuffle(std::span<TileId> items, OkeyRng& rng) {
  for (std::size_t i = items.size(); i >= 2; --i) {
    const auto j = static_cast<std::size_t>(rng.below(i));
    if (j != i - 1) std::swap(items[i - 1], items[j]);
  }
}

Deck shuffle_deck(const Seed& seed) {
  Deck deck;
  std::iota(deck.begin(), deck.end(), TileId{0});
  OkeyRng rng(seed);
  rng_shuffle(deck, rng);
  return deck;
}

std::optional<RoundState> deal_deck(Deck deck, Seat starter) {
  if (starter > 3) return std::nullopt;
  for (std::size_t i = 0; i < deck.size(); ++i) {
    if (is_numbered(deck[i])) {
      std::swap(deck[0], deck[i]);
      break;
    }
  }
  RoundState st;
  st.indicator = deck[0];
  st.okey = okey_from_indicator(st.indicator);
  for (auto& h : st.hands) h.reserve(22);
  std::size_t pos = 1;
  for (int pass = 0; pass < 21; ++pass)
    for (int i = 0; i < 4; ++i) st.hands[(starter + i) % 4].push_back(deck[pos++]);
  st.hands[starter].push_back(deck[pos++]);
  st.stock.reserve(kTileCount - pos);
  for (std::size_t i = kTileCount; i-- > pos;) st.stock.push_back(deck[i]);
  st.turn = starter;
  st.phase = TurnPhase::discard;
  return st;
}

std::optional<RoundState> deal(const Seed& seed, Seat starter) {
  if (starter > 3) return std::nullopt;
  return deal_deck(shuffle_deck(seed), starter);
}

}  // namespace veltrom::okey
