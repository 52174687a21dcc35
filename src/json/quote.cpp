#include "json/quote.hpp"

namespace veltrom::json {

namespace {

void append_hex_escape(std::string& out, unsigned c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  if (c >= 0x10) out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
  out.push_back('}');
}

}  // namespace

void append_quoted(std::string& out, std::string_view text, QuoteOptions options) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\0':
        if (options.nul == QuoteOptions::Nul::backslash_zero) {
          out += "\\0";
          continue;
        }
        break;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_hex_escape(out, c);
    } else if (options.escape_c1 && c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

}  // namespace veltrom::json
