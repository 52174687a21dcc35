/*
 * Copies a whole tree recursively in either direction, one switch case per kind, with scalars
 * carried over directly and lists and objects rebuilt element by element.
 */
#include "json/nlohmann_bridge.hpp"

namespace veltrom::json {

nlohmann::json to_nlohmann(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return v.as_bool();
    case Kind::unsigned_int: return v.as_u64();
    case Kind::negative_int: return v.as_negative();
    case Kind::floating: return v.as_f64();
    case Kind::string: return v.as_string();
    case Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Value& e : v.as_array()) out.push_back(to_nlohmann(e));
      return out;
    }
    case Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      // Assignment through operator[] overwrites, so {"a":1,"a":2} becomes {"a":2}.
      for (const Member& m : v.as_object()) out[m.key] = to_nlohmann(m.value);
      return out;
    }
  }
  // Kinds without a case above, such as prewritten, come out as null.
  return nullptr;
}

Value from_nlohmann(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return Value();
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return Value(j.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    // Binary data is not carried over; an empty list stands in for it.
    case nlohmann::json::value_t::binary: return Value::array();
    case nlohmann::json::value_t::array: {
      Array out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(from_nlohmann(e));
      return Value(std::move(out));
    }
    case nlohmann::json::value_t::object: {
      Object out;
      out.reserve(j.size());
      // The default nlohmann::json object is an ordered map, so members arrive sorted and unique
      // and can be appended without a sort.
      for (auto it = j.begin(); it != j.end(); ++it) out.push_back(Member{it.key(), from_nlohmann(it.value())});
      return Value(std::move(out));
    }
  }
  return Value();
}

}  // namespace veltrom::json
