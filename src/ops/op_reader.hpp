#pragma once

// The one reader of every family's `op` argument, driven by the family's table. It checks form
// only: the operation's name, the JSON kind and integer range of each field, and the presence of
// the required ones; value checks belong to the operation's request.
//
// Texts (json/read.hpp renders the values):
//   "invalid type: integer `5`, expected string or map"   op neither string nor object
//   "invalid value: map, expected map with a single key"  object without exactly one member
//   "unknown variant `x`, expected one of `a`, `b`, ..."   every name in table order
//   "invalid type: unit variant, expected struct variant" a bare name of an operation with
//                                                        a field object
//   "invalid type: null, expected struct variant"         field object not an object
//   "invalid type: boolean `true`, expected i64"          a value of the wrong kind
//   "invalid value: integer `-1`, expected u32"           an integer outside the kind's range
//   "missing field `serverId`"                           a required field absent
// The members of a field object are read in ascending byte order of their keys, so when several
// values are wrong the key that sorts first is named; any wrong value wins over a missing field,
// which is looked for in declaration order. Keys that name no field are skipped unexamined.
// Names and keys are matched in place (length, then bytes): reading allocates only the values
// it keeps.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/read.hpp"
#include "ops/op_table.hpp"

namespace veltrom::ops {

// One field's value: not given, or the value of its kind.
using FieldValue = std::variant<std::monostate, std::int64_t, std::uint32_t, std::int32_t, double, bool, std::string,
                                json::Value, std::vector<std::int64_t>, std::vector<std::string>>;

// One operation as read: its row and the values of its fields.
class Operation {
 public:
  Operation(const OpRow& row, std::size_t index) : row_(&row), index_(index) {}

  const OpRow& row() const { return *row_; }
  std::string_view name() const { return row_->name; }
  // The row's position in its table.
  std::size_t index() const { return index_; }

  bool given(std::string_view key) const { return !std::holds_alternative<std::monostate>(field(key)); }

  // The value of the field with that key (a program fault for a key the row does not have).
  const FieldValue& field(std::string_view key) const;

  // The field's value, or nullptr when it was not given. T is the kind's type: std::int64_t,
  // std::uint32_t, std::int32_t, double, bool, std::string, json::Value,
  // std::vector<std::int64_t>, std::vector<std::string>. A key the row does not have, or the wrong
  // type, is a program fault.
  template <class T>
  const T* find(std::string_view key) const {
    const FieldValue& v = field(key);
    if (std::holds_alternative<std::monostate>(v)) return nullptr;
    const T* p = std::get_if<T>(&v);
    if (p == nullptr) wrong_type(key);
    return p;
  }
  // A field that was given (a required one, or one the caller knows to be there).
  template <class T>
  const T& get(std::string_view key) const {
    const T* p = find<T>(key);
    if (p == nullptr) not_given(key);
    return *p;
  }
  // An optional text as a view, or none.
  std::optional<std::string_view> text(std::string_view key) const {
    const std::string* p = find<std::string>(key);
    if (p == nullptr) return std::nullopt;
    return std::string_view(*p);
  }
  template <class T>
  std::optional<T> opt(std::string_view key) const {
    const T* p = find<T>(key);
    if (p == nullptr) return std::nullopt;
    return *p;
  }

  // By position in the row's declaration order.
  const FieldValue& at(std::size_t field) const { return values_[field]; }
  FieldValue& at(std::size_t field) { return values_[field]; }

 private:
  [[noreturn]] void wrong_type(std::string_view key) const;
  [[noreturn]] void not_given(std::string_view key) const;

  const OpRow* row_;
  std::size_t index_;
  std::array<FieldValue, kMaxFields> values_{};
};

// Reads the `op` value of a family through its table.
json::Result<Operation> read_operation(const TableRef& table, const json::Value& op);

// The row with that exact name, or none.
std::optional<std::size_t> find_operation(const TableRef& table, std::string_view name) noexcept;

// A JSON array of i64 ids in array order (room for at most 131072 reserved before reading).
json::Result<std::vector<std::int64_t>> read_id_list(const json::Value& value);

}  // namespace veltrom::ops
