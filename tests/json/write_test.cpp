/*
 * Pins the exact text the JSON writer produces, from single numbers and strings up to whole trees.
 * Floats and canonical documents are also parsed back, so writer and parser must agree on one
 * form. Writer appends to a caller's string in call order, while to_compact and to_pretty print a
 * finished Value, and sort_keys reorders a tree in place beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace veltrom::json {
namespace {

TEST(Write, FloatsInCanonicalForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Fixed notation holds from 0.00001 up to just below 1e16, and whole numbers there keep ".0" so
  // that they read back as floats. Outside that range the exponent form takes over: 9.9e-6 at the
  // low end, 1e+16 at the high end.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {101.0, "101.0"},
      {43.75, "43.75"},
      {-100.0, "-100.0"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {9.9e-6, "9.9e-6"},
      {1.5e-7, "1.5e-7"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {2.5e100, "2.5e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_f64(out, c.value);
    EXPECT_EQ(out, c.text) << c.text;
    // NaN and the infinities are written as null, which has no float to compare. For -0.0 the sign
    // rests on the text check alone, because -0.0 == 0.0 holds.
    if (std::isfinite(c.value)) {
      auto back = parse(out);
      ASSERT_TRUE(back) << out;
      EXPECT_EQ(back->as_f64(), c.value) << out;
    }
  }
}

TEST(Write, StringsEscapeOnlyWhatJsonRequires) {
  std::string out;
  append_string(out, "q\"b\\s/\n\t\r\b\f\x01\x1f\x7f \xC3\xA9");
  EXPECT_EQ(out, "\"q\\\"b\\\\s/\\n\\t\\r\\b\\f\\u0001\\u001f\x7f \xC3\xA9\"");
}

TEST(Write, CanonicalTextRoundTrips) {
  const std::string canonical =
      R"({"t":"move","seat":2,"neg":-7,"f":[1.0,0.5,1e+16],"o":{"x":null,"y":false},"e":[],"m":{}})";
  auto v = parse(canonical);
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(*v), canonical);
  auto spaced = parse(" { \"a\" : [ 1 , 2.50 ] } ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(to_compact(*spaced), R"({"a":[1,2.5]})");
}

TEST(Write, WriterKeepsDeclaredOrderAndCommas) {
  std::string out;
  Writer w(out);
  w.begin_object()
      .member("t", "move")
      .member("seat", std::uint8_t{2})
      .member("delta", -3)
      .key("list")
      .begin_array()
      .value(1.0)
      .begin_object()
      .end_object()
      .value(obj({{"z", 1}, {"a", 2}}))
      .end_array()
      .member("none", std::optional<int>{})
      .member("some", std::optional<std::string>{"x"})
      .key("raw")
      .raw("[1,2]")
      .end_object();
  // The text is read while w is still in scope, so it must be complete once the outer end_object
  // returns.
  EXPECT_EQ(out,
            R"({"t":"move","seat":2,"delta":-3,"list":[1.0,{},{"z":1,"a":2}],"none":null,"some":"x","raw":[1,2]})");
}

TEST(Write, PrettyFormHasTwoSpaceIndentAndNoFinalNewline) {
  EXPECT_EQ(to_pretty(obj({{"hardwareAcceleration", false}})), "{\n  \"hardwareAcceleration\": false\n}");
  EXPECT_EQ(to_pretty(obj({{"a", arr({1, obj({})})}, {"b", Value::array()}, {"c", obj({{"d", 1.5}})}})),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": [],\n  \"c\": {\n    \"d\": 1.5\n  }\n}");
  EXPECT_EQ(to_pretty(Value("x")), "\"x\"");
}

TEST(Write, SortKeysOrdersByBytes) {
  // Byte order puts capitals first: discardOwners precedes discards because O (0x4F) is below s
  // (0x73). The nested object is sorted too.
  Value v = obj({{"discards", 1}, {"discardOwners", 2}, {"b", obj({{"y", 1}, {"X", 2}})}, {"a", 3}});
  sort_keys(v);
  EXPECT_EQ(to_compact(v), R"({"a":3,"b":{"X":2,"y":1},"discardOwners":2,"discards":1})");
}

}  // namespace
}  // namespace veltrom::json
