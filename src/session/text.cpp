#include "session/text.hpp"

#include <cstddef>

namespace veltrom::session {

namespace {

// Decodes the well-formed UTF-8 sequence of `len` bytes at `p`; U+FFFD when it is malformed.
char32_t decode(const unsigned char* p, std::size_t len) noexcept {
  char32_t cp;
  switch (len) {
    case 1:
      return p[0] < 0x80 ? p[0] : U'\uFFFD';
    case 2:
      cp = p[0] & 0x1F;
      break;
    case 3:
      cp = p[0] & 0x0F;
      break;
    default:
      cp = p[0] & 0x07;
      break;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return U'\uFFFD';
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  return cp;
}

std::size_t lead_length(unsigned char c) noexcept {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  auto bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    std::size_t len = lead_length(bytes[begin]);
    if (begin + len > end || !is_white_space(decode(bytes + begin, len))) break;
    begin += len;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (bytes[start] & 0xC0) == 0x80) --start;
    std::size_t len = end - start;
    if (lead_length(bytes[start]) != len || !is_white_space(decode(bytes + start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool contains_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F.
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace veltrom::session
