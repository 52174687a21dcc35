/*
 * Turns a parsed JSON value into an Operation: one row of a table together with its typed field
 * values. read_operation chooses the reader by the table's tagging; that reader finds the row by
 * name and then fills the fields from an object or, in the member-tagged form, also from an array.
 * Both ways of filling pass through read_field and read_kind, so a field is converted alike in
 * either form. The first bad input ends reading and travels back as a json::Error. Mistakes in the
 * program itself, such as asking an Operation for a field its row lacks, go to core::fault
 * instead.
 */
#include "ops/op_reader.hpp"

#include <algorithm>
#include <limits>
#include <span>

#include "core/fault.hpp"

namespace veltrom::ops {

namespace {

using json::Error;
using json::Value;

// Caps the memory reserved up front by read_id_list, not the length of the list: a longer one is
// still read, and the vector grows as needed.
constexpr std::size_t kMaxReservedIds = 131072;

// Moves a reader's value into a FieldValue or passes its error on unchanged. The type stored is
// the one the reader yields.
template <class T>
json::Result<FieldValue> keep(json::Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return FieldValue(std::move(*r));
}

// Like keep, but stores the value as Out. The cast loses nothing because the callers give the
// reader the limits of Out, so a number outside them has already failed.
template <class Out, class In>
json::Result<FieldValue> keep_as(json::Result<In> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return FieldValue(static_cast<Out>(*r));
}

// The kinds check the stored number itself (its literal form and sign), never a conversion.
json::Result<FieldValue> read_kind(const FieldDef& f, const Value& v) {
  using Limits64 = std::numeric_limits<std::int64_t>;
  using Limits32 = std::numeric_limits<std::int32_t>;
  switch (f.kind) {
    case FieldKind::i64:
      return keep(json::read_signed(v, Limits64::min(), Limits64::max(), "i64"));
    case FieldKind::u32:
      return keep_as<std::uint32_t>(json::read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
    case FieldKind::i32:
      return keep_as<std::int32_t>(json::read_signed(v, Limits32::min(), Limits32::max(), "i32"));
    case FieldKind::f64:
      return keep(json::read_f64(v));
    case FieldKind::str:
      return keep(json::read_string(v));
    case FieldKind::boolean:
      return keep(json::read_bool(v));
    case FieldKind::any:
      // The check can only refuse: on success its result is dropped and the value is kept as it
      // came.
      if (f.check != nullptr) {
        if (auto ok = f.check(v); !ok) return std::unexpected(std::move(ok.error()));
      }
      return FieldValue(v);
    case FieldKind::i64s:
      return keep(read_id_list(v));
    case FieldKind::strs:
      return keep(json::read<std::vector<std::string>>(v));
  }
  // Reached only by a kind outside the cases above, since each of them returns.
  core::fault("unknown field kind");
}

// Returns the error, so an empty result means success. Null for an optional field leaves out
// untouched, just as an absent key does. Null for a defaulted field gets no such treatment: it
// goes to the reader of its kind and does not bring in the fallback.
std::optional<Error> read_field(const FieldDef& f, const Value& v, FieldValue& out) {
  if (f.presence == Presence::optional && v.is_null()) return std::nullopt;
  auto r = read_kind(f, v);
  if (!r) return std::move(r.error());
  out = std::move(*r);
  return std::nullopt;
}

// The casts matter because they decide which type the FieldValue holds; a fallback must have the
// same type as a value that was read. A defaulted field of a kind other than these three is a
// mistake in the table and faults.
FieldValue fallback_value(const FieldDef& f) {
  switch (f.kind) {
    case FieldKind::u32:
      return static_cast<std::uint32_t>(f.fallback);
    case FieldKind::i32:
      return static_cast<std::int32_t>(f.fallback);
    case FieldKind::i64:
      return f.fallback;
    default:
      core::fault("a default is only for integer fields");
  }
}

// The members of a field object: values in ascending byte order of their keys, then the first
// absent required field in declaration order. `skip_key` (the tag of a member-tagged family) is
// no field.
std::optional<Error> read_object_fields(const OpRow& row, const Value& object, Operation& out,
                                        std::string_view skip_key = {}) {
  // Indexed by the field's place in the row, so field_count must not exceed kMaxFields. The
  // pointers refer into the object, and no value is copied during this pass.
  std::array<const json::Member*, kMaxFields> first{};
  std::array<bool, kMaxFields> repeated{};
  for (const json::Member& m : object.as_object()) {
    if (!skip_key.empty() && m.key == skip_key) continue;
    const std::size_t i = row.field_index(m.key);
    // field_index answers field_count when no field has the key; such unknown members are ignored.
    if (i == row.field_count) continue;
    if (first[i] == nullptr) {
      first[i] = &m;
    } else {
      repeated[i] = true;
    }
  }
  for (std::size_t k = 0; k < row.field_count; ++k) {
    // key_order makes the reported error independent of the order in the input: if "b" and "a" are
    // both bad, "a" is reported even when "b" was written first.
    const std::size_t i = row.key_order[k];
    if (first[i] == nullptr) continue;
    if (auto e = read_field(row.field_array[i], first[i]->value, out.at(i))) return e;
    // Tested after the first value is read, so a bad first value is reported in preference to the
    // repetition.
    if (repeated[i]) return json::duplicate_field(row.field_array[i].key, first[i]->key_end);
  }
  // Runs once all present fields have been read, so a wrong type is reported before a missing
  // field.
  for (std::size_t i = 0; i < row.field_count; ++i) {
    const FieldDef& f = row.field_array[i];
    if (first[i] == nullptr && f.presence == Presence::required) {
      return json::missing_field(f.key, object.source_end());
    }
  }
  // Absent optional fields are not assigned and stay as the Operation was constructed.
  for (std::size_t i = 0; i < row.field_count; ++i) {
    const FieldDef& f = row.field_array[i];
    if (first[i] == nullptr && f.presence == Presence::defaulted) out.at(i) = fallback_value(f);
  }
  return std::nullopt;
}

std::string elements_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " element" : " elements"); }

// The array form of a member-tagged family: the fields by position after the name.
std::optional<Error> read_positional_fields(const OpRow& row, std::span<const Value> elements, Operation& out,
                                            std::uint32_t end_offset) {
  // The tag is not among the elements, so n counts field values alone.
  const std::size_t n = elements.size();
  for (std::size_t i = 0; i < row.field_count; ++i) {
    const FieldDef& f = row.field_array[i];
    if (i < n) {
      if (auto e = read_field(f, elements[i], out.at(i))) return e;
    } else if (f.presence == Presence::defaulted) {
      out.at(i) = fallback_value(f);
    } else if (!f.may_trail) {
      // A short array is accepted only if the fields left over are defaulted or may trail. Two
      // elements for three required fields that may not trail give invalid length 2.
      return json::invalid_length(n, "struct variant with " + elements_text(row.field_count), end_offset);
    }
  }
  // Checked last, so with four elements for three fields a bad value among the first three is
  // reported before the excess.
  if (n > row.field_count) {
    return json::invalid_length(n, elements_text(row.field_count) + " in sequence", end_offset);
  }
  return std::nullopt;
}

json::Result<Operation> read_external(const TableRef& table, const Value& op) {
  auto ext = json::read_external(op, table.names);
  if (!ext) return std::unexpected(std::move(ext.error()));
  const OpRow& row = table.ops[ext->index];
  Operation out(row, ext->index);
  // Only external_units tables let a row without fields come as a unit. Under the other external
  // tagging such a row still needs an object, whose members are then ignored.
  if (table.tagging == Tagging::external_units && row.field_count == 0) {
    if (auto unit = json::unit_content(*ext); !unit) return std::unexpected(std::move(unit.error()));
    return out;
  }
  // A null content pointer means the name came with nothing attached, and it must be caught before
  // the next line dereferences it.
  if (ext->content == nullptr) return std::unexpected(json::invalid_type_desc("unit variant", "struct variant"));
  if (!ext->content->is_object()) return std::unexpected(json::invalid_type(*ext->content, "struct variant"));
  if (auto e = read_object_fields(row, *ext->content, out)) return std::unexpected(std::move(*e));
  return out;
}

json::Result<std::size_t> tag_index(const TableRef& table, const Value& tag) {
  if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
  // Names must match exactly, case included; otherwise the error receives the table's names.
  if (auto index = find_operation(table, tag.as_string())) return *index;
  return std::unexpected(json::unknown_variant(tag.as_string(), table.names, tag.source_end()));
}

// {"name": {fields}} without the tag, for a row that takes that form; none for any other object.
std::optional<json::Result<Operation>> read_named_member(const TableRef& table, const Value& op) {
  // The caller has already established that op is an object.
  const json::Object& members = op.as_object();
  if (members.size() != 1) return std::nullopt;
  const json::Member& only = members.front();
  const auto index = find_operation(table, only.key);
  // An empty result leaves the caller to report the missing tag. Past this point the row is
  // settled, so any error is about its content.
  if (!index || !table.ops[*index].named_member) return std::nullopt;
  if (!only.value.is_object()) return std::unexpected(json::invalid_type(only.value, "struct variant"));
  Operation out(table.ops[*index], *index);
  if (auto e = read_object_fields(table.ops[*index], only.value, out)) return std::unexpected(std::move(*e));
  return out;
}

json::Result<Operation> read_member_tagged(const TableRef& table, const Value& op) {
  if (op.is_object()) {
    const json::Member* tag = nullptr;
    for (const json::Member& m : op.as_object()) {
      if (m.key != table.tag_key) continue;
      // The scan goes on after the first tag in order to find a second one, and that is reported
      // before the tag's value is looked at.
      if (tag != nullptr) return std::unexpected(json::duplicate_field(table.tag_key, m.key_end));
      tag = &m;
    }
    if (tag == nullptr) {
      if (auto named = read_named_member(table, op)) return std::move(*named);
      return std::unexpected(json::missing_field(table.tag_key, op.source_end()));
    }
    auto index = tag_index(table, tag->value);
    if (!index) return std::unexpected(std::move(index.error()));
    Operation out(table.ops[*index], *index);
    // The fields stand beside the tag in the same object, so op itself is passed and the tag's key
    // is skipped.
    if (auto e = read_object_fields(table.ops[*index], op, out, table.tag_key)) return std::unexpected(std::move(*e));
    return out;
  }
  if (op.is_array()) {
    const json::Array& elements = op.as_array();
    // This test also guards the lines below: front() needs an element, and size() - 1 would wrap
    // round on an empty array.
    if (elements.empty()) return std::unexpected(json::missing_field(table.tag_key, op.source_end()));
    auto index = tag_index(table, elements.front());
    if (!index) return std::unexpected(std::move(index.error()));
    Operation out(table.ops[*index], *index);
    // Steps over the tag: an array of a name, 1 and 2 leaves two elements, with 1 going to the
    // row's first field.
    const std::span<const Value> fields(elements.data() + 1, elements.size() - 1);
    if (auto e = read_positional_fields(table.ops[*index], fields, out, op.source_end())) {
      return std::unexpected(std::move(*e));
    }
    return out;
  }
  return std::unexpected(json::invalid_type(op, "internally tagged enum"));
}

}  // namespace

