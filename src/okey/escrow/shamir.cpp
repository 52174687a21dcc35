#include "okey/escrow/shamir.hpp"

#include "okey/protocol.hpp"

namespace veltrom::okey {

std::uint8_t gf256_mul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    const bool carry = (a & 0x80) != 0;
    a = static_cast<std::uint8_t>(a << 1);
    if (carry) a ^= 0x1b;
    b >>= 1;
  }
  return product;
}

std::array<Share, 4> shamir_split(const Hash32& secret, const Hash32& c1, const Hash32& c2) {
  std::array<Share, 4> shares{};
  for (std::uint8_t x = 1; x <= 4; ++x) {
    Share& share = shares[x - 1];
    share.x = x;
    const std::uint8_t x2 = gf256_mul(x, x);
    for (std::size_t j = 0; j < 32; ++j) {
      share.y[j] = static_cast<std::uint8_t>(secret[j] ^ gf256_mul(c1[j], x) ^ gf256_mul(c2[j], x2));
    }
  }
  return shares;
}

}  // namespace veltrom::okey
