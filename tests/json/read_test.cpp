#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/read.hpp"

namespace veltrom::json {
namespace {

Value p(std::string_view text) {
  auto v = parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

template <class T>
std::string fault(std::string_view text) {
  auto r = read<T>(p(text));
  if (r) return "accepted";
  return r.error().text;
}

TEST(ReadKinds, FaultTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {fault<std::string>("5"), "invalid type: integer `5`, expected a string"},
      {fault<std::string>("null"), "invalid type: null, expected a string"},
      {fault<std::string>("[\"a\"]"), "invalid type: sequence, expected a string"},
      {fault<std::string>("{}"), "invalid type: map, expected a string"},
      {fault<std::int64_t>("7.0"), "invalid type: floating point `7.0`, expected i64"},
      {fault<std::int64_t>("1e3"), "invalid type: floating point `1000.0`, expected i64"},
      {fault<std::int64_t>("1e16"), "invalid type: floating point `10000000000000000.0`, expected i64"},
      {fault<std::int64_t>("\"7\""), "invalid type: string \"7\", expected i64"},
      {fault<std::int64_t>("\"a\\\"b\\\\\\n\""), "invalid type: string \"a\\\"b\\\\\\n\", expected i64"},
      {fault<std::int64_t>("true"), "invalid type: boolean `true`, expected i64"},
      {fault<std::int64_t>("9223372036854775807"), "accepted"},
      {fault<std::int64_t>("9223372036854775808"), "invalid value: integer `9223372036854775808`, expected i64"},
      {fault<std::int64_t>("-9223372036854775808"), "accepted"},
      {fault<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32"},
      {fault<std::uint32_t>("4294967295"), "accepted"},
      {fault<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {fault<std::uint32_t>("2.5"), "invalid type: floating point `2.5`, expected u32"},
      {fault<std::int32_t>("2147483648"), "invalid value: integer `2147483648`, expected i32"},
      {fault<std::int32_t>("-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
      {fault<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16"},
      {fault<std::uint8_t>("255"), "accepted"},
      {fault<std::uint8_t>("256"), "invalid value: integer `256`, expected u8"},
      {fault<std::uint64_t>("18446744073709551615"), "accepted"},
      {fault<std::uint64_t>("18446744073709551616"), "invalid value: integer `18446744073709551616`, expected u64"},
      {fault<std::int64_t>("-9223372036854776000"), "invalid value: integer `-9223372036854776000`, expected i64"},
      {fault<std::uint32_t>("-18446744073709551616"), "invalid value: integer `-18446744073709551616`, expected u32"},
      {fault<double>("18446744073709551616"), "accepted"},
      {fault<double>("true"), "invalid type: boolean `true`, expected f64"},
      {fault<double>("-3"), "accepted"},
      {fault<bool>("1"), "invalid type: integer `1`, expected a boolean"},
      {fault<bool>("null"), "invalid type: null, expected a boolean"},
      {fault<std::vector<std::int64_t>>("{}"), "invalid type: map, expected a sequence"},
      {fault<std::vector<std::int64_t>>("null"), "invalid type: null, expected a sequence"},
      {fault<std::vector<std::int64_t>>("[1, \"2\"]"), "invalid type: string \"2\", expected i64"},
      {fault<std::vector<std::int64_t>>("[1, true]"), "invalid type: boolean `true`, expected i64"},
      {fault<std::vector<std::string>>("[\"a\", 1]"), "invalid type: integer `1`, expected a string"},
      {fault<std::optional<std::uint32_t>>("null"), "accepted"},
      {fault<std::optional<std::uint32_t>>("-3"), "invalid value: integer `-3`, expected u32"},
      {fault<std::array<std::uint8_t, 3>>("[1,2]"), "invalid length 2, expected an array of length 3"},
      {fault<std::array<std::uint8_t, 3>>("[1,2,3,4]"), "invalid length 4, expected fewer elements in array"},
      {fault<std::array<std::uint8_t, 3>>("[1,2,256]"), "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ReadKinds, ValuesAreConvertedAndCopied) {
  EXPECT_EQ(*read<double>(p("1")), 1.0);
  EXPECT_EQ(*read<std::int64_t>(p("-3")), -3);
  EXPECT_EQ(*read<std::vector<std::int64_t>>(p("[]")), std::vector<std::int64_t>{});
  const Value raw = *read<Value>(p(R"({"a":5.0,"a":null})"));
  EXPECT_EQ(raw.as_object().size(), 2u);
  EXPECT_EQ(raw.as_object()[0].value.kind(), Kind::floating);
}

// A record with every kind of presence.
struct Upload {
  std::int64_t server_id = 0;
  std::string kind;
  std::optional<std::string> name;
  std::uint32_t count = 7;
};

Result<Upload> read_upload(const Value& v, bool sorted, bool object_only = false) {
  Upload u;
  Record r(v, "struct Upload");
  if (sorted) r.sorted();
  if (object_only) r.object_only();
  r.field("serverId", u.server_id).field("kind", u.kind).optional_field("name", u.name).default_field("count", u.count);
  return r.finish(std::move(u));
}

std::string upload_fault(std::string_view text, bool sorted) {
  auto r = read_upload(p(text), sorted);
  return r ? "accepted" : r.error().text;
}

TEST(ReadRecord, FaultTextsInBothVisitOrders) {
  struct Case {
    const char* text;
    const char* document;
    const char* sorted;  // nullptr: same as document order
  };
  const Case cases[] = {
      {R"({"serverId": 1, "kind": "a"})", "accepted", nullptr},
      {R"({})", "missing field `serverId`", nullptr},
      {R"({"serverId": 1})", "missing field `kind`", nullptr},
      {R"({"kind": "a"})", "missing field `serverId`", nullptr},
      {R"({"ServerId": 1, "kind": "a"})", "missing field `serverId`", nullptr},
      {R"({"kind": 5})", "invalid type: integer `5`, expected a string", nullptr},
      {R"({"serverId": "x", "kind": 5})", "invalid type: string \"x\", expected i64",
       "invalid type: integer `5`, expected a string"},
      {R"({"serverId": 1, "serverId": 1, "kind": "a"})", "duplicate field `serverId`", nullptr},
      {R"({"serverId": 1, "serverId": 2, "count": -1, "kind": "a"})", "duplicate field `serverId`",
       "invalid value: integer `-1`, expected u32"},
      {R"({"serverId": 1, "kind": "a", "x": 1, "x": {"deep": [[{"a": 1}]]}})", "accepted", nullptr},
      {R"({"serverId": 1, "kind": "a", "name": null})", "accepted", nullptr},
      {R"({"serverId": 1, "kind": "a", "name": 5})", "invalid type: integer `5`, expected a string", nullptr},
      {R"({"serverId": 1, "kind": "a", "count": null})", "invalid type: null, expected u32", nullptr},
      {R"({"serverId": 1, "kind": "a", "count": -1})", "invalid value: integer `-1`, expected u32", nullptr},
      {R"([1, "a", null])", "accepted", nullptr},
      {R"([1, "a", "n", 3])", "accepted", nullptr},
      {R"([1, "a"])", "invalid length 2, expected struct Upload with 4 elements", nullptr},
      {R"([])", "invalid length 0, expected struct Upload with 4 elements", nullptr},
      {R"(["a"])", "invalid type: string \"a\", expected i64", nullptr},
      {R"([1, "a", null, 3, 4])", "invalid length 5, expected fewer elements in array", nullptr},
      {R"(5)", "invalid type: integer `5`, expected struct Upload", nullptr},
      {R"(null)", "invalid type: null, expected struct Upload", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload_fault(c.text, false), c.document) << c.text;
    EXPECT_EQ(upload_fault(c.text, true), c.sorted ? c.sorted : c.document) << c.text;
  }
}

TEST(ReadRecord, FieldsTakeValuesAndDefaults) {
  auto a = read_upload(p(R"({"kind": "k", "name": "n", "serverId": -4})"), false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->server_id, -4);
  EXPECT_EQ(a->kind, "k");
  EXPECT_EQ(a->name, "n");
  EXPECT_EQ(a->count, 7u);
  auto b = read_upload(p(R"([2, "k", null, 9])"), false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, std::nullopt);
  EXPECT_EQ(b->count, 9u);
  EXPECT_EQ(read_upload(p("[1, \"a\", null]"), false, true).error().text,
            "invalid type: sequence, expected struct Upload");
}

// A nested record type plugged in through Reader<T>.
struct Point {
  std::uint8_t x = 0;
  std::uint8_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

}  // namespace

template <>
struct Reader<Point> {
  static Result<Point> read(const Value& v) {
    Point pt;
    Record r(v, "struct Point");
    r.field("x", pt.x).field("y", pt.y);
    return r.finish(pt);
  }
};

namespace {

Result<std::string> read_upper(const Value& v) {
  auto s = read_string(v);
  if (!s) return s;
  for (char& c : *s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(ReadRecord, NestedRecordsAndReaderFunctions) {
  struct Shape {
    std::vector<Point> points;
    std::optional<Point> anchor;
    std::string label;
    std::optional<std::string> note;
  } s;
  Value v = p(R"({"points": [{"x": 1, "y": 2}, [3, 4]], "anchor": null, "label": "ab", "note": "c"})");
  Record r(v, "struct Shape");
  r.field("points", s.points)
      .optional_field("anchor", s.anchor)
      .field("label", s.label, read_upper)
      .optional_field("note", s.note, read_upper);
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(s.points, (std::vector<Point>{{1, 2}, {3, 4}}));
  EXPECT_EQ(s.anchor, std::nullopt);
  EXPECT_EQ(s.label, "AB");
  EXPECT_EQ(s.note, "C");

  EXPECT_EQ(read<std::vector<Point>>(p(R"([{"x": 1}])")).error().text, "missing field `y`");
  EXPECT_EQ(read<std::vector<Point>>(p(R"([[1]])")).error().text,
            "invalid length 1, expected struct Point with 2 elements");
}

constexpr std::string_view kThree[] = {"a", "b", "c"};
constexpr std::string_view kTwo[] = {"single", "pair"};

TEST(ReadEnum, ExternallyTagged) {
  struct Case {
    const char* text;
    std::string want;
  };
  auto struct_variant = [](std::string_view text) -> std::string {
    Value v = p(text);
    auto e = read_external(v, kThree);
    if (!e) return e.error().text;
    std::int64_t id = 0;
    Record r(*e, "struct variant Op::B");
    r.field("serverId", id);
    auto done = r.finish();
    return done ? "accepted " + std::to_string(e->index) : done.error().text;
  };
  const Case cases[] = {
      {R"({"b": {"serverId": 1}})", "accepted 1"},
      {R"({"b": {"serverId": 1, "x": 2}})", "accepted 1"},
      {R"({"b": {}})", "missing field `serverId`"},
      {R"("b")", "invalid type: unit variant, expected struct variant"},
      {R"({"b": null})", "invalid type: null, expected struct variant"},
      {R"({"b": [1]})", "invalid type: sequence, expected struct variant"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"a": {}, "b": {}})", "invalid value: map, expected map with a single key"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"("x")", "unknown variant `x`, expected one of `a`, `b`, `c`"},
      {R"({"B": {}})", "unknown variant `B`, expected one of `a`, `b`, `c`"},
  };
  for (const auto& c : cases) EXPECT_EQ(struct_variant(c.text), c.want) << c.text;

  EXPECT_EQ(*read_unit_enum(p(R"("pair")"), kTwo), 1u);
  EXPECT_EQ(*read_unit_enum(p(R"({"single": null})"), kTwo), 0u);
  EXPECT_EQ(read_unit_enum(p(R"("pairs")"), kTwo).error().text, "unknown variant `pairs`, expected `single` or `pair`");
  EXPECT_EQ(read_unit_enum(p(R"({"single": {}})"), kTwo).error().text, "invalid type: map, expected unit");
  constexpr std::string_view kOne[] = {"only"};
  EXPECT_EQ(read_unit_enum(p(R"("x")"), kOne).error().text, "unknown variant `x`, expected `only`");
  auto nt = read_external(p(R"("a")"), kThree);
  EXPECT_EQ(newtype_content(*nt).error().text, "invalid type: unit variant, expected newtype variant");
}

constexpr std::string_view kActions[] = {"draw", "discard"};

std::string read_action(std::string_view text) {
  Value v = p(text);
  auto tag = read_tagged(v, "type", kActions, "internally tagged enum Action");
  if (!tag) return tag.error().text;
  if (tag->index == 0) {
    Record r(*tag, "struct variant Action::Draw");
    auto done = r.finish();
    return done ? "draw" : done.error().text;
  }
  std::uint8_t tile = 0;
  Record r(*tag, "struct variant Action::Discard");
  r.field("tile", tile);
  auto done = r.finish();
  return done ? "discard " + std::to_string(tile) : done.error().text;
}

TEST(ReadEnum, TaggedByMember) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"({"type": "discard", "tile": 3})", "discard 3"},
      {R"({"tile": 3, "type": "discard"})", "discard 3"},
      {R"({"type": 1, "tile": 3})", "discard 3"},
      {R"({"type": "draw", "tile": 300})", "draw"},
      {R"({"type": "discard"})", "missing field `tile`"},
      {R"({"type": "discard", "tile": 256})", "invalid value: integer `256`, expected u8"},
      {R"({"type": "draw", "type": "draw"})", "duplicate field `type`"},
      {R"({"tile": 1})", "missing field `type`"},
      {R"([])", "missing field `type`"},
      {R"({"type": "Draw"})", "unknown variant `Draw`, expected `draw` or `discard`"},
      {R"({"type": 2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type": -1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type": null})", "invalid type: null, expected variant identifier"},
      {R"({"type": 5, "type": "x"})", "invalid value: integer `5`, expected variant index 0 <= i < 2"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Action"},
      {R"(["discard", 3])", "discard 3"},
      {R"(["draw"])", "draw"},
      {R"(["discard"])", "invalid length 0, expected struct variant Action::Discard with 1 element"},
      {R"(["discard", 3, 4])", "invalid length 2, expected 1 element in sequence"},
      {R"(["draw", 1])", "invalid length 1, expected 0 elements in sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_action(c.text), c.want) << c.text;
}

struct Session {
  std::string user;
  bool remember = false;
};

Result<Session> read_session(const Value& v) {
  Session s;
  Record r(v, "struct PublicSessionFile");
  r.field("user", s.user).field("rememberMe", s.remember);
  return r.finish(std::move(s));
}

TEST(ReadText, FaultsCarryThePosition) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"user\": \"u\"\n}", "missing field `rememberMe` at line 3 column 1"},
      {"{\"user\": \"u\", \"user\": \"v\"}", "duplicate field `user` at line 1 column 20"},
      {"{\"user\": 5, \"rememberMe\": true}", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {"{\"user\": [1], \"rememberMe\": true}", "invalid type: sequence, expected a string at line 1 column 10"},
      {"{\"user\": \"u\", \"rememberMe\": true} x", "trailing characters at line 1 column 35"},
  };
  for (const auto& c : cases) {
    auto r = read_text(c.text, read_session);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want);
  }
  auto ok = read_text(R"({"rememberMe": true, "user": "u"})", read_session);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->remember);
}

}  // namespace
}  // namespace veltrom::json
