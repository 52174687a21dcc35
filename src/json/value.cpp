/*
 * Looks up members by scanning the list from the front, so the cost grows with the object, and
 * appends at the back. The pointers and references handed out go into the vectors themselves and
 * last only until a later append makes that vector reallocate.
 */
#include "json/value.hpp"

#include <charconv>

namespace veltrom::json {

double Value::number_as_f64() const {
  switch (kind()) {
    case Kind::unsigned_int:
      return static_cast<double>(as_u64());
    case Kind::negative_int:
      return static_cast<double>(as_negative());
    case Kind::floating:
      return as_f64();
    case Kind::big_integer: {
      // The nearest double (the reader refuses a literal beyond the range of doubles).
      const std::string& t = as_big_integer();
      // from_chars leaves d alone when it fails, so 0 is the fallback; "18446744073709551616"
      // gives 2^64.
      double d = 0;
      std::from_chars(t.data(), t.data() + t.size(), d);
      return d;
    }
    default:
      return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : as_object()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(static_cast<const Value&>(*this).find(key)); }

Value& Value::add(std::string key, Value value) {
  Object& o = as_object();
  o.push_back(Member{std::move(key), std::move(value)});
  return o.back().value;
}

Value& Value::push_back(Value value) {
  Array& a = as_array();
  a.push_back(std::move(value));
  return a.back();
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

Value obj(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Object o;
  o.reserve(members.size());
  // The list's elements are const, so each value is copied with its whole subtree; a repeated key
  // is kept.
  for (const auto& [k, v] : members) o.push_back(Member{std::string(k), v});
  return Value(std::move(o));
}

Value arr(std::initializer_list<Value> elements) { return Value(Array(elements)); }

}  // namespace veltrom::json
