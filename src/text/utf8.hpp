#pragma once

#include <string>
#include <string_view>

namespace veltrom::text {

// The bytes as UTF-8 text: every ill-formed sequence (the longest prefix of a well-formed one,
// or a single byte) becomes U+FFFD; well-formed input comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

}  // namespace veltrom::text
