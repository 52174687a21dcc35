#pragma once

#include <string_view>

namespace veltrom::session {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without leading and trailing Unicode White_Space characters (a view into `text`).
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace veltrom::session
