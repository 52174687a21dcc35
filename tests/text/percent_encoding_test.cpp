#include "text/percent_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace veltrom::text {
namespace {

TEST(PercentEncoding, EachRuleKeepsItsOwnBytes) {
  struct Case {
    std::string text;
    std::string rfc3986, non_ascii, form, query, form_query;
  };
  const Case cases[] = {
      {"", "", "", "", "", ""},
      {"AZaz09", "AZaz09", "AZaz09", "AZaz09", "AZaz09", "AZaz09"},
      {"-._~", "-._~", "-._~", "-._%7E", "-%2E_~", "-%2E_%7E"},
      {"a..b", "a..b", "a..b", "a..b", "a%2E%2Eb", "a%2E%2Eb"},
      {"*", "%2A", "*", "*", "%2A", "*"},
      {"a b", "a%20b", "a b", "a+b", "a%20b", "a+b"},
      {"/?#&=+%", "%2F%3F%23%26%3D%2B%25", "/?#&=+%", "%2F%3F%23%26%3D%2B%25", "%2F%3F%23%26%3D%2B%25",
       "%2F%3F%23%26%3D%2B%25"},
      {"\xC3\xA7", "%C3%A7", "%C3%A7", "%C3%A7", "%C3%A7", "%C3%A7"},
      {std::string("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF", std::string("\0\x1f\x7f", 3) + "%FF", "%00%1F%7F%FF",
       "%00%1F%7F%FF", "%00%1F%7F%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.text), c.rfc3986) << c.text;
    EXPECT_EQ(percent_encode_non_ascii(c.text), c.non_ascii) << c.text;
    EXPECT_EQ(form_encode(c.text), c.form) << c.text;
    EXPECT_EQ(query_encode(c.text), c.query) << c.text;
    EXPECT_EQ(form_query_encode(c.text), c.form_query) << c.text;
  }
}

TEST(PercentEncoding, DecodingTakesOnlyCompleteEscapes) {
  struct Case {
    std::string text;
    std::string bytes;                  // percent_decode
    std::string form;                   // form_decode
    std::optional<std::string> strict;  // percent_decode_strict
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"a%20b+c", "a b+c", "a b c", "a b+c"},
      {"%c3%A7", "\xC3\xA7", "\xC3\xA7", "\xC3\xA7"},
      {"100%", "100%", "100%", std::nullopt},
      {"%4", "%4", "%4", std::nullopt},
      {"%zz%2", "%zz%2", "%zz%2", std::nullopt},
      {"%41%", "A%", "A%", std::nullopt},
      {"%4g", "%4g", "%4g", std::nullopt},
      {"%FF", "\xFF", "\xEF\xBF\xBD", "\xFF"},
      {"%2B", "+", "+", "+"},
      {"%2541", "%41", "%41", "%41"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.bytes) << c.text;
    EXPECT_EQ(form_decode(c.text), c.form) << c.text;
    EXPECT_EQ(percent_decode_strict(c.text), c.strict) << c.text;
  }
  // Encoding and decoding are inverse for any bytes.
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(percent_decode(percent_encode(all)), all);
  EXPECT_EQ(percent_decode(percent_encode_non_ascii(all)), all);
  EXPECT_EQ(percent_decode(query_encode(all)), all);
  EXPECT_EQ(form_decode(form_query_encode("a. b*")), "a. b*");
}

}  // namespace
}  // namespace veltrom::text
