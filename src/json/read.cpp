#include "json/read.hpp"

#include <algorithm>

#include "json/quote.hpp"
#include "json/write.hpp"

namespace veltrom::json {

namespace {

// Where a reader stands when it refuses `v`: after a scalar, just inside an array or object.
std::uint32_t fault_offset(const Value& v) {
  if (v.source_begin() == kNoPosition) return kNoPosition;
  if (v.is_array() || v.is_object()) return v.source_begin() + 1;
  return v.source_end();
}

std::string expected_names(std::span<const std::string_view> names) {
  std::string out;
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "expected `" + std::string(names[0]) + "`";
  if (names.size() == 2) return "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out.push_back('`');
    out += names[i];
    out.push_back('`');
  }
  return out;
}

std::optional<std::size_t> find_name(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string Error::with_position(std::string_view source) const {
  if (offset == kNoPosition) return text;
  const Position p = position_of(source, offset);
  return text + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

std::string describe(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int:
      out = "integer `";
      append_u64(out, v.as_u64());
      out.push_back('`');
      return out;
    case Kind::negative_int:
      out = "integer `";
      append_i64(out, v.as_negative());
      out.push_back('`');
      return out;
    case Kind::big_integer:
      return "integer `" + v.as_big_integer() + "`";
    case Kind::floating:
      out = "floating point `";
      append_f64_positional(out, v.as_f64());
      out.push_back('`');
      return out;
    case Kind::string:
      out = "string ";
      append_quoted(out, v.as_string(), kQuoteReaderText);
      return out;
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
    case Kind::prewritten:
      return "JSON text";
  }
  return out;
}

Error invalid_type(const Value& found, std::string_view expected) {
  return invalid_type_desc(describe(found), expected, fault_offset(found));
}

Error invalid_type_desc(std::string_view found, std::string_view expected, std::uint32_t offset) {
  std::string t = "invalid type: ";
  t += found;
  t += ", expected ";
  t += expected;
  return Error{std::move(t), offset};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return invalid_value_desc(describe(found), expected, fault_offset(found));
}

Error invalid_value_desc(std::string_view found, std::string_view expected, std::uint32_t offset) {
  std::string t = "invalid value: ";
  t += found;
  t += ", expected ";
  t += expected;
  return Error{std::move(t), offset};
}

Error invalid_length(std::size_t length, std::string_view expected, std::uint32_t offset) {
  std::string t = "invalid length " + std::to_string(length) + ", expected ";
  t += expected;
  return Error{std::move(t), offset};
}

Error missing_field(std::string_view key, std::uint32_t offset) {
  return Error{"missing field `" + std::string(key) + "`", offset};
}

Error duplicate_field(std::string_view key, std::uint32_t offset) {
  return Error{"duplicate field `" + std::string(key) + "`", offset};
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> expected, std::uint32_t offset) {
  return Error{"unknown variant `" + std::string(name) + "`, " + expected_names(expected), offset};
}

Result<bool> read_bool(const Value& v) {
  if (v.is_bool()) return v.as_bool();
  return std::unexpected(invalid_type(v, "a boolean"));
}

Result<std::string> read_string(const Value& v) {
  if (v.is_string()) return v.as_string();
  return std::unexpected(invalid_type(v, "a string"));
}

Result<double> read_f64(const Value& v) {
  if (v.is_number()) return v.number_as_f64();
  return std::unexpected(invalid_type(v, "f64"));
}

Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view expected) {
  if (v.kind() == Kind::unsigned_int) {
    if (v.as_u64() <= max) return v.as_u64();
    return std::unexpected(invalid_value(v, expected));
  }
  if (v.kind() == Kind::negative_int || v.kind() == Kind::big_integer) {
    return std::unexpected(invalid_value(v, expected));
  }
  return std::unexpected(invalid_type(v, expected));
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view expected) {
  if (v.kind() == Kind::unsigned_int) {
    if (v.as_u64() <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(v.as_u64());
    return std::unexpected(invalid_value(v, expected));
  }
  if (v.kind() == Kind::negative_int) {
    if (v.as_negative() >= min) return v.as_negative();
    return std::unexpected(invalid_value(v, expected));
  }
  if (v.kind() == Kind::big_integer) return std::unexpected(invalid_value(v, expected));
  return std::unexpected(invalid_type(v, expected));
}

Result<const Array*> expect_array(const Value& v) {
  if (v.is_array()) return &v.as_array();
  return std::unexpected(invalid_type(v, "a sequence"));
}

Error fixed_array_error(const Value& v, std::size_t n) {
  const std::string expected = "an array of length " + std::to_string(n);
  if (!v.is_array()) return invalid_type(v, expected);
  const std::size_t len = v.as_array().size();
  if (len < n) return invalid_length(len, expected, v.source_end());
  return invalid_length(len, "fewer elements in array", v.source_end());
}

// ---- enums --------------------------------------------------------------------------------

Result<External> read_external(const Value& v, std::span<const std::string_view> names) {
  std::string_view name;
  External out;
  std::uint32_t name_offset = kNoPosition;
  if (v.is_string()) {
    name = v.as_string();
    name_offset = v.source_end();
  } else if (v.is_object()) {
    const Object& o = v.as_object();
    if (o.size() != 1) {
      // The name given twice is a repeated key, refused as every repeated key is.
      const auto again =
          o.empty() ? o.end()
                    : std::find_if(o.begin() + 1, o.end(), [&](const Member& m) { return m.key == o.front().key; });
      if (again == o.end()) {
        return std::unexpected(invalid_value_desc("map", "map with a single key", fault_offset(v)));
      }
      if (!find_name(names, again->key)) return std::unexpected(unknown_variant(again->key, names, o.front().key_end));
      return std::unexpected(duplicate_field(again->key, again->key_end));
    }
    name = o.front().key;
    name_offset = o.front().key_end;
    out.content = &o.front().value;
  } else {
    return std::unexpected(invalid_type(v, "string or map"));
  }
  const auto index = find_name(names, name);
  if (!index) return std::unexpected(unknown_variant(name, names, name_offset));
  out.index = *index;
  return out;
}

Result<void> unit_content(const External& e) {
  if (e.content && !e.content->is_null()) return std::unexpected(invalid_type(*e.content, "unit"));
  return {};
}

Result<const Value*> newtype_content(const External& e) {
  if (!e.content) return std::unexpected(invalid_type_desc("unit variant", "newtype variant"));
  return e.content;
}

Result<std::size_t> read_unit_enum(const Value& v, std::span<const std::string_view> names) {
  auto e = read_external(v, names);
  if (!e) return std::unexpected(std::move(e.error()));
  if (auto u = unit_content(*e); !u) return std::unexpected(std::move(u.error()));
  return e->index;
}

Result<std::size_t> read_variant_identifier(const Value& v, std::span<const std::string_view> names) {
  if (v.is_string()) {
    const auto index = find_name(names, v.as_string());
    if (!index) return std::unexpected(unknown_variant(v.as_string(), names, v.source_end()));
    return *index;
  }
  if (v.kind() == Kind::unsigned_int) {
    if (v.as_u64() < names.size()) return static_cast<std::size_t>(v.as_u64());
    return std::unexpected(invalid_value(v, "variant index 0 <= i < " + std::to_string(names.size())));
  }
  return std::unexpected(invalid_type(v, "variant identifier"));
}

Result<Tagged> read_tagged(const Value& v, std::string_view tag_key, std::span<const std::string_view> names,
                           std::string_view expecting) {
  Tagged out;
  out.source = &v;
  out.tag_key = tag_key;
  if (v.is_object()) {
    bool found = false;
    for (const Member& m : v.as_object()) {
      if (m.key != tag_key) continue;
      if (found) return std::unexpected(duplicate_field(tag_key, m.key_end));
      auto index = read_variant_identifier(m.value, names);
      if (!index) return std::unexpected(std::move(index.error()));
      out.index = *index;
      found = true;
    }
    if (!found) return std::unexpected(missing_field(tag_key, v.source_end()));
    return out;
  }
  if (v.is_array()) {
    const Array& a = v.as_array();
    if (a.empty()) return std::unexpected(missing_field(tag_key, v.source_end()));
    auto index = read_variant_identifier(a.front(), names);
    if (!index) return std::unexpected(std::move(index.error()));
    out.index = *index;
    return out;
  }
  return std::unexpected(invalid_type(v, expecting));
}

// ---- records ------------------------------------------------------------------------------

Record::Record(const Value& v, std::string_view expecting) : value_(&v), expecting_(expecting) { slots_.reserve(8); }

Record::Record(const External& e, std::string_view expecting)
    : value_(e.content), expecting_(expecting), source_(Source::external), object_only_(true) {
  slots_.reserve(8);
  if (!e.content) {
    early_ = invalid_type_desc("unit variant", "struct variant");
  } else if (!e.content->is_object()) {
    early_ = invalid_type(*e.content, "struct variant");
  }
}

Record::Record(const Tagged& t, std::string_view expecting)
    : value_(t.source), expecting_(expecting), skip_(1), source_(Source::tagged) {
  slots_.reserve(8);
}

Record& Record::add(std::string_view key, void* dest, Thunk t, void (*fn)(), Presence p) {
  slots_.push_back(Slot{key, dest, t, fn, p, false});
  return *this;
}

std::optional<Error> Record::read_member(const Member& m) {
  for (Slot& s : slots_) {
    if (s.key != m.key) continue;
    if (s.seen) return duplicate_field(s.key, m.key_end);
    s.seen = true;
    return s.thunk(m.value, s.dest, s.fn);
  }
  return std::nullopt;
}

std::optional<Error> Record::read_object(const Value& obj) {
  const Object& members = obj.as_object();
  if (!sorted_) {
    for (const Member& m : members) {
      if (auto e = read_member(m)) return e;
    }
  } else {
    std::vector<const Member*> order;
    order.reserve(members.size());
    for (const Member& m : members) order.push_back(&m);
    std::stable_sort(order.begin(), order.end(), [](const Member* a, const Member* b) { return a->key < b->key; });
    for (const Member* m : order) {
      if (auto e = read_member(*m)) return e;
    }
  }
  for (const Slot& s : slots_) {
    if (!s.seen && s.presence == Presence::required) return missing_field(s.key, obj.source_end());
  }
  return std::nullopt;
}

std::optional<Error> Record::read_elements(std::span<const Value> elements, std::uint32_t end_offset) {
  const std::size_t n = elements.size();
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& s = slots_[i];
    if (i < n) {
      if (auto e = s.thunk(elements[i], s.dest, s.fn)) return e;
      continue;
    }
    if (s.presence == Presence::defaulted) continue;
    std::string expected(expecting_);
    expected += " with " + std::to_string(slots_.size()) + (slots_.size() == 1 ? " element" : " elements");
    return invalid_length(n, expected, end_offset);
  }
  if (n > slots_.size()) {
    if (source_ == Source::tagged) {
      return invalid_length(
          n, std::to_string(slots_.size()) + (slots_.size() == 1 ? " element in sequence" : " elements in sequence"),
          end_offset);
    }
    return invalid_length(n, "fewer elements in array", end_offset);
  }
  return std::nullopt;
}

Result<void> Record::finish() {
  if (early_) return std::unexpected(std::move(*early_));
  const Value& v = *value_;
  std::optional<Error> e;
  if (v.is_object()) {
    e = read_object(v);
  } else if (v.is_array() && !object_only_) {
    std::span<const Value> elements(v.as_array());
    e = read_elements(elements.subspan(std::min(skip_, elements.size())), v.source_end());
  } else {
    e = invalid_type(v, expecting_);
  }
  if (e) return std::unexpected(std::move(*e));
  return {};
}

}  // namespace veltrom::json
