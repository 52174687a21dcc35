#include "support/grant_signer.hpp"

#include <sodium.h>

#include <stdexcept>

namespace veltrom::test {

GrantSigner::GrantSigner(std::uint8_t seed_byte) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
  std::array<unsigned char, 32> seed;
  seed.fill(seed_byte);
  crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

std::string GrantSigner::public_key_hex() const { return to_hex(public_key_.data(), public_key_.size()); }

std::string GrantSigner::sign_hex(std::string_view payload) const {
  std::array<unsigned char, 64> signature;
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(payload.data()),
                       payload.size(), secret_key_.data());
  return to_hex(signature.data(), signature.size());
}

std::string to_hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

}  // namespace veltrom::test
