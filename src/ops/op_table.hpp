#pragma once

// Operation tables: every REST operation of a command family is one constexpr row that names the
// operation once and lists its fields in declaration order. One generic reader (op_reader.hpp)
// reads any family's `op` argument through its table, and one runner sends the request.
//
//   using namespace ops::fields;
//   inline constexpr auto kGroupOps = ops::make_table(ops::Tagging::external, {
//       ops::op("listGroups", {}),
//       ops::op("getGroup", {i64("groupId")}),
//       ops::op("updateGroup", {i64("groupId"), opt(str("name")), opt(str("avatar"))}),
//   });
//
// Field kinds and the word that names each in reading errors: i64 "i64", u32 "u32", i32 "i32",
// f64 "f64" (any number), str "a string", boolean "a boolean", any (any JSON value, null
// included), i64s (an array of i64, "a sequence"), strs (an array of strings, "a sequence").
// A required field must be present; `opt` makes it optional (absent and null both mean not
// given); `or_default` makes an absent field take a value while null stays a wrong kind.
//
// A row also describes its request: method, path template, body mode, the ids it checks, small
// steps, or a builder of its own for an irregular request (request.hpp):
//
//       ops::op("getGroup", {i64("groupId")}).get("/groups/{groupId}"),

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "json/read.hpp"
#include "ops/checks.hpp"
#include "session/http/client.hpp"

namespace veltrom::ops {

enum class FieldKind : std::uint8_t { i64, u32, i32, f64, str, boolean, any, i64s, strs };

enum class Presence : std::uint8_t {
  required,   // absent: "missing field `key`"
  optional,   // absent or null: not given
  defaulted,  // absent: the field's default; null is read like any other value
};

// Checks the value of an `any` field beyond its JSON kind (a nested record's shape).
using ValueCheck = json::Result<void> (*)(const json::Value&);

struct FieldDef {
  std::string_view key;
  FieldKind kind = FieldKind::i64;
  Presence presence = Presence::required;
  // In the array form of a member-tagged family, the last positions may be left off when this
  // is set (they then read as absent).
  bool may_trail = false;
  std::int64_t fallback = 0;  // the value of a defaulted integer field
  ValueCheck check = nullptr;
};

// Field constructors for table rows.
namespace fields {
constexpr FieldDef i64(std::string_view key) { return {.key = key, .kind = FieldKind::i64}; }
constexpr FieldDef u32(std::string_view key) { return {.key = key, .kind = FieldKind::u32}; }
constexpr FieldDef i32(std::string_view key) { return {.key = key, .kind = FieldKind::i32}; }
constexpr FieldDef f64(std::string_view key) { return {.key = key, .kind = FieldKind::f64}; }
constexpr FieldDef str(std::string_view key) { return {.key = key, .kind = FieldKind::str}; }
constexpr FieldDef boolean(std::string_view key) { return {.key = key, .kind = FieldKind::boolean}; }
constexpr FieldDef any(std::string_view key, ValueCheck check = nullptr) {
  return {.key = key, .kind = FieldKind::any, .check = check};
}
constexpr FieldDef i64s(std::string_view key) { return {.key = key, .kind = FieldKind::i64s}; }
constexpr FieldDef strs(std::string_view key) { return {.key = key, .kind = FieldKind::strs}; }

constexpr FieldDef opt(FieldDef f) {
  f.presence = Presence::optional;
  return f;
}
constexpr FieldDef or_default(FieldDef f, std::int64_t value) {
  f.presence = Presence::defaulted;
  f.fallback = value;
  return f;
}
constexpr FieldDef may_trail(FieldDef f) {
  f.may_trail = true;
  return f;
}
}  // namespace fields

inline constexpr std::size_t kMaxFields = 16;

// ---- the request part of a row -----------------------------------------------------------

class Operation;
class RequestDraft;
struct Frame;
struct OpRequest;

using session::http::Method;

// The body of a described request: none (no body, no content type), the empty object {}, or an
// object the steps fill (which stays {} when they add nothing).
enum class BodyMode : std::uint8_t { none, empty_object, object };

struct Step;
using StepRun = Checked<void> (*)(const Step&, const Operation&, RequestDraft&);

// One small check of a row, run after its id checks, in the row's order.
struct Step {
  StepRun run = nullptr;
  std::string_view key;     // the field it reads
  std::string_view target;  // the body key or placeholder it fills
  std::string_view other;   // a second field it reads (a flag that clears the first)
  std::int64_t fallback = 0;
  std::int64_t low = 0;
  std::int64_t high = 0;
  std::span<const std::string_view> words;
  std::string_view error;
};

// An id checked positive: "invalid <key>", or `error` when given.
struct IdCheck {
  std::string_view key;
  std::string_view error;
};

using Builder = Checked<OpRequest> (*)(const Operation&, const Frame&);

inline constexpr std::size_t kMaxIds = 6;
inline constexpr std::size_t kMaxSteps = 8;

// One operation: its name (as the page spells it) and its fields in declaration order, which is
// the order in which a missing required field is reported.
struct OpRow {
  std::string_view name;
  std::array<FieldDef, kMaxFields> field_array{};
  std::uint8_t field_count = 0;
  // Field indices in ascending byte order of their keys: the order in which values are read.
  std::array<std::uint8_t, kMaxFields> key_order{};

