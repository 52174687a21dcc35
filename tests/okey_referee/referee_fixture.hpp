/*
 * Builds repeatable hosts, rounds and requests for the referee tests and undoes the escrow so its
 * contents can be looked at. A test starts a host from fixed seeds with make_host, may swap in the
 * known round from opening_round through use_round, and then builds requests against the host's
 * current state. combine rebuilds a secret from shares, and open_escrow reads a sealed message
 * with the host's own key.
 */
#pragma once

#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "okey/authority/follower.hpp"
#include "okey/authority/host.hpp"
#include "okey/escrow/seal.hpp"
#include "okey/escrow/shamir.hpp"

namespace veltrom::okey::testing {

inline Hash32 seed_of(std::uint8_t tag) {
  Hash32 s{};
  // Wraps modulo 256: tag 1 gives 31 to 62. As 31 is odd, no two tags share a first byte.
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(tag * 31 + i);
  return s;
}

inline const std::string kMatchId = "0123456789abcdef0123456789abcdef";

inline GameSettings settings_with(std::uint8_t hands, std::optional<std::uint32_t> timeout = std::nullopt,
                                  GameMode mode = GameMode::single) {
  GameSettings s;
  s.hands = hands;
  s.turnTimeoutSecs = timeout;
  s.mode = mode;
  return s;
}

inline HostStart make_host(std::uint8_t tag = 1, GameSettings settings = settings_with(3), std::uint64_t now = 1000) {
  auto start = host_new(kMatchId, settings, seed_of(tag), seed_of(static_cast<std::uint8_t>(tag + 100)), now);
  if (!start) throw std::runtime_error(start.error());
  return std::move(*start);
}

inline MoveRequest request(const HostAuthority& host, Seat seat, std::string id, Action action) {
  // Epoch and version are read at the moment of the call, so build the request after use_round and
  // after any earlier move; an older one still carries the old version.
  return MoveRequest{host.match_id, seat, std::move(id), host.epoch, host.round.version, std::move(action)};
}

// A tile of the seat's hand whose discard the rules accept now.
inline Action some_discard(const HostAuthority& host, Seat seat) {
  return Action{Action::Discard{host.round.hands[seat].front()}};
}

template <class T>
std::vector<const T*> all_of(const HostOutputs& outputs) {
  // The pointers refer into outputs, so the caller has to keep that object alive while using them.
  std::vector<const T*> out;
  for (const auto& o : outputs) {
    if (auto* p = o.get_if<T>()) out.push_back(p);
  }
  return out;
}

// Opens the sealed escrow with the key (only tests ever do this) and returns the body.
inline nlohmann::json open_escrow(const HostAuthority& host, const EscrowMsg& msg) {
  std::vector<std::uint8_t> ct;
  for (std::size_t i = 0; i + 1 < msg.ct.size(); i += 2) {
    ct.push_back(static_cast<std::uint8_t>(std::stoi(msg.ct.substr(i, 2), nullptr, 16)));
  }
  std::vector<std::uint8_t> plain(ct.size());
  unsigned long long len = 0;
  const auto nonce = escrow_nonce(msg.epoch, msg.version);
  const auto aad = escrow_aad(host.match_id, msg.epoch);
  // Fails unless the key, nonce and associated data match those used for sealing. The plaintext is
  // shorter than the ciphertext by the 16-byte tag, hence the cut to len below.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(plain.data(), &len, nullptr, ct.data(), ct.size(), aad.data(),
                                                aad.size(), nonce.data(), host.escrow_key.data()) != 0) {
    throw std::runtime_error("escrow does not open");
  }
  return nlohmann::json::parse(std::string(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(len)));
}

// Lagrange interpolation at 0 over GF(2^8): what three seats pooling their shares would do.
inline std::uint8_t gf_inv(std::uint8_t a) {
  std::uint8_t r = 1;
  for (int i = 0; i < 254; ++i) r = gf256_mul(r, a);  // a^254 = a^-1
  return r;
}

inline Hash32 combine(const std::vector<Share>& shares) {
  Hash32 secret{};
  for (std::size_t i = 0; i < shares.size(); ++i) {
    // In this field both adding and subtracting are XOR, so 0 - x is x itself. For x values 1, 2
    // and 3 the first share has num 2*3 = 6 and den 3*2 = 6, giving a basis of 1. The x values
    // must differ, or den becomes 0 and has no inverse.
    std::uint8_t num = 1, den = 1;
    for (std::size_t k = 0; k < shares.size(); ++k) {
      if (k == i) continue;
      num = gf256_mul(num, shares[k].x);
      den = gf256_mul(den, static_cast<std::uint8_t>(shares[i].x ^ shares[k].x));
    }
    const std::uint8_t basis = gf256_mul(num, gf_inv(den));
    for (std::size_t j = 0; j < 32; ++j) secret[j] ^= gf256_mul(shares[i].y[j], basis);
  }
  return secret;
}

inline void make_all_bots(HostAuthority& host) {
  for (auto& c : host.controls) c = Control::bot();
}

}  // namespace veltrom::okey::testing

namespace veltrom::okey::testing {

// A hand where seat 0 (to move, phase discard, 22 tiles) can open with three runs worth 128:
// red 10-13, blue 10-13, black 11-13. The okey is yellow 2.
inline const std::vector<std::vector<TileId>> kOpeningMelds{{9, 10, 11, 12}, {22, 23, 24, 25}, {36, 37, 38}};

inline RoundState opening_round() {
  RoundState r;
  r.indicator = 52 + 39;  // yellow 1, second copy
  r.okey = okey_from_indicator(r.indicator);
  // Marks the tiles already placed so that none is dealt twice. The 106 tiles split into 1
  // indicator, 22 + 3*21 in hands and 20 in stock; the pool runs in id order, so the round is the
  // same on every call.
  std::vector<bool> used(kTileCount, false);
  used[r.indicator] = true;
  for (const auto& meld : kOpeningMelds) {
    for (TileId t : meld) {
      r.hands[0].push_back(t);
      used[t] = true;
    }
  }
  std::vector<TileId> pool;
  for (int t = 0; t < kTileCount; ++t) {
    if (!used[t]) pool.push_back(static_cast<TileId>(t));
  }
  std::size_t next = 0;
  while (r.hands[0].size() < 22) r.hands[0].push_back(pool[next++]);
  for (Seat s = 1; s < 4; ++s) {
    for (int i = 0; i < 21; ++i) r.hands[s].push_back(pool[next++]);
  }
  while (next < pool.size()) r.stock.push_back(pool[next++]);
  r.turn = 0;
  r.phase = TurnPhase::discard;
  return r;
}

inline void use_round(HostAuthority& host, RoundState round) {
  host.round = std::move(round);
  // Read from the round just moved in, which keeps both version fields equal; setting the round
  // alone could leave the host's own at another number.
  host.version = host.round.version;
}

}  // namespace veltrom::okey::testing
