#pragma once

// The JSON tree of the program.
//
// A `Value` is null, a boolean, a number, a string, an array or an object. Numbers keep the form
// they were written in: an integer literal of zero or more is `unsigned_int`, a negative integer
// literal is `negative_int`, an integer literal beyond the 64-bit ranges is `big_integer` (its
// text, written again as it was read), and any number with a fraction or an exponent (5.0, 1e3)
// is `floating`. Objects are lists of members in
// document order; a key may occur more than once (the record readers refuse that, see read.hpp).
//
// Values parsed from text remember where they stood in it (`source_begin`, `source_end`), so that
// readers can point at the place of a fault; values built in memory have no position.
//
// A `prewritten` value is JSON text written before (one complete compact value, e.g. a REST
// answer's body in map form, see `compact_map_form` in parse.hpp). The writers copy it as it
// stands; nothing looks into it: read it with `parse` to look at its members.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace veltrom::json {

enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_int,  // 0 .. 2^64-1
  negative_int,  // -2^63 .. -1
  floating,
  string,
  array,
  object,
  big_integer,  // an integer literal that no 64-bit type holds, kept as its text
  prewritten,   // compact JSON text, written as it stands
};

struct Member;
class Value;

// The text of an integer literal beyond the 64-bit ranges ("-9223372036854775809"), as read.
struct BigInteger {
  std::string text;
  friend bool operator==(const BigInteger&, const BigInteger&) = default;
};

// One complete compact JSON value as text.
struct Prewritten {
  std::string text;
  friend bool operator==(const Prewritten&, const Prewritten&) = default;
};

using Array = std::vector<Value>;
using Object = std::vector<Member>;

inline constexpr std::uint32_t kNoPosition = 0xffffffffu;

class Value {
 public:
  // The constructors are defined below `Member`: the variant's members must be complete types
  // wherever it is built or destroyed.
  Value();
  Value(std::nullptr_t);
  Value(bool b);
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value(I i);
  Value(double d);
  Value(std::string s);
  Value(std::string_view s);
  Value(const char* s);
  Value(Array a);
  Value(Object o);
  // An optional: none is null.
  template <class T>
  Value(const std::optional<T>& o);

  Value(BigInteger i);
  Value(Prewritten text);
  // An empty array or object, to be filled with push_back / add.
  static Value array();
  static Value object();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  // An integer that a 64-bit type holds (as_u64 or as_negative); a `big_integer` is not one.
  bool is_integer() const { return kind() == Kind::unsigned_int || kind() == Kind::negative_int; }
  bool is_number() const { return is_integer() || kind() == Kind::floating || kind() == Kind::big_integer; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Unchecked accessors: the kind must match.
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  double as_f64() const { return std::get<double>(data_); }
  const std::string& as_big_integer() const { return std::get<BigInteger>(data_).text; }
  const std::string& as_prewritten() const { return std::get<Prewritten>(data_).text; }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  const Object& as_object() const;
  Object& as_object();

  // Any number as a double (integers converted to the nearest value).
  double number_as_f64() const;

  // Object helpers. `find` returns the first member with the key, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Appends a member (no check for an existing key); returns the new value.
  Value& add(std::string key, Value value);
  // Array helper.
  Value& push_back(Value value);

  // Position in the source text: offset of the first byte and one past the last byte, or
  // kNoPosition for values built in memory.
  std::uint32_t source_begin() const { return begin_; }
  std::uint32_t source_end() const { return end_; }
  void set_source(std::uint32_t begin, std::uint32_t end) {
    begin_ = begin;
    end_ = end;
  }

  // Structural equality (positions ignored; members compared in order; numbers compared by kind
  // and value, so 5 and 5.0 differ).
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, std::vector<Member>,
               BigInteger, Prewritten>
      data_;
  std::uint32_t begin_ = kNoPosition;
  std::uint32_t end_ = kNoPosition;
};

struct Member {
  std::string key;
  Value value;
  // One past the closing quote of the key in the source text, or kNoPosition.
  std::uint32_t key_end = kNoPosition;

  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : data_(b) {}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) Value::Value(I i) {
  if constexpr (std::is_signed_v<I>) {
    if (i < 0) {
      data_ = static_cast<std::int64_t>(i);
      return;
    }
  }
  data_ = static_cast<std::uint64_t>(i);
}
template <class T>
Value::Value(const std::optional<T>& o) : Value(o ? Value(*o) : Value()) {}
inline Value::Value(double d) : data_(d) {}
inline Value::Value(std::string s) : data_(std::move(s)) {}
inline Value::Value(std::string_view s) : data_(std::string(s)) {}
inline Value::Value(const char* s) : data_(std::string(s)) {}
inline Value::Value(Array a) : data_(std::move(a)) {}
inline Value::Value(Object o) : data_(std::move(o)) {}
inline Value::Value(BigInteger i) : data_(std::move(i)) {}
inline Value::Value(Prewritten text) : data_(std::move(text)) {}
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }
inline const Object& Value::as_object() const { return std::get<Object>(data_); }
inline Object& Value::as_object() { return std::get<Object>(data_); }

// Builds an object from key/value pairs in the given order: obj({{"a", 1}, {"b", true}}).
Value obj(std::initializer_list<std::pair<std::string_view, Value>> members);
// Builds an array: arr({1, 2, "x"}).
Value arr(std::initializer_list<Value> elements);

}  // namespace veltrom::json
