#include "support/tokens.hpp"

namespace veltrom::test {

std::string base64url(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

std::string jwt_with_payload(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload) + ".c2ln";
}

std::string jwt(std::uint64_t exp) { return jwt_with_payload(R"({"sub":"42","exp":)" + std::to_string(exp) + "}"); }

}  // namespace veltrom::test
