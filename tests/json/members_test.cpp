// parse_members keeps the named top-level members that the tree path (parse, to_map_form, find)
// gives, refuses what parse refuses with the same text, and keeps nothing else.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/map.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "random_texts.hpp"

namespace veltrom::json {
namespace {

constexpr std::string_view kMessage[] = {"message"};
constexpr std::string_view kMessageAndCode[] = {"code", "message"};

// The tree path's members as compact text, or the refusal's text prefixed with "! ".
std::string through_tree(std::string_view text, std::span<const std::string_view> keys, Keep keep) {
  auto v = parse(text);
  if (!v) return "! " + v.error().text();
  to_map_form(*v);
  Value kept = Value::object();
  for (std::string_view key : keys) {
    const Value* m = v->is_object() ? v->find(key) : nullptr;
    if (m != nullptr && (keep == Keep::values || m->is_string())) put(kept, key, *m);
  }
  return to_compact(kept);
}

std::string selected(std::string_view text, std::span<const std::string_view> keys, Keep keep) {
  auto kept = parse_members(text, keys, keep);
  if (!kept) return "! " + kept.error().text();
  return to_compact(*kept);
}

TEST(Members, KeepsTheNamedTopLevelMembers) {
  struct Case {
    std::string name;
    std::string text;
    std::string values;   // Keep::values, keys message and code
    std::string strings;  // Keep::strings
  };
  std::string zeros = "[0";
  for (int i = 0; i < 10'000; ++i) zeros += ",0";
  zeros += "]";
  const Case cases[] = {
      {"present", R"({"message":"nope","status":400})", R"({"message":"nope"})", R"({"message":"nope"})"},
      {"both", R"({"message":"m","x":[1],"code":"C"})", R"({"code":"C","message":"m"})",
       R"({"code":"C","message":"m"})"},
      {"absent", R"({"error":"nope"})", "{}", "{}"},
      {"empty object", "{}", "{}", "{}"},
      {"empty text kept", R"({"message":""})", R"({"message":""})", R"({"message":""})"},
      {"a number", R"({"message":5})", R"({"message":5})", "{}"},
      {"null", R"({"message":null})", R"({"message":null})", "{}"},
      {"an object, kept in map form", R"({"message":{"b":1,"a":2,"b":3}})", R"({"message":{"a":2,"b":3}})", "{}"},
      {"repeated: the last string wins", R"({"message":"first","message":"last"})", R"({"message":"last"})",
       R"({"message":"last"})"},
      {"repeated: a last number hides the text", R"({"message":"first","message":1})", R"({"message":1})", "{}"},
      {"repeated: a last text wins over a number", R"({"message":[1],"message":"t"})", R"({"message":"t"})",
       R"({"message":"t"})"},
      {"escaped value", R"({"message":"a\"b\n\u00e9\ud83d\ude00"})",
       R"({"message":"a\"b\n)"
       "\xC3\xA9\xF0\x9F\x98\x80"
       R"("})",
       R"({"message":"a\"b\n)"
       "\xC3\xA9\xF0\x9F\x98\x80"
       R"("})"},
      {"escaped key", R"({"mess\u0061ge":"k"})", R"({"message":"k"})", R"({"message":"k"})"},
      {"key that only starts alike", R"({"messages":"no","Message":"no","message ":"no"})", "{}", "{}"},
      {"nested of the same name not taken", R"({"error":{"message":"inner"},"list":[{"message":"x"}]})", "{}", "{}"},
      {"nested beside the top-level one", R"({"error":{"message":"inner"},"message":"outer"})",
       R"({"message":"outer"})", R"({"message":"outer"})"},
      {"white space", " {\n \"message\" :\t\"w\" , \"code\" : 1 } ", R"({"code":1,"message":"w"})",
       R"({"message":"w"})"},
      {"a list", zeros, "{}", "{}"},
      {"a text", R"("message")", "{}", "{}"},
      {"null value", "null", "{}", "{}"},
      {"a list of objects", R"([{"message":"x"}])", "{}", "{}"},
      {"invalid JSON", R"({"message":"m",})", "! trailing comma at line 1 column 16",
       "! trailing comma at line 1 column 16"},
      {"invalid after the member", R"({"message":"m","x":[1 2]})", "! expected `,` or `]` at line 1 column 23",
       "! expected `,` or `]` at line 1 column 23"},
      {"invalid inside the member", R"({"message":"\x"})", "! invalid escape at line 1 column 14",
       "! invalid escape at line 1 column 14"},
      {"trailing bytes", R"({"message":"m"} x)", "! trailing characters at line 1 column 17",
       "! trailing characters at line 1 column 17"},
      {"empty", "", "! EOF while parsing a value at line 1 column 0", "! EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selected(c.text, kMessageAndCode, Keep::values), c.values) << c.name;
    EXPECT_EQ(selected(c.text, kMessageAndCode, Keep::strings), c.strings) << c.name;
    EXPECT_EQ(selected(c.text, kMessageAndCode, Keep::values), through_tree(c.text, kMessageAndCode, Keep::values))
        << c.name;
    EXPECT_EQ(selected(c.text, kMessageAndCode, Keep::strings), through_tree(c.text, kMessageAndCode, Keep::strings))
        << c.name;
  }
}

