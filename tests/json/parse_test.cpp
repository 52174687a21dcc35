#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace veltrom::json {
namespace {

struct ParseFault {
  std::string input;
  std::string text;
};

class ParseFaults : public ::testing::TestWithParam<ParseFault> {};

TEST_P(ParseFaults, ReportsTextAndPosition) {
  const auto& c = GetParam();
  auto r = parse(c.input);
  ASSERT_FALSE(r.has_value()) << c.input;
  EXPECT_EQ(r.error().text(), c.text) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseFaults,
    ::testing::Values(ParseFault{"", "EOF while parsing a value at line 1 column 0"},
                      ParseFault{"  \n ", "EOF while parsing a value at line 2 column 1"},
                      ParseFault{"x", "expected value at line 1 column 1"},
                      ParseFault{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
                      ParseFault{"1 2", "trailing characters at line 1 column 3"},
                      ParseFault{"{\"a\":1}\n\nx", "trailing characters at line 3 column 1"},
                      ParseFault{"{\"a\":1,}", "trailing comma at line 1 column 8"},
                      ParseFault{"[1,]", "trailing comma at line 1 column 4"},
                      ParseFault{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                      ParseFault{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
                      ParseFault{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                      ParseFault{"{1:2}", "key must be a string at line 1 column 2"},
                      ParseFault{"{", "EOF while parsing an object at line 1 column 1"},
                      ParseFault{"[", "EOF while parsing a list at line 1 column 1"},
                      ParseFault{"[1,", "EOF while parsing a value at line 1 column 3"},
                      ParseFault{"\"abc", "EOF while parsing a string at line 1 column 4"},
                      ParseFault{"tru", "EOF while parsing a value at line 1 column 3"},
                      ParseFault{"trux", "expected ident at line 1 column 4"},
                      ParseFault{"01", "invalid number at line 1 column 2"},
                      ParseFault{"1.", "EOF while parsing a value at line 1 column 2"},
                      ParseFault{"1.x", "invalid number at line 1 column 3"},
                      ParseFault{"1e", "EOF while parsing a value at line 1 column 2"},
                      ParseFault{"-", "EOF while parsing a value at line 1 column 1"},
                      ParseFault{"-a", "invalid number at line 1 column 2"},
                      ParseFault{"1e400", "number out of range at line 1 column 5"},
                      ParseFault{"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
                      ParseFault{"\"\\x\"", "invalid escape at line 1 column 3"},
                      ParseFault{"\"\\u12g4\"", "invalid escape at line 1 column 7"},
                      ParseFault{"\"a\x01\"",
                                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
                      ParseFault{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
                      ParseFault{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
                      ParseFault{"\"\xff\"", "invalid unicode code point at line 1 column 2"}));

TEST(Parse, NumbersKeepTheirWrittenForm) {
  struct Case {
    const char* text;
    Kind kind;
    std::string compact;
  };
  const Case cases[] = {
      {"5", Kind::unsigned_int, "5"},
      {"-5", Kind::negative_int, "-5"},
      {"5.0", Kind::floating, "5.0"},
      {"1e2", Kind::floating, "100.0"},
      {"-0", Kind::unsigned_int, "0"},
      {"-0.0", Kind::floating, "-0.0"},
      {"18446744073709551615", Kind::unsigned_int, "18446744073709551615"},
      // Beyond the 64-bit ranges an integer stays an integer, as written.
      {"18446744073709551616", Kind::big_integer, "18446744073709551616"},
      {"-9223372036854775808", Kind::negative_int, "-9223372036854775808"},
      {"-9223372036854775809", Kind::big_integer, "-9223372036854775809"},
      {"-9223372036854776000", Kind::big_integer, "-9223372036854776000"},
      {"[100000000000000000000000000000]", Kind::array, "[100000000000000000000000000000]"},
      {"18446744073709551616.0", Kind::floating, "1.8446744073709552e+19"},
      {"1e-400", Kind::floating, "0.0"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
    EXPECT_EQ(to_compact(*v), c.compact) << c.text;
  }
}

TEST(Parse, ObjectsKeepOrderAndRepeatedKeys) {
  auto v = parse(R"( {"b": 1, "a": [true, null], "b": "x"} )");
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o[0].key, "b");
  EXPECT_EQ(o[1].key, "a");
  EXPECT_EQ(o[2].key, "b");
  EXPECT_EQ(to_compact(*v), R"({"b":1,"a":[true,null],"b":"x"})");
}

TEST(Parse, StringEscapesAreDecoded) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"k\":";
  s += "0";
  return s + std::string(depth, '}');
}

TEST(Parse, DepthLimitIs127) {
  EXPECT_TRUE(parse(nested_arrays(127)));
  EXPECT_TRUE(parse(nested_objects(127)));
  EXPECT_EQ(parse(nested_arrays(128)).error().text(), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse(nested_objects(128)).error().message, "recursion limit exceeded");
}

TEST(Parse, ValuesRememberWhereTheyStood) {
  const std::string text = "{\"a\": [1, 22]}";
  auto v = parse(text);
  ASSERT_TRUE(v);
  const Value& arr = v->as_object()[0].value;
  EXPECT_EQ(arr.source_begin(), 6u);
  EXPECT_EQ(arr.source_end(), 13u);
  EXPECT_EQ(arr.as_array()[1].source_begin(), 10u);
  EXPECT_EQ(arr.as_array()[1].source_end(), 12u);
  EXPECT_EQ(v->as_object()[0].key_end, 4u);
}

TEST(Parse, Utf8Check) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // encoded surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
}

}  // namespace
}  // namespace veltrom::json
