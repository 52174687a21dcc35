#include "support/tokens.hpp"

#include "text/base64.hpp"

namespace veltrom::test {

std::string base64url(std::string_view bytes) { return text::base64_encode(bytes, text::Base64::url_unpadded); }

std::string jwt_with_payload(std::string_view payload) {
  return "eyJhbGciOiJIUzI1NiJ9." + base64url(payload) + ".c2ln";
}

std::string jwt(std::uint64_t exp) { return jwt_with_payload(R"({"sub":"42","exp":)" + std::to_string(exp) + "}"); }

}  // namespace veltrom::test
