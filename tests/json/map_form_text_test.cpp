// compact_map_form writes, without a tree, the bytes the tree path writes: parse, to_map_form,
// to_compact. It refuses what parse refuses, with the same text.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/map.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "random_texts.hpp"

namespace veltrom::json {
namespace {

// The tree path's text, or the refusal's text prefixed with "! ".
std::string through_tree(std::string_view text) {
  auto v = parse(text);
  if (!v) return "! " + v.error().text();
  to_map_form(*v);
  return to_compact(*v);
}

std::string through_text(std::string_view text) {
  auto t = compact_map_form(text);
  if (!t) return "! " + t.error().text();
  return *t;
}

TEST(MapFormText, WritesWhatTheTreePathWrites) {
  const std::vector<std::string> cases = {
      // scalars and white space
      "null", " true ", "false", "0", "-0", "\t12\r\n", "-12", "18446744073709551615", "-9223372036854775808",
      // integers beyond the 64-bit ranges stay as written
      "18446744073709551616", "-9223372036854775809", "-9223372036854776000", "[100000000000000000000000,-1]",
      // floats in the writer's one form
      "1.0", "-0.0", "1E22", "1e-7", "0.00001", "1e15", "2.5E+100", "1e-400", "-1e-400", "123456789.123456789",
      // strings: escapes read and written again, surrogate pairs, UTF-8 copied
      R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000\u001f\u007f\u00e9")", R"("\ud83d\ude00 \uD834\uDD1E")",
      "\"\xC3\xA7\xE2\x82\xAC\xF0\x9F\x98\x80\"", R"("")",
      // containers
      "[]", "{}", " [ 1 , [ ] , { } ] ", R"({"b":1,"a":2})", R"({"a":1,"b":2,"c":3})",
      // repeated keys: the last stays, at every depth
      R"({"k":1,"a":0,"k":2})", R"({"k":1,"k":2})",
      R"({"a":{"z":1,"z":{"q":2,"p":1}},"a":{"y":[{"d":1,"c":2,"d":3}]}})", R"([{"y":[{"d":1,"c":2}],"x":null},3])",
      R"({"x":{"a":[1,{"b":2,"a":1}]},"x":5,"w":{"k":1,"k":[2]}})",
      // keys in byte order, escaped keys ordered by their bytes, not by their escaped text
      R"({"b":0,"B":1,"ab":2,"a":3,"z":5})", "{\"\xC3\xA7\":4,\"z\":5,\"\\u00e7\":6}",
      R"({"\n":1,"A":2,"\\":3,"\"":4,"\u0001":5,"\u0000":6,"":7})", R"({"a\"":1,"a":2,"a\\":3,"a\u0000":4})",
      R"({"\ud83d\ude00":1,"\uffff":2,"\u007f":3})",
      // deep nesting up to the limit
      nested(127, "1"), nested(124, R"({"b":1,"a":[2,{"y":0,"x":1}]})"),
      // refused: what parse refuses, with its text
      "", "x", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "{", "[", "[1,", "\"abc", "01", "1.", "1e", "1e400",
      "-1e400", "1" + std::string(400, '0'), "\"\\x\"", "\"\\ud800\"", "\"\\udc00\"", "\"\xff\"", "1 2",
      "\xEF\xBB\xBF{}", "{\"a\":1}x", "{\"a\":[1,{\"b\":tru}]}", nested(128, "1"), nested(200, "1")};
  for (const auto& c : cases) EXPECT_EQ(through_text(c), through_tree(c)) << c.substr(0, 80);
}

// Texts put together at random from pieces the reader treats differently, and the same texts cut
// short or with a byte changed: both paths agree on every one.
TEST(MapFormText, AgreesWithTheTreePathOnTextsMadeAtRandom) {
  const std::vector<std::string> keys = {
      "a", "b", "k", "A", "", "ab", "\\u0000", "\\n", "\\\"", "\\\\", "\\u00e7", "\xC3\xA7", "\\ud83d\\ude00", "z"};
  const std::vector<std::string> scalars = {"0",
                                            "-0",
                                            "1",
                                            "-1",
                                            "1.0",
                                            "-0.0",
                                            "1E22",
                                            "1e-400",
                                            "18446744073709551616",
                                            "null",
                                            "true",
                                            "false",
                                            "\"\"",
                                            "\"x\\ty\"",
                                            "\"\\u001f\"",
                                            "2.5e+100",
                                            "-9223372036854775809"};
  RandomTexts texts(keys, scalars, 20261214, 5, 5);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = texts.value();
    ASSERT_EQ(through_text(text), through_tree(text)) << text;
    const std::string cut = texts.cut(text);
    ASSERT_EQ(through_text(cut), through_tree(cut)) << cut;
    const std::string changed = texts.changed(text);
    ASSERT_EQ(through_text(changed), through_tree(changed)) << changed;
  }
}

}  // namespace
}  // namespace veltrom::json
