#pragma once

// Characters of UTF-8 text: Unicode properties and case mapping (through ICU, always with the
// root locale, so the process's locale never changes a result), trimming, ASCII case, counting
// and cutting by characters (Unicode scalar values).
//
// Malformed UTF-8 is read as U+FFFD, one replacement per ill-formed sequence; texts that come
// from the JSON reader are always well formed.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrom::text {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;
// True for a character with the Alphabetic property or of a number category (Nd, Nl, No).
bool is_alphanumeric(char32_t c) noexcept;

// The character that starts at byte `pos` of `text`; `pos` moves past it. `pos` must be below
// the text's size.
char32_t next_char(std::string_view text, std::size_t& pos) noexcept;

// The text without leading and trailing White_Space characters (a view into `text`).
std::string_view trim_white_space(std::string_view text) noexcept;
// Empty after trimming.
bool is_blank(std::string_view text) noexcept;

// True when the text holds a control character: U+0000 to U+001F or U+007F to U+009F.
bool contains_control_character(std::string_view text) noexcept;

// Only the letters A to Z (a to z) change; every other byte stays.
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
void ascii_lower_in_place(std::string& text) noexcept;

// The full Unicode case mappings of the root locale: "İ" lowers to "i" followed by U+0307, a
// capital sigma at the end of a word to the final sigma, "ß" uppers to "SS".
std::string lower_full(std::string_view text);
std::string upper_full(std::string_view text);

// The number of characters of the text.
std::size_t count_chars(std::string_view text) noexcept;
// The first `n` characters of the text (all of it when it is shorter); never cuts a character.
std::string_view take_chars(std::string_view text, std::size_t n) noexcept;

}  // namespace veltrom::text
