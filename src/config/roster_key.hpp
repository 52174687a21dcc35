#pragma once

#include <string_view>

namespace veltrom::config {

// The service's public key that signs okey seat grants, as 64 hexadecimal digits (the 32-byte
// Ed25519 public key). It is supplied at build time, e.g.
//   cmake -DCMAKE_CXX_FLAGS='-DVELTROM_ROSTER_VERIFYING_KEY=\"<64 hex digits>\"'
// Without it the text is empty, no key decodes, and every seat grant is refused.
#ifdef VELTROM_ROSTER_VERIFYING_KEY
inline constexpr std::string_view kRosterVerifyingKey = VELTROM_ROSTER_VERIFYING_KEY;
#else
inline constexpr std::string_view kRosterVerifyingKey = "";
#endif

}  // namespace veltrom::config