TEST(Members, TheDepthLimitHoldsInWhatIsDropped) {
  const std::string deep_member = R"({"message":"m","x":)";
  EXPECT_EQ(selected(deep_member + nested(126, "1") + "}", kMessage, Keep::strings), R"({"message":"m"})");
  EXPECT_EQ(selected(deep_member + nested(127, "1") + "}", kMessage, Keep::strings),
            through_tree(deep_member + nested(127, "1") + "}", kMessage, Keep::strings));
  EXPECT_EQ(selected(deep_member + nested(127, "1") + "}", kMessage, Keep::strings).substr(0, 26),
            "! recursion limit exceeded");
  EXPECT_EQ(selected(nested(128, "1"), kMessage, Keep::values), through_tree(nested(128, "1"), kMessage, Keep::values));
}

TEST(Members, OfAValueWrittenBeforeOrOfATree) {
  const Value written(Prewritten{R"({"code":7,"message":"m","rest":[0,0,0]})"});
  EXPECT_EQ(to_compact(members_of(written, {"code", "message"})), R"({"code":7,"message":"m"})");
  EXPECT_EQ(to_compact(members_of(written, {"code", "message"}, Keep::strings)), R"({"message":"m"})");
  EXPECT_EQ(to_compact(members_of(Value(Prewritten{"[1]"}), {"message"})), "{}");
  // A tree keeps what to_map_form keeps: the last of a repeated key.
  const Value tree = obj({{"message", "first"}, {"x", 1}, {"message", 2}});
  EXPECT_EQ(to_compact(members_of(tree, {"message"})), R"({"message":2})");
  EXPECT_EQ(to_compact(members_of(tree, {"message"}, Keep::strings)), "{}");
  EXPECT_EQ(to_compact(members_of(Value("message"), {"message"})), "{}");
}

// Texts put together at random, whole, cut short or with a byte changed: both paths agree on
// every one.
TEST(Members, AgreeWithTheTreePathOnTextsMadeAtRandom) {
  constexpr std::string_view named[] = {"a", "k", ""};
  const std::vector<std::string> keys = {"a", "b", "k", "A", "", "\\u0061", "\\n", "\\\\", "\xC3\xA7", "z"};
  const std::vector<std::string> scalars = {"0",    "-1",    "1.0",  "1e-400", "18446744073709551616", "null",
                                            "true", "false", "\"\"", "\"x\"",  "\"\\u001f\"",          "\"a\\\"\""};
  RandomTexts texts(keys, scalars, 20261215, 4, 6);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = texts.value(i % 4 != 0);  // mostly objects, where members are kept
    for (const std::string& t : {text, texts.cut(text), texts.changed(text)}) {
      for (Keep keep : {Keep::values, Keep::strings}) {
        ASSERT_EQ(selected(t, named, keep), through_tree(t, named, keep)) << t;
      }
    }
  }
}

}  // namespace
}  // namespace veltrom::json