const FieldValue& Operation::field(std::string_view key) const {
  const std::size_t i = row_->field_index(key);
  // An index equal to field_count means the row has no such field. The key comes from the program,
  // not the input, so this faults and must not reach values_.
  if (i == row_->field_count) {
    core::fault("operation " + std::string(row_->name) + " has no field " + std::string(key));
  }
  return values_[i];
}

void Operation::wrong_type(std::string_view key) const {
  core::fault("field " + std::string(key) + " of " + std::string(row_->name) + " read as another type");
}

void Operation::not_given(std::string_view key) const {
  core::fault("field " + std::string(key) + " of " + std::string(row_->name) + " was not given");
}

// A linear search that returns the first match. Names and ops run in parallel, so the index serves
// both.
std::optional<std::size_t> find_operation(const TableRef& table, std::string_view name) noexcept {
  for (std::size_t i = 0; i < table.names.size(); ++i) {
    if (table.names[i] == name) return i;
  }
  return std::nullopt;
}

json::Result<Operation> read_operation(const TableRef& table, const Value& op) {
  // External and external_units tables share one reader, which tells them apart itself.
  if (table.tagging == Tagging::member) return read_member_tagged(table, op);
  return read_external(table, op);
}

json::Result<std::vector<std::int64_t>> read_id_list(const Value& value) {
  auto array = json::expect_array(value);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<std::int64_t> ids;
  ids.reserve(std::min((*array)->size(), kMaxReservedIds));
  // The first element that is not a 64-bit signed integer fails the whole list. Zero, negative and
  // repeated ids are kept in their order.
  for (const Value& element : **array) {
    auto id = json::read_signed(element, std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max(), "i64");
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace veltrom::ops
