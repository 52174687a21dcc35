#include "text/percent_encoding.hpp"

#include "text/hex.hpp"
#include "text/utf8.hpp"

namespace veltrom::text {

namespace {

bool is_ascii_alphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The one encoder: `keep` says which bytes stay, `space_as_plus` writes a space as "+".
template <class Keep>
std::string encode(std::string_view text, Keep keep, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else if (space_as_plus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// The one decoder: `plus_as_space` reads "+" as a space; a "%" not followed by two hexadecimal
// digits stays as it is, or, when `strict`, makes the text unreadable (none).
std::optional<std::string> decode(std::string_view text, bool plus_as_space, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (plus_as_space && c == '+') {
      out.push_back(' ');
      continue;
    }
    if (c == '%') {
      const int high = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
      if (strict) return std::nullopt;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  return encode(
      text, [](unsigned char c) { return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~'; },
      false);
}

std::string percent_encode_non_ascii(std::string_view text) {
  return encode(
      text, [](unsigned char c) { return c < 0x80; }, false);
}

std::string form_encode(std::string_view text) {
  return encode(
      text, [](unsigned char c) { return is_ascii_alphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_'; },
      true);
}

std::string query_encode(std::string_view text) {
  return encode(
      text, [](unsigned char c) { return is_ascii_alphanumeric(c) || c == '-' || c == '_' || c == '~'; }, false);
}

std::string form_query_encode(std::string_view text) {
  return encode(
      text, [](unsigned char c) { return is_ascii_alphanumeric(c) || c == '*' || c == '-' || c == '_'; }, true);
}

std::string percent_decode(std::string_view text) { return *decode(text, false, false); }

std::string form_decode(std::string_view text) { return utf8_lossy(*decode(text, true, false)); }

std::optional<std::string> percent_decode_strict(std::string_view text) { return decode(text, false, true); }

}  // namespace veltrom::text
