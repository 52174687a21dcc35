#include "support/grant_signer.hpp"

#include <sodium.h>

#include <stdexcept>

#include "text/hex.hpp"

namespace veltrom::test {

GrantSigner::GrantSigner(std::uint8_t seed_byte) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  std::array<unsigned char, 32> seed;
  seed.fill(seed_byte);
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

std::string GrantSigner::public_key_hex() const { return text::hex_lower(public_key_); }

std::string GrantSigner::sign_hex(std::string_view payload) const {
  std::array<unsigned char, 64> signature;
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), secret_key_.data());
  return text::hex_lower(signature);
}

}  // namespace veltrom::test
