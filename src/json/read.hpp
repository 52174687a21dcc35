#pragma once

// Typed readers over the JSON tree: every argument, operation and peer-message reader of the
// program is built from these, so that they all refuse the same inputs with the same texts.
//
// Texts (K is the value found, rendered by `describe`):
//   "invalid type: K, expected a string"           wrong JSON kind
//   "invalid value: integer `-1`, expected u32"    integer outside the field's width
//   "missing field `k`"  "duplicate field `k`"
//   "unknown variant `x`, expected `a` or `b`"     / "..., expected one of `a`, `b`, `c`"
//   "invalid length 4, expected struct Foo with 7 elements"
//   "invalid value: map, expected map with a single key"
//   "invalid type: unit variant, expected struct variant"
// K: "null", "boolean `true`", "integer `5`", "integer `-5`", "floating point `7.0`",
//    "string \"text\"", "sequence", "map".
//
// Value kinds (`read<T>`, and the fields of a `Record`): bool ("a boolean"), std::string
// ("a string"), double ("f64", any number), std::int64_t / std::int32_t / std::int16_t /
// std::int8_t / std::uint64_t / std::uint32_t / std::uint16_t / std::uint8_t ("i64", "u32", ...:
// integer literals only; 5.0 and 1e3 are wrong kinds), std::vector<T> ("a sequence"),
// std::array<T, N>, std::optional<T> (null reads as none), json::Value (any value, copied).
// Record types of other modules plug in by specialising `json::Reader<T>` (a static
// `Result<T> read(const Value&)`), or by passing a reader function to `Record::field`.
//
// A record, from an object (members matched by exact key, unknown keys skipped, a field given
// twice refused, the first missing required field named in declared order) or from an array of
// its field values in declared order:
//
//   struct Upload { std::int64_t server_id; std::string kind; std::optional<std::string> name; };
//
//   json::Result<Upload> read_upload(const json::Value& v) {
//     Upload u;
//     json::Record r(v, "struct Upload");      // "invalid type: K, expected struct Upload"
//     r.sorted();                               // visit keys in byte order (default: document order)
//     r.field("serverId", u.server_id)
//      .field("kind", u.kind)
//      .optional_field("name", u.name);
//     return r.finish(std::move(u));
//   }
//
// Externally tagged operations ("name" or {"name": {fields}}):
//
//   constexpr std::string_view kOps[] = {"listServers", "getServer"};
//   auto ext = json::read_external(op, kOps);          // index + content
//   if (!ext) return std::unexpected(ext.error());
//   json::Record r(*ext, "struct variant ServerOp::GetServer");  // content must be an object
//
// Enums tagged by a member ({"type": "draw", ...} or ["draw", ...], tag anywhere):
//
//   constexpr std::string_view kTypes[] = {"draw", "discard"};
//   auto tag = json::read_tagged(v, "type", kTypes, "internally tagged enum Action");
//   if (!tag) return std::unexpected(tag.error());
//   switch (tag->index) {
//     case 1: { Discard d; json::Record r(*tag, "struct variant Action::Discard");
//               r.field("tile", d.tile); ... } }
//
// Reader functions stop at the first fault; nothing is kept on failure.

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/parse.hpp"
#include "json/value.hpp"

namespace veltrom::json {

// A reading fault: its text, and where in the source text the reader stood (kNoPosition when
// the value was not parsed from text).
struct Error {
  std::string text;
  std::uint32_t offset = kNoPosition;

  // The text followed by " at line L column C" of `source` when the position is known.
  std::string with_position(std::string_view source) const;
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The value as the texts name it (see above).
std::string describe(const Value& v);

Error invalid_type(const Value& found, std::string_view expected);
Error invalid_type_desc(std::string_view found, std::string_view expected, std::uint32_t offset = kNoPosition);
Error invalid_value(const Value& found, std::string_view expected);
Error invalid_value_desc(std::string_view found, std::string_view expected, std::uint32_t offset = kNoPosition);
Error invalid_length(std::size_t length, std::string_view expected, std::uint32_t offset = kNoPosition);
Error missing_field(std::string_view key, std::uint32_t offset = kNoPosition);
Error duplicate_field(std::string_view key, std::uint32_t offset = kNoPosition);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected,
                      std::uint32_t offset = kNoPosition);

// ---- value kinds --------------------------------------------------------------------------

Result<bool> read_bool(const Value& v);
Result<std::string> read_string(const Value& v);
Result<double> read_f64(const Value& v);
// Integer literal within [min, max]; `expected` is the width's name ("u32").
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected);
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected);

template <class T>
struct Reader;  // specialise for record types: static Result<T> read(const Value&)

template <class T>
Result<T> read(const Value& v) {
  return Reader<T>::read(v);
}

