/*
 * Checks how read_operation turns a JSON value into a named operation with typed fields, or into
 * one exact error text. Three constexpr tables, one per tagging style, declare the operations.
 * Texts mostly go through parse and then read_text, which folds success and failure into one
 * string, so a list of inputs and expected strings covers both. The tables are constant and the
 * tests share no other state. Plain id lists are read with read_id_list, without a table.
 */
#include "ops/op_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/fault.hpp"
#include "json/parse.hpp"

namespace veltrom::ops {
namespace {

using namespace fields;

// The order of rows and fields matters to the tests: the unknown variant text lists names in row
// order, index() gives makeThing as 2, and missing fields are named in field order. makeThing
// mixes required, opt and or_default fields to show how each treats absence and null.
constexpr auto kThings = make_table(
    Tagging::external, {
                           op("listThings", {}),
                           op("getThing", {i64("thingId")}),
                           op("makeThing", {i64("ownerId"), str("name"), opt(u32("limit")), opt(f64("volume")),
                                            opt(boolean("flag")), any("payload"), opt(any("extra")), opt(i32("level")),
                                            opt(i64s("ids")), opt(strs("tags")), or_default(u32("count"), 50)}),
                       });

// A text that doesn't parse is a mistake in the test itself, so it is recorded as a failure and a
// default Value is returned. ASSERT_TRUE can't be used in a function that returns a value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// "ok <name>" or the reading error's text.
std::string read_text(const TableRef& table, std::string_view text) {
  // The parsed value is a temporary that is destroyed before r is looked at, so neither the name
  // nor the error text may point into it.
  auto r = read_operation(table, parse(text));
  if (!r) return r.error().text;
  return "ok " + std::string(r->name());
}

struct Case {
  std::string_view op;
  std::string_view want;
};

void expect_reads(const TableRef& table, std::span<const Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(read_text(table, c.op), c.want) << c.op;
}

// With external tagging an operation is an object with one key, its name, holding the object of
// fields. listThings has no fields and still needs that object: {} passes, while the bare name and
// null are refused. Unknown members inside it are ignored, and names match by exact case.
TEST(OperationReader, ShapeNamesAndFieldObjects) {
  // These strings are named locals because the rows below hold views into them; a concatenation
  // written inside a row would leave its view dangling.
  const std::string unknown = ", expected one of `listThings`, `getThing`, `makeThing`";
  const std::string get_thing = "unknown variant `GetThing`" + unknown;
  const std::string get_thing_lower = "unknown variant `getthing`" + unknown;
  const std::string nope = "unknown variant `nope`" + unknown;
  const Case cases[] = {
      {R"("listThings")", "invalid type: unit variant, expected struct variant"},
      {R"("getThing")", "invalid type: unit variant, expected struct variant"},
      {R"({"listThings": {}})", "ok listThings"},
      {R"({"listThings": {"x": 1, "thingId": "no"}})", "ok listThings"},
      {R"({"listThings": null})", "invalid type: null, expected struct variant"},
      {R"({"getThing": [1]})", "invalid type: sequence, expected struct variant"},
      {R"({"getThing": "x"})", R"(invalid type: string "x", expected struct variant)"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"getThing": {"thingId": 1}, "x": 1})", "invalid value: map, expected map with a single key"},
      // A name given twice is a repeated key; a name no operation has is unknown first.
      {R"({"getThing": {"thingId": 1}, "getThing": {"thingId": 2}})", "duplicate field `getThing`"},
      {R"({"getThing": {}, "x": 1, "getThing": 5})", "duplicate field `getThing`"},
      {R"({"x": 1, "getThing": {}, "x": 2})",
       "unknown variant `x`, expected one of `listThings`, `getThing`, `makeThing`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"getThing\"]", "invalid type: sequence, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {R"("GetThing")", get_thing},
      {R"({"GetThing": {}})", get_thing},
      {R"({"getthing": {"thingId": 1}})", get_thing_lower},
      {R"("nope")", nope},
      {R"({"nope": 5})", nope},  // the name is matched before the field object is looked at
  };
  expect_reads(kThings.ref(), cases);
}

// An integer out of range is an invalid value: 9223372036854775807 is the largest i64, and one
// more is refused. A number written with a fraction or exponent is an invalid type for an integer
// field even when it is whole, so 7.0 and 1e3 both fail. ThingId is an unknown member because of
// its case: it is ignored beside thingId and can't stand in for it.
TEST(OperationReader, KindsAndRanges) {
  const Case cases[] = {
      {R"({"getThing": {"thingId": 9223372036854775807}})", "ok getThing"},
      {R"({"getThing": {"thingId": -9223372036854775808}})", "ok getThing"},
      {R"({"getThing": {"thingId": 0}})", "ok getThing"},
      {R"({"getThing": {"thingId": -3}})", "ok getThing"},
      {R"({"getThing": {"thingId": 9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"getThing": {"thingId": 7.0}})", "invalid type: floating point `7.0`, expected i64"},
      {R"({"getThing": {"thingId": 1e3}})", "invalid type: floating point `1000.0`, expected i64"},
      {R"({"getThing": {"thingId": "7"}})", R"(invalid type: string "7", expected i64)"},
      {R"({"getThing": {"thingId": null}})", "invalid type: null, expected i64"},
      {R"({"getThing": {"thingId": {}}})", "invalid type: map, expected i64"},
      {R"({"getThing": {}})", "missing field `thingId`"},
      {R"({"getThing": {"ThingId": 1}})", "missing field `thingId`"},
      {R"({"getThing": {"thingId": 7, "ThingId": "x"}})", "ok getThing"},
      {R"({"getThing": {"thingId": 1, "thingId": 2}})", "duplicate field `thingId`"},
  };
  expect_reads(kThings.ref(), cases);

  // The inner members of makeThing; `with` adds the required ones.
  auto with = [](std::string_view member) {
    return R"({"makeThing": {"ownerId": 1, "name": "n", "payload": null, )" + std::string(member) + "}}";
  };
  // Case can't be used here: the lambda returns a temporary string, so op must own its text
  // instead of viewing it.
  const struct {
    std::string op;
    std::string_view want;
  } fields[] = {
      {with(R"("limit": 4294967295)"), "ok makeThing"},
      {with(R"("limit": 4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("limit": -1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"("limit": 2.5)"), "invalid type: floating point `2.5`, expected u32"},
      {with(R"("limit": null)"), "ok makeThing"},
      {with(R"("level": 2147483647)"), "ok makeThing"},
      {with(R"("level": -2147483648)"), "ok makeThing"},
      {with(R"("level": 2147483648)"), "invalid value: integer `2147483648`, expected i32"},
      {with(R"("level": -2147483649)"), "invalid value: integer `-2147483649`, expected i32"},
      {with(R"("level": 1.0)"), "invalid type: floating point `1.0`, expected i32"},
      {with(R"("volume": 1)"), "ok makeThing"},
      {with(R"("volume": -0.5e-3)"), "ok makeThing"},
      {with(R"("volume": true)"), "invalid type: boolean `true`, expected f64"},
      {with(R"("volume": "0.5")"), R"(invalid type: string "0.5", expected f64)"},
      {with(R"("flag": 1)"), "invalid type: integer `1`, expected a boolean"},
      {with(R"("ids": [])"), "ok makeThing"},
      {with(R"("ids": [1, true])"), "invalid type: boolean `true`, expected i64"},
      {with(R"("ids": [1, 18446744073709551615])"), "invalid value: integer `18446744073709551615`, expected i64"},
      {with(R"("ids": {})"), "invalid type: map, expected a sequence"},
      {with(R"("tags": [1])"), "invalid type: integer `1`, expected a string"},
      {with(R"("tags": "a")"), R"(invalid type: string "a", expected a sequence)"},
      {with(R"("extra": [1, {"b": null}])"), "ok makeThing"},
      {with(R"("count": null)"), "invalid type: null, expected u32"},
      {with(R"("count": 0)"), "ok makeThing"},
      {R"({"makeThing": {"payload": 1, "name": 5, "ownerId": true}})", "invalid type: integer `5`, expected a string"},
      {R"({"makeThing": {"payload": 1, "name": "n", "ownerId": "a\"b\\c\n"}})",
       R"(invalid type: string "a\"b\\c\n", expected i64)"},
  };
  // Null means absent for an opt field such as limit, but is a wrong type for count, which has a
  // default and may only be left out. An f64 field takes an integer, though not the other way
  // round. One bad list element fails the whole field, and the error describes that element.
  for (const auto& f : fields) EXPECT_EQ(read_text(kThings.ref(), f.op), f.want) << f.op;
}

// Absence is checked after the present values, so a limit of -1 is reported although three
// required fields are missing. Of two wrong values, the one whose key sorts first is reported:
// level before volume, though volume comes first in both the text and the table. Of several
// missing fields the table's order decides, so an empty object names ownerId and not name, which
// would sort first.
TEST(OperationReader, AWrongValueWinsOverAMissingFieldWhichIsNamedInDeclarationOrder) {
  const Case cases[] = {
      {R"({"makeThing": {}})", "missing field `ownerId`"},
      {R"({"makeThing": {"name": "n", "payload": 1}})", "missing field `ownerId`"},
      {R"({"makeThing": {"ownerId": 1, "payload": 1}})", "missing field `name`"},
      {R"({"makeThing": {"ownerId": 1, "name": "n"}})", "missing field `payload`"},
      {R"({"makeThing": {"limit": -1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"makeThing": {"zzz": 1, "volume": "x"}})", R"(invalid type: string "x", expected f64)"},
      {R"({"makeThing": {"volume": "x", "level": 1.5}})", "invalid type: floating point `1.5`, expected i32"},
  };
  expect_reads(kThings.ref(), cases);
}

TEST(OperationReader, KeepsTheValuesItRead) {
  auto r = read_operation(kThings.ref(), parse(R"({"makeThing": {"ownerId": -4, "name": "", "payload": null,
      "extra": null, "limit": null, "volume": 1, "ids": [3, 3], "tags": ["a", ""], "flag": false,
      "level": -7}})"));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->index(), 2u);
  EXPECT_EQ(r->get<std::int64_t>("ownerId"), -4);
  EXPECT_EQ(r->text("name"), std::optional<std::string_view>(""));
  // Null depends on the declaration: for the required payload it is the value itself, so the field
  // is given and holds a JSON null; for extra, the same kind under opt, it means not given.
  EXPECT_TRUE(r->given("payload"));
  EXPECT_TRUE(r->get<json::Value>("payload").is_null());
  EXPECT_FALSE(r->given("extra"));
  EXPECT_FALSE(r->given("limit"));
  EXPECT_EQ(r->get<double>("volume"), 1.0);
  EXPECT_EQ(r->get<std::vector<std::int64_t>>("ids"), (std::vector<std::int64_t>{3, 3}));
  EXPECT_EQ(r->get<std::vector<std::string>>("tags"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(r->opt<bool>("flag"), std::optional<bool>(false));
  EXPECT_EQ(r->get<std::int32_t>("level"), -7);
  EXPECT_EQ(r->get<std::uint32_t>("count"), 50u);  // its default
  // A type other than the declared one, or a name the operation doesn't have, is a mistake in the
  // calling code rather than in the input, so it throws instead of giving an error or an empty
  // result.
  EXPECT_THROW((void)r->get<std::string>("ownerId"), core::ProgramFault);
  EXPECT_THROW((void)r->find<std::int64_t>("nope"), core::ProgramFault);

  // A JSON value is copied as parsed: keys kept, an integer stays an integer, 5.0 stays floating.
  auto copy = read_operation(kThings.ref(), parse(R"({"makeThing": {"ownerId": 1, "name": "n",
      "payload": {"b": 5, "a": 5.0, "b2": [true]}}})"));
  ASSERT_TRUE(copy);
  // This refers into copy, which must outlive it. The parsed value is already destroyed, so the
  // operation has to hold the payload itself.
  const json::Value& payload = copy->get<json::Value>("payload");
  EXPECT_EQ(payload, json::obj({{"b", 5}, {"a", 5.0}, {"b2", json::arr({true})}}));
  EXPECT_EQ(payload.find("a")->kind(), json::Kind::floating);
}

constexpr auto kData = make_table(Tagging::external_units, {
                                                               op("friendsList", {}),
                                                               op("acceptFriendRequest", {i64("id")}),
                                                           });

// An operation without fields is a unit here, so the accepted forms are the reverse of those for
// listThings: the bare name and null pass, and {} is refused. Two keys fail as a whole, before the
// null given to acceptFriendRequest is looked at.
TEST(OperationReader, UnitOperationsTakeABareNameOrNull) {
  const Case cases[] = {
      {R"("friendsList")", "ok friendsList"},
      {R"({"friendsList": null})", "ok friendsList"},
      {R"({"friendsList": {}})", "invalid type: map, expected unit"},
      {R"({"friendsList": 1})", "invalid type: integer `1`, expected unit"},
      {R"("acceptFriendRequest")", "invalid type: unit variant, expected struct variant"},
      {R"({"acceptFriendRequest": null})", "invalid type: null, expected struct variant"},
      {R"({"acceptFriendRequest": {"id": 7}})", "ok acceptFriendRequest"},
      {R"({"friendsList": null, "acceptFriendRequest": null})", "invalid value: map, expected map with a single key"},
  };
  expect_reads(kData.ref(), cases);
}

// A nested record read beside the operation: {"filename": <string>, ...}.
json::Result<void> check_file(const json::Value& v) {
  std::string filename;
  json::Record r(v, "struct EvidenceFile");
  r.field("filename", filename);
  // Errors found by the steps before come out here, so finish must be last and its result
  // returned; {} gives the missing filename this way.
  return r.finish();
}

// With member tagging the name is the member op beside the fields, or the first element of an
// array whose other elements are the fields in declaration order, so reordering fields changes
// what an array means. An array may stop before a may_trail field, but not before one that is
// merely opt: report needs title and file, with null for no file, and may leave out device_id.
constexpr auto kInbox = make_table(
    Tagging::member, {
                         op("list", {may_trail(opt(i64("beforeId")))}),
                         op("markRead", {i64("id")}),
                         op("report", {str("title"), opt(any("file", &check_file)), may_trail(opt(str("device_id")))}),
                     });

// The name is resolved before the other members are looked at, so an unknown op wins over a wrong
// id beside it. Lengths in the errors don't count the name: ["markRead"] has length 0 and
// ["markRead", 7, 8] has length 2. Unknown members of an object are ignored, but surplus array
// elements are refused.
TEST(OperationReader, MemberTaggedObjectsAndArrays) {
  const Case cases[] = {
      {R"({"op": "list"})", "ok list"},
      {R"({"beforeId": null, "op": "list"})", "ok list"},
      {R"({"op": "markRead", "id": 7})", "ok markRead"},
      {R"({"id": 7, "op": "markRead", "extra": [1]})", "ok markRead"},
      {R"({"op": "markRead"})", "missing field `id`"},
      {R"({"op": "markRead", "id": "7"})", R"(invalid type: string "7", expected i64)"},
      {R"({"op": "MarkRead", "id": 7})", "unknown variant `MarkRead`, expected one of `list`, `markRead`, `report`"},
      {R"({"id": 7})", "missing field `op`"},
      {R"({"op": 7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"op": "list", "op": "list"})", "duplicate field `op`"},
      {R"({"id": "x", "op": "nope"})", "unknown variant `nope`, expected one of `list`, `markRead`, `report`"},
      {R"(["markRead", 7])", "ok markRead"},
      {R"(["list"])", "ok list"},
      {R"(["list", null])", "ok list"},
      {R"([])", "missing field `op`"},
      {R"([7])", "invalid type: integer `7`, expected variant identifier"},
      {R"(["markRead"])", "invalid length 0, expected struct variant with 1 element"},
      {R"(["markRead", 7, 8])", "invalid length 2, expected 1 element in sequence"},
      {R"(["report", "t"])", "invalid length 1, expected struct variant with 3 elements"},
      {R"(["report", "t", null])", "ok report"},
      {R"(["report", "t", {"filename": "a.png"}, "d"])", "ok report"},
      {R"(["report", "t", {}, "d"])", "missing field `filename`"},
      {R"({"op": "report", "title": "t", "file": 5})", "invalid type: integer `5`, expected struct EvidenceFile"},
      {R"(["report", 5, null])", "invalid type: integer `5`, expected a string"},
      {"null", "invalid type: null, expected internally tagged enum"},
      {R"("list")", R"(invalid type: string "list", expected internally tagged enum)"},
  };
  expect_reads(kInbox.ref(), cases);
}

// Elements follow the same i64 rules as a field in a table. Null isn't taken as an empty list, and
// one bad element fails the whole list.
TEST(IdList, ReadsEveryElementAsI64) {
  auto ok = read_id_list(parse("[1, -2, 9223372036854775807]"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::int64_t>{1, -2, 9223372036854775807}));
  EXPECT_EQ(read_id_list(parse("null")).error().text, "invalid type: null, expected a sequence");
  EXPECT_EQ(read_id_list(parse("[1, \"2\"]")).error().text, R"(invalid type: string "2", expected i64)");
  EXPECT_EQ(read_id_list(parse("[2.5]")).error().text, "invalid type: floating point `2.5`, expected i64");
}

}  // namespace
}  // namespace veltrom::ops
