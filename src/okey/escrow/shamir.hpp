#pragma once

#include <array>
#include <cstdint>

#include "okey/protocol/ids.hpp"

namespace veltrom::okey {

struct Share;

// Multiplication in GF(2^8) with the reduction polynomial x^8 + x^4 + x^3 + x + 1.
std::uint8_t gf256_mul(std::uint8_t a, std::uint8_t b);

// Four shares (x = 1..4) of a 32-byte secret: y[j] = s[j] + c1[j]·x + c2[j]·x² in GF(2^8).
// Any three give the secret back by interpolation at 0.
std::array<Share, 4> shamir_split(const Hash32& secret, const Hash32& c1, const Hash32& c2);

}  // namespace veltrom::okey
