#pragma once
// Domain labels of every hash and derivation of the okey engine. Every client must use the same
// bytes, since the seats recompute each other's hashes: never change a label once it has shipped.
#include <string_view>

namespace veltrom::okey::labels {

// Blocks of the keyed generator (OkeyRng): 12 bytes.
inline constexpr std::string_view rng = "okey.rng.v01";
static_assert(rng.size() == 12);

}  // namespace veltrom::okey::labels