  // The request, when the table describes it (an empty path: the row's builder makes it, or the
  // family builds it elsewhere).
  Method method = Method::Get;
  std::string_view path;  // template: "/servers/{serverId}/members?limit={limit}"
  BodyMode body = BodyMode::none;
  std::array<IdCheck, kMaxIds> id_array{};  // the ids checked, in this order (none: the path's ids)
  std::uint8_t id_count = 0;
  std::array<Step, kMaxSteps> step_array{};
  std::uint8_t step_count = 0;
  Builder builder = nullptr;  // an irregular request, built by a function of its own
  // A member-tagged family also reads this operation as {"<name>": {fields}}, the one-member
  // object without the tag that some of the page's calls send.
  bool named_member = false;

  constexpr std::span<const FieldDef> fields() const { return {field_array.data(), field_count}; }
  // The index of the field with that key, or field_count.
  constexpr std::size_t field_index(std::string_view key) const {
    std::size_t i = 0;
    while (i < field_count && field_array[i].key != key) ++i;
    return i;
  }

  // Describing the request, for table rows: op(...).get("/servers/{serverId}").
  constexpr OpRow request(Method m, std::string_view path_template, BodyMode mode = BodyMode::none) const {
    OpRow r = *this;
    r.method = m;
    r.path = path_template;
    r.body = mode;
    return r;
  }
  constexpr OpRow get(std::string_view p) const { return request(Method::Get, p); }
  constexpr OpRow post(std::string_view p, BodyMode mode) const { return request(Method::Post, p, mode); }
  constexpr OpRow put(std::string_view p, BodyMode mode) const { return request(Method::Put, p, mode); }
  constexpr OpRow patch(std::string_view p, BodyMode mode) const { return request(Method::Patch, p, mode); }
  constexpr OpRow del(std::string_view p, BodyMode mode = BodyMode::none) const {
    return request(Method::Delete, p, mode);
  }
  // The ids to check, in this order, when it is not the order of the path (or an id goes into
  // the body, or its error text is another).
  constexpr OpRow ids(std::initializer_list<IdCheck> checks) const {
    if (checks.size() > kMaxIds) throw "more ids than kMaxIds";
    OpRow r = *this;
    r.id_count = 0;
    for (const IdCheck& c : checks) r.id_array[r.id_count++] = c;
    return r;
  }
  constexpr OpRow then(std::initializer_list<Step> list) const {
    if (list.size() > kMaxSteps) throw "more steps than kMaxSteps";
    OpRow r = *this;
    r.step_count = 0;
    for (const Step& s : list) r.step_array[r.step_count++] = s;
    return r;
  }
  constexpr OpRow build(Builder b) const {
    OpRow r = *this;
    r.builder = b;
    return r;
  }
  constexpr OpRow also_named_member() const {
    OpRow r = *this;
    r.named_member = true;
    return r;
  }
};

constexpr OpRow op(std::string_view name, std::initializer_list<FieldDef> fields) {
  if (fields.size() > kMaxFields) throw "an operation has more fields than kMaxFields";
  OpRow row;
  row.name = name;
  for (const FieldDef& f : fields) {
    if (row.field_index(f.key) != row.field_count) throw "a field key is listed twice";
    row.key_order[row.field_count] = row.field_count;
    row.field_array[row.field_count++] = f;
  }
  // Insertion sort of the key order (byte order of the keys).
  for (std::size_t i = 1; i < row.field_count; ++i) {
    for (std::size_t j = i; j > 0; --j) {
      auto& a = row.key_order[j - 1];
      auto& b = row.key_order[j];
      if (!(row.field_array[b].key < row.field_array[a].key)) break;
      const auto t = a;
      a = b;
      b = t;
    }
  }
  return row;
}

// How a family writes its `op`.
enum class Tagging : std::uint8_t {
  // {"name": {fields}}: every operation takes a field object; a bare "name" is refused.
  external,
  // The same, except that an operation without fields is a unit variant: "name" or
  // {"name": null}.
  external_units,
  // {"op": "name", fields...} anywhere in the object, or ["name", field, ...] by position; a
  // row marked also_named_member() is read from {"name": {fields}} as well.
  member,
};

// A family's table as the reader and the runner see it.
struct TableRef {
  std::span<const OpRow> ops;
  std::span<const std::string_view> names;  // the operation names in table order
  Tagging tagging = Tagging::external;
  std::string_view tag_key = "op";  // for Tagging::member
};

template <std::size_t N>
struct OpTable {
  std::array<OpRow, N> ops;
  std::array<std::string_view, N> names;
  Tagging tagging;

  constexpr std::size_t size() const { return N; }
  TableRef ref() const { return TableRef{ops, names, tagging}; }
};

template <std::size_t N>
constexpr OpTable<N> make_table(Tagging tagging, const OpRow (&ops)[N]) {
  OpTable<N> table{};
  table.tagging = tagging;
  for (std::size_t i = 0; i < N; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (ops[j].name == ops[i].name) throw "an operation name is listed twice";
    }
    table.ops[i] = ops[i];
    table.names[i] = ops[i].name;
  }
  return table;
}

}  // namespace veltrom::ops