template <>
struct Reader<bool> {
  static Result<bool> read(const Value& v) { return read_bool(v); }
};
template <>
struct Reader<std::string> {
  static Result<std::string> read(const Value& v) { return read_string(v); }
};
template <>
struct Reader<double> {
  static Result<double> read(const Value& v) { return read_f64(v); }
};
template <>
struct Reader<Value> {
  static Result<Value> read(const Value& v) { return v; }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  if constexpr (sizeof(I) == 1)
    return s ? "i8" : "u8";
  else if constexpr (sizeof(I) == 2)
    return s ? "i16" : "u16";
  else if constexpr (sizeof(I) == 4)
    return s ? "i32" : "u32";
  else
    return s ? "i64" : "u64";
}
}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Reader<I> {
  static Result<I> read(const Value& v) {
    if constexpr (std::is_unsigned_v<I>) {
      auto r = read_unsigned(v, std::numeric_limits<I>::max(), detail::int_name<I>());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<I>(*r);
    } else {
      auto r = read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(), detail::int_name<I>());
      if (!r) return std::unexpected(std::move(r.error()));
      return static_cast<I>(*r);
    }
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = Reader<T>::read(v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<T>(std::move(*r));
  }
};

// "invalid type: K, expected a sequence" unless v is an array.
Result<const Array*> expect_array(const Value& v);

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>> read(const Value& v) {
    auto a = expect_array(v);
    if (!a) return std::unexpected(std::move(a.error()));
    std::vector<T> out;
    out.reserve((*a)->size());
    for (const Value& e : **a) {
      auto r = Reader<T>::read(e);
      if (!r) return std::unexpected(std::move(r.error()));
      out.push_back(std::move(*r));
    }
    return out;
  }
};

// "an array of length N"; too long: "invalid length L, expected fewer elements in array".
Error fixed_array_error(const Value& v, std::size_t n);

template <class T, std::size_t N>
struct Reader<std::array<T, N>> {
  static Result<std::array<T, N>> read(const Value& v) {
    if (!v.is_array() || v.as_array().size() != N) return std::unexpected(fixed_array_error(v, N));
    std::array<T, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      auto r = Reader<T>::read(v.as_array()[i]);
      if (!r) return std::unexpected(std::move(r.error()));
      out[i] = std::move(*r);
    }
    return out;
  }
};

