// Objects built as maps: whatever the order of assembly, the bytes written are the same.

#include <gtest/gtest.h>

#include <string>

#include "json/map.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace veltrom::json {
namespace {

TEST(Map, BuildsInByteOrderOfTheKeysAndKeepsTheLastOfARepeatedKey) {
  struct Case {
    const char* name;
    Value built;
    const char* text;
  };
  const Case cases[] = {
      {"empty", map({}), "{}"},
      {"already in order", map({{"a", 1}, {"b", 2}}), R"({"a":1,"b":2})"},
      {"reversed", map({{"username", "u"}, {"password", "p"}, {"email", "e"}}),
       R"({"email":"e","password":"p","username":"u"})"},
      // Bytes, not letters: upper case before lower case, a prefix before its extensions,
      // UTF-8 after ASCII.
      {"byte order", map({{"b", 0}, {"B", 1}, {"ab", 2}, {"a", 3}, {"\xC3\xA7", 4}, {"z", 5}}),
       "{\"B\":1,\"a\":3,\"ab\":2,\"b\":0,\"z\":5,\"\xC3\xA7\":4}"},
      {"repeated", map({{"k", 1}, {"a", 0}, {"k", 2}, {"k", 3}}), R"({"a":0,"k":3})"},
      {"nested maps", map({{"user", map({{"id", 7}, {"avatar", nullptr}})}, {"ok", true}}),
       R"({"ok":true,"user":{"avatar":null,"id":7}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(c.built), c.text) << c.name;
}

TEST(Map, PutInsertsAtItsPlaceOrReplaces) {
  Value body = map({{"refreshToken", "r"}});
  put(body, "accessToken", "a");
  put(body, "zone", 1);
  put(body, "m", arr({1}));
  Value& replaced = put(body, "zone", 2);
  EXPECT_EQ(replaced, Value(2));
  EXPECT_EQ(to_compact(body), R"({"accessToken":"a","m":[1],"refreshToken":"r","zone":2})");

  Value empty = Value::object();
  put(empty, "only", nullptr);
  EXPECT_EQ(to_compact(empty), R"({"only":null})");
}

TEST(Map, MapFormOfAParsedTree) {
  struct Case {
    const char* text;
    const char* map_form;
  };
  const Case cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"k":1,"a":0,"k":2})", R"({"a":0,"k":2})"},
      {R"([{"y":[{"d":1,"c":2}],"x":null},3])", R"([{"x":null,"y":[{"c":2,"d":1}]},3])"},
      {R"({"a":{"z":1,"z":{"q":2,"p":1}}})", R"({"a":{"z":{"p":1,"q":2}}})"},
      {R"("text")", R"("text")"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    to_map_form(*v);
    EXPECT_EQ(to_compact(*v), c.map_form) << c.text;
    // Bringing a tree into map form twice changes nothing.
    Value again = *v;
    to_map_form(again);
    EXPECT_EQ(again, *v) << c.text;
  }
}

}  // namespace
}  // namespace veltrom::json
