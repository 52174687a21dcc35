#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltrom::test {

// An Ed25519 key pair made from a fixed seed, standing in for the service that signs okey seat
// grants. Tests give its public key to the grant check and sign their own payload texts.
class GrantSigner {
 public:
  explicit GrantSigner(std::uint8_t seed_byte = 7);

  // The public key as 64 lowercase hexadecimal digits.
  std::string public_key_hex() const;
  // The signature of `payload` as 128 lowercase hexadecimal digits.
  std::string sign_hex(std::string_view payload) const;

 private:
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

}  // namespace veltrom::test
