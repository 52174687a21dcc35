#pragma once

// Access tokens as the service issues them (JWT form), for tests and benchmarks of the session.

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrom::test {

// base64url without padding.
std::string base64url(std::string_view bytes);
// A token whose middle segment is `payload` (base64url), with a fixed header and signature.
std::string jwt_with_payload(std::string_view payload);
// A token of the user 42 that expires at `exp` (seconds since 1970).
std::string jwt(std::uint64_t exp);

}  // namespace veltrom::test
