#pragma once

#include <string>
#include <string_view>

namespace veltrom::session {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without leading and trailing Unicode White_Space characters (a view into `text`).
std::string_view trim_white_space(std::string_view text) noexcept;

// True when the UTF-8 text holds a control character: U+0000 to U+001F or U+007F to U+009F.
bool contains_control_character(std::string_view text) noexcept;

// The text with the ASCII letters A to Z lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace veltrom::session
