// The quoted texts of diagnostics: what every caller shares, and where its option differs.

#include <gtest/gtest.h>

#include <string>

#include "json/quote.hpp"

namespace veltrom::json {
namespace {

std::string quoted(std::string_view text, QuoteOptions options) {
  std::string out = "<";
  append_quoted(out, text, options);  // appends, never replaces
  return out;
}

TEST(Quote, EveryCallerKeepsItsForm) {
  struct Case {
    std::string text;
    std::string log_and_reader;  // kQuoteLogLine, kQuoteReaderText
    std::string peer_fault;      // kQuotePeerFault
    std::string rule_refusal;    // kQuoteRuleRefusal
  };
  const Case cases[] = {
      {"", R"("")", R"("")", R"("")"},
      {"plain text, çay", R"("plain text, çay")", R"("plain text, çay")", R"("plain text, çay")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")", R"("\n\r\t")"},
      // JSON's short escapes are no escapes here.
      {"\b\f", R"("\u{8}\u{c}")", R"("\u{8}\u{c}")", R"("\u{8}\u{c}")"},
      {std::string("a\0b", 3), R"("a\0b")", R"("a\u{0}b")", R"("a\u{0}b")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")", R"("\u{1}\u{1b}\u{1f}\u{7f}")",
       R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      // U+0080, U+009F: C1 controls; U+00A0 is none.
      {"\xC2\x80|\xC2\x9F|\xC2\xA0", "\"\xC2\x80|\xC2\x9F|\xC2\xA0\"", "\"\xC2\x80|\xC2\x9F|\xC2\xA0\"",
       "\"\\u{80}|\\u{9f}|\xC2\xA0\""},
      // A lone lead byte at the end, and bytes that are no UTF-8, are copied.
      {"\xC2", "\"\xC2\"", "\"\xC2\"", "\"\xC2\""},
      {"\xFF\x80", "\"\xFF\x80\"", "\"\xFF\x80\"", "\"\xFF\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.text, kQuoteLogLine), "<" + c.log_and_reader) << c.text;
    EXPECT_EQ(quoted(c.text, kQuoteReaderText), "<" + c.log_and_reader) << c.text;
    EXPECT_EQ(quoted(c.text, kQuotePeerFault), "<" + c.peer_fault) << c.text;
    EXPECT_EQ(quoted(c.text, kQuoteRuleRefusal), "<" + c.rule_refusal) << c.text;
  }
}

}  // namespace
}  // namespace veltrom::json
