// JSON text -> json::Value -> typed records. Every input is either read or refused with a
// reader's text; a value read back from its own compact or pretty text is the same value; the
// map form written without a tree (compact_map_form) is the tree's map form, byte for byte, and
// refuses what the tree reader refuses with the same text; so do the members parse_members keeps.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "json/map.hpp"
#include "json/read.hpp"

namespace json = veltrom::json;
using veltrom::fuzz::check;

namespace {

struct Sample {
  std::int64_t id = 0;
  std::string name;
  std::optional<std::uint8_t> seat;
  std::vector<std::optional<std::int32_t>> seats;
  std::array<bool, 2> flags{};
  double ratio = 0;
  json::Value extra;
  std::uint16_t version = 0;
};

json::Result<Sample> read_sample(const json::Value& v, bool sorted) {
  Sample s;
  json::Record r(v, "struct Sample");
  if (sorted) r.sorted();
  r.field("id", s.id)
      .field("name", s.name)
      .optional_field("seat", s.seat)
      .field("seats", s.seats)
      .field("flags", s.flags)
      .field("ratio", s.ratio)
      .field("extra", s.extra)
      .default_field("v", s.version);
  return r.finish(std::move(s));
}

constexpr std::string_view kOps[] = {"listServers", "getServer", "leave"};
constexpr std::string_view kTypes[] = {"draw", "discard"};

void read_typed(const json::Value& v, std::string_view source) {
  for (bool sorted : {false, true}) {
    auto s = read_sample(v, sorted);
    if (!s) (void)s.error().with_position(source);
  }
  (void)json::read<std::vector<std::uint64_t>>(v);
  (void)json::read<std::optional<std::int8_t>>(v);
  (void)json::read<double>(v);
  (void)json::read<std::string>(v);
  (void)json::describe(v);
  if (auto ext = json::read_external(v, kOps); ext) {
    (void)json::unit_content(*ext);
    (void)json::newtype_content(*ext);
  }
  (void)json::read_tagged(v, "type", kTypes, "internally tagged enum Sample");
  (void)json::read_unit_enum(v, kOps);
}

// The members parse_members keeps are the tree's (in map form), and it refuses what parse refuses.
void check_members(std::string_view text, const std::expected<json::Value, json::ParseError>& parsed) {
  constexpr std::string_view kNamed[] = {"message", "a", ""};
  std::optional<json::Value> map_form;
  if (parsed) json::to_map_form(map_form.emplace(*parsed));
  for (json::Keep keep : {json::Keep::values, json::Keep::strings}) {
    auto kept = json::parse_members(text, kNamed, keep);
    check(kept.has_value() == parsed.has_value(), "the members and the tree disagree on reading");
    if (!kept) {
      check(kept.error().text() == parsed.error().text(), "another refusal text for the members");
      continue;
    }
    json::Value want = json::Value::object();
    for (std::string_view key : kNamed) {
      const json::Value* m = map_form->is_object() ? map_form->find(key) : nullptr;
      if (m != nullptr && (keep == json::Keep::values || m->is_string())) json::put(want, key, *m);
    }
    check(*kept == want, "the members kept differ from the tree's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  auto parsed = json::parse(text);
  auto map_form_text = json::compact_map_form(text);
  check(parsed.has_value() == map_form_text.has_value(), "the map form text and the tree disagree on reading");
  if (!map_form_text) check(map_form_text.error().text() == parsed.error().text(), "another refusal text");
  check_members(text, parsed);
  if (!parsed) {
    check(parsed.error().offset <= text.size(), "a refusal points past the end of the text");
    check(!parsed.error().message.empty(), "a refusal without a text");
    (void)parsed.error().text();
    return 0;
  }
  check(json::is_valid_utf8(text), "text that is not UTF-8 was read");

  std::string compact = json::to_compact(*parsed);
  check(veltrom::fuzz::reread(compact) == *parsed, "compact text reads back as another value");
  check(json::to_compact(veltrom::fuzz::reread(compact)) == compact, "compact text is not stable");
  check(veltrom::fuzz::reread(json::to_pretty(*parsed)) == *parsed, "pretty text reads back as another value");

  json::Value map_form = *parsed;
  json::to_map_form(map_form);
  check(json::to_compact(map_form) == *map_form_text, "the map form text differs from the tree's");

  read_typed(*parsed, text);
  return 0;
}
