#pragma once

#include <string_view>

namespace veltrom::okey::labels {

// Domain labels of the referee's hashes and derivations. Every seat must use the same bytes.
inline constexpr std::string_view kEventHash = "veltrom-event";          // 13
inline constexpr std::string_view kPublicView = "veltrom-public";        // 14
inline constexpr std::string_view kEscrowAad = "veltrom-escrow";         // 14
inline constexpr std::string_view kShareCoef1 = "okey-share1";           // 11
inline constexpr std::string_view kShareCoef2 = "okey-share2";           // 11
inline constexpr std::string_view kEscrowKey = "veltrom-escrow-key";     // 18
inline constexpr std::string_view kBotSecret = "veltrom-bot-secret";     // 18
inline constexpr std::string_view kHandSeed = "veltrom-hand-seed";       // 17
inline constexpr std::string_view kBotSeed = "veltrom-bot";              // 11

static_assert(kEventHash.size() == 13);
static_assert(kPublicView.size() == 14);
static_assert(kEscrowAad.size() == 14);
static_assert(kShareCoef1.size() == 11 && kShareCoef2.size() == 11 && kShareCoef1 != kShareCoef2);
static_assert(kEscrowKey.size() == 18);
static_assert(kBotSecret.size() == 18);
static_assert(kHandSeed.size() == 17);
static_assert(kBotSeed.size() == 11);

}  // namespace veltrom::okey::labels
