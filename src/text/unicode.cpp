#include "text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace veltrom::text {

namespace {

bool is_ascii(std::string_view text) noexcept {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

using MapFn = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

// UTF-8 -> UTF-16 -> mapping with the root locale ("") -> UTF-8; the ASCII mapping should ICU
// fail.
std::string map_case(std::string_view text, MapFn map, std::string (*ascii)(std::string_view)) {
  UErrorCode err = U_ZERO_ERROR;
  std::u16string wide(text.size(), u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return ascii(text);
  // A mapping may lengthen the text ("İ" lowers to two characters, "ﬃ" uppers to three).
  std::u16string mapped(static_cast<std::size_t>(wide_len) * 3 + 1, u'\0');
  const int32_t mapped_len = map(mapped.data(), static_cast<int32_t>(mapped.size()), wide.data(), wide_len, "", &err);
  if (U_FAILURE(err)) return ascii(text);
  std::string out(static_cast<std::size_t>(mapped_len) * 3, '\0');
  int32_t out_len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, mapped.data(), mapped_len, &err);
  if (U_FAILURE(err)) return ascii(text);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace

bool is_white_space(char32_t c) noexcept { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

bool is_alphanumeric(char32_t c) noexcept {
  const auto ch = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(ch);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

char32_t next_char(std::string_view text, std::size_t& pos) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto i = static_cast<int32_t>(pos);
  UChar32 c = 0;
  U8_NEXT_OR_FFFD(s, i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<std::size_t>(i);
  return static_cast<char32_t>(c);
}

std::string_view trim_white_space(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  auto begin = std::size_t{0};
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_char(text, next))) break;
    begin = next;
  }
  auto end = static_cast<int32_t>(text.size());
  while (static_cast<std::size_t>(end) > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV_OR_FFFD(s, static_cast<int32_t>(begin), prev, c);
    if (!is_white_space(static_cast<char32_t>(c))) break;
    end = prev;
  }
  return text.substr(begin, static_cast<std::size_t>(end) - begin);
}

bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

bool contains_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

void ascii_lower_in_place(std::string& text) noexcept {
  for (char& c : text) c = ascii_lower(c);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::string lower_full(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  return map_case(text, &u_strToLower, &ascii_lower);
}

std::string upper_full(std::string_view text) {
  if (is_ascii(text)) return ascii_upper(text);
  return map_case(text, &u_strToUpper, &ascii_upper);
}

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) next_char(text, pos);
  return n;
}

std::string_view take_chars(std::string_view text, std::size_t n) noexcept {
  std::size_t pos = 0;
  for (std::size_t taken = 0; taken < n && pos < text.size(); ++taken) next_char(text, pos);
  return text.substr(0, pos);
}

}  // namespace veltrom::text
