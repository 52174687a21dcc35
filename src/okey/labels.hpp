#pragma once
// Domain labels of every hash and derivation of the okey engine. Every client must use the same
// bytes, since the seats recompute each other's hashes: never change a label once it has shipped.
#include <string_view>

namespace veltrom::okey::labels {

// Blocks of the keyed generator (OkeyRng): 12 bytes.
inline constexpr std::string_view rng = "okey.rng.v01";
static_assert(rng.size() == 12);

// The referee's event hash: 13 bytes.
inline constexpr std::string_view event_hash = "okey.event.v1";
static_assert(event_hash.size() == 13);

// The public-view digest: 14 bytes.
inline constexpr std::string_view public_view = "okey.public.v1";
static_assert(public_view.size() == 14);

// Associated data of the sealed escrow: 14 bytes.
inline constexpr std::string_view escrow_aad = "okey.escrow.v1";
static_assert(escrow_aad.size() == 14);

// The two coefficients of the escrow key's shares: 11 bytes each, different from each other.
inline constexpr std::string_view share_coef1 = "okey.coef.1";
inline constexpr std::string_view share_coef2 = "okey.coef.2";
static_assert(share_coef1.size() == 11 && share_coef2.size() == 11 && share_coef1 != share_coef2);

// The escrow key from the host seed: 18 bytes.
inline constexpr std::string_view escrow_key = "okey.escrow.key.v1";
static_assert(escrow_key.size() == 18);

// The bot secret from the escrow key: 18 bytes.
inline constexpr std::string_view bot_secret = "okey.bot.secret.v1";
static_assert(bot_secret.size() == 18);

// The seed of every hand after the first: 17 bytes.
inline constexpr std::string_view hand_seed = "okey.hand.seed.v1";
static_assert(hand_seed.size() == 17);

// The seed of a bot's discard choice: 11 bytes.
inline constexpr std::string_view bot_seed = "okey.bot.v1";
static_assert(bot_seed.size() == 11);

}  // namespace veltrom::okey::labels
