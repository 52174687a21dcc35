#pragma once

// The one way a text is quoted inside a diagnostic: the log lines' text fields, the reading
// faults' "string \"...\"", the peer-frame fault "Malformed(\"...\")" and the rule refusals'
// "InvalidLay(\"...\")".
//
// The text goes between double quotes; `"` and `\` get a backslash, line feed, carriage return
// and tab are written \n, \r, \t, and the other C0 controls and DEL as \u{X} (lower-case hex
// without leading zeros: \u{1}, \u{1b}, \u{7f}); every other byte is copied as it is. (JSON
// strings are written by append_string in write.hpp, not here.) The callers differ in two
// points, which are the options:
//
//   option         log lines, reader texts   peer-frame faults   rule refusals
//   nul            \0                        \u{0}               \u{0}
//   c1             copied                    copied              \u{80} .. \u{9f}
//
// c1 escaped: the two-byte UTF-8 forms of U+0080..U+009F (C2 80 .. C2 9F) are written as
// \u{80} .. \u{9f}.

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrom::json {

struct QuoteOptions {
  enum class Nul : std::uint8_t { backslash_zero, hex };
  Nul nul = Nul::backslash_zero;
  bool escape_c1 = false;
};

inline constexpr QuoteOptions kQuoteLogLine{QuoteOptions::Nul::backslash_zero, false};
inline constexpr QuoteOptions kQuoteReaderText{QuoteOptions::Nul::backslash_zero, false};
inline constexpr QuoteOptions kQuotePeerFault{QuoteOptions::Nul::hex, false};
inline constexpr QuoteOptions kQuoteRuleRefusal{QuoteOptions::Nul::hex, true};

void append_quoted(std::string& out, std::string_view text, QuoteOptions options);

}  // namespace veltrom::json