// A list whose elements are read by `F`: field("melds", out.melds, json::list_of<Meld, read_meld>).
template <class T, Result<T> (*F)(const Value&)>
Result<std::vector<T>> list_of(const Value& v) {
  auto a = expect_array(v);
  if (!a) return std::unexpected(std::move(a.error()));
  std::vector<T> out;
  out.reserve((*a)->size());
  for (const Value& e : **a) {
    auto r = F(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// ---- enums --------------------------------------------------------------------------------

// An externally tagged value: the variant name as a string (content == nullptr) or an object
// with exactly one member, the name, whose value is the content.
struct External {
  std::size_t index = 0;
  const Value* content = nullptr;
};
// Faults: "invalid type: K, expected string or map"; "invalid value: map, expected map with a
// single key"; "unknown variant ...".
Result<External> read_external(const Value& v, std::span<const std::string_view> names);
// A variant without fields: no content or null, else "invalid type: K, expected unit".
Result<void> unit_content(const External& e);
// A variant holding one value: "invalid type: unit variant, expected newtype variant" without
// content.
Result<const Value*> newtype_content(const External& e);
// A plain enumeration: its name, or {"name": null}.
Result<std::size_t> read_unit_enum(const Value& v, std::span<const std::string_view> names);

// A value tagged by one of its members (object: tag member anywhere; array: tag first). The tag
// is a variant name or a variant index.
struct Tagged {
  std::size_t index = 0;
  const Value* source = nullptr;  // the whole object or array
  std::string_view tag_key;
};
// Faults: "invalid type: K, expected <expecting>" for neither object nor array; "missing field
// `tag`" (also for an empty array); "duplicate field `tag`"; "invalid type: K, expected variant
// identifier"; "unknown variant ..."; "invalid value: integer `9`, expected variant index
// 0 <= i < N".
Result<Tagged> read_tagged(const Value& v, std::string_view tag_key, std::span<const std::string_view> names,
                           std::string_view expecting);
// Only a variant name or index (no object form).
Result<std::size_t> read_variant_identifier(const Value& v, std::span<const std::string_view> names);

// ---- records ------------------------------------------------------------------------------

class Record {
 public:
  // A record from an object or an array. `expecting` names the record in type and length
  // faults ("struct Foo", "struct variant Op::Bar").
  Record(const Value& v, std::string_view expecting);
  // The fields of an externally tagged struct variant: the content must be an object
  // ("invalid type: unit variant, expected struct variant" without content, "invalid type: K,
  // expected struct variant" for any other value).
  Record(const External& e, std::string_view expecting);
  // The fields of a member-tagged variant: the other members of the object, or the array
  // elements after the tag (a too long array then says "expected N elements in sequence").
  Record(const Tagged& t, std::string_view expecting);

  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Visit object members in ascending byte order of their keys instead of document order.
  Record& sorted() {
    sorted_ = true;
    return *this;
  }
  // Refuse the array form as a wrong kind.
  Record& object_only() {
    object_only_ = true;
    return *this;
  }

  // Required: absent is "missing field `key`".
  template <class T>
  Record& field(std::string_view key, T& dest) {
    return add(key, &dest, &thunk<T>, nullptr, Presence::required);
  }
  template <class T>
  Record& field(std::string_view key, T& dest, std::type_identity_t<Result<T> (*)(const Value&)> reader) {
    return add(key, &dest, &fn_thunk<T>, reinterpret_cast<void (*)()>(reader), Presence::required);
  }
  // Optional: absent or null is none. In the array form the position must be given (null for
  // none).
  template <class T>
  Record& optional_field(std::string_view key, std::optional<T>& dest) {
    return add(key, &dest, &thunk<std::optional<T>>, nullptr, Presence::optional);
  }
  template <class T>
  Record& optional_field(std::string_view key, std::optional<T>& dest,
                         std::type_identity_t<Result<T> (*)(const Value&)> reader) {
    return add(key, &dest, &optional_thunk<T>, reinterpret_cast<void (*)()>(reader), Presence::optional);
  }
  // With a default: absent (also past the end of the array form) keeps the value `dest` holds.
  template <class T>
  Record& default_field(std::string_view key, T& dest) {
    return add(key, &dest, &thunk<T>, nullptr, Presence::defaulted);
  }
  template <class T>
  Record& default_field(std::string_view key, T& dest, std::type_identity_t<Result<T> (*)(const Value&)> reader) {
    return add(key, &dest, &fn_thunk<T>, reinterpret_cast<void (*)()>(reader), Presence::defaulted);
  }

  // Reads the registered fields from the value.
  Result<void> finish();
  template <class T>
  Result<std::remove_cvref_t<T>> finish(T&& record) {
    auto r = finish();
    if (!r) return std::unexpected(std::move(r.error()));
    return std::forward<T>(record);
  }

 private:
  enum class Presence : std::uint8_t { required, optional, defaulted };
  using Thunk = std::optional<Error> (*)(const Value&, void*, void (*)());
  struct Slot {
    std::string_view key;
    void* dest;
    Thunk thunk;
    void (*fn)();
    Presence presence;
    bool seen;
  };

  template <class T>
  static std::optional<Error> thunk(const Value& v, void* dest, void (*)()) {
    Result<T> r = Reader<T>::read(v);
    if (!r) return std::move(r.error());
    *static_cast<T*>(dest) = std::move(*r);
    return std::nullopt;
  }
  template <class T>
  static std::optional<Error> fn_thunk(const Value& v, void* dest, void (*fn)()) {
    Result<T> r = reinterpret_cast<Result<T> (*)(const Value&)>(fn)(v);
    if (!r) return std::move(r.error());
    *static_cast<T*>(dest) = std::move(*r);
    return std::nullopt;
  }
  template <class T>
  static std::optional<Error> optional_thunk(const Value& v, void* dest, void (*fn)()) {
    auto& d = *static_cast<std::optional<T>*>(dest);
    if (v.is_null()) {
      d.reset();
      return std::nullopt;
    }
    Result<T> r = reinterpret_cast<Result<T> (*)(const Value&)>(fn)(v);
    if (!r) return std::move(r.error());
    d = std::move(*r);
    return std::nullopt;
  }

  Record& add(std::string_view key, void* dest, Thunk t, void (*fn)(), Presence p);
  std::optional<Error> read_member(const Member& m);
  std::optional<Error> read_object(const Value& obj);
  std::optional<Error> read_elements(std::span<const Value> elements, std::uint32_t end_offset);

  enum class Source : std::uint8_t { value, external, tagged };
  const Value* value_;
  std::string_view expecting_;
  std::optional<Error> early_;  // a fault found before any field is read
  std::size_t skip_ = 0;        // array elements before the fields (the tag)
  Source source_ = Source::value;
  bool sorted_ = false;
  bool object_only_ = false;
  std::vector<Slot> slots_;
};

// ---- from text ----------------------------------------------------------------------------

// Parses `text` and reads it with `reader`; a fault of either is its text followed by
// " at line L column C".
template <class F>
auto read_text(std::string_view text, F&& reader)
    -> std::expected<typename std::invoke_result_t<F, const Value&>::value_type, std::string> {
  auto parsed = parse(text);
  if (!parsed) return std::unexpected(parsed.error().text());
  auto r = reader(*parsed);
  if (!r) return std::unexpected(r.error().with_position(text));
  return std::move(*r);
}

}  // namespace veltrom::json
