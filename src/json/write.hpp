#pragma once

// Writing JSON text.
//
// The canonical compact form: no white space, members in the order given, every number in one
// form (integers as plain digits; floating point as the shortest text that reads back as the same
// double, always with a fraction: 101.0, 0.00001, 12.5, positional from 1e-5 up to but not
// including 1e16, otherwise as 1e+16, 1.5e-7, 2.5e+100; NaN and the infinities as null), strings
// escaped as little as JSON allows (only `"`, `\` and control characters; "/" and non-ASCII are
// copied as they are). Hashes and signatures are computed over this form, so it never changes.
//
// Records write themselves with `Writer`, member by member in their declared order:
//
//   std::string out;
//   json::Writer w(out);
//   w.begin_object().member("t", "move").member("seat", seat).key("action");
//   write_action(w, action);
//   w.end_object();
//
// Besides the JSON kinds, `value` (and so `member`) writes: a record type with a member
// `void serialize(std::string&) const` that appends one complete value (its own writer); an
// enumeration with a `name_of(e)` found beside it, as that name; std::optional (none as null);
// std::vector and std::array, as arrays of their elements. Nested writers take the `Writer&`
// (as write_action above) or are records; nothing else appends to the text of an open writer.
//
// Trees (`Value`) are written with `to_compact` or, for the files of the app data folder, with
// `to_pretty` (two-space indent, no final line feed). `sort_keys` puts every object of a tree
// into ascending byte order of its keys (the form of trees built as maps).

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/value.hpp"

namespace veltrom::json {

void append_f64(std::string& out, double d);
// Always positional (1e16 as 10000000000000000.0): the form reading faults use for floats.
void append_f64_positional(std::string& out, double d);
void append_u64(std::string& out, std::uint64_t v);
void append_i64(std::string& out, std::int64_t v);
// Quoted and escaped.
void append_string(std::string& out, std::string_view s);

void write_compact(const Value& v, std::string& out);
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

// Recursively orders the members of every object by the bytes of their keys (stable, so
// repeated keys keep their relative order).
void sort_keys(Value& v);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& begin_object() {
    sep();
    out_.push_back('{');
    comma_ = false;
    return *this;
  }
  Writer& end_object() {
    out_.push_back('}');
    comma_ = true;
    return *this;
  }
  Writer& begin_array() {
    sep();
    out_.push_back('[');
    comma_ = false;
    return *this;
  }
  Writer& end_array() {
    out_.push_back(']');
    comma_ = true;
    return *this;
  }
  Writer& key(std::string_view k) {
    sep();
    append_string(out_, k);
    out_.push_back(':');
    comma_ = false;
    return *this;
  }

  Writer& null() {
    sep();
    out_ += "null";
    comma_ = true;
    return *this;
  }
  Writer& value(std::nullptr_t) { return null(); }
  Writer& value(bool b) {
    sep();
    out_ += b ? "true" : "false";
    comma_ = true;
    return *this;
  }
  template <std::integral I>
  requires(!std::same_as<I, bool>) Writer& value(I i) {
    sep();
    if constexpr (std::is_signed_v<I>) {
      append_i64(out_, static_cast<std::int64_t>(i));
    } else {
      append_u64(out_, static_cast<std::uint64_t>(i));
    }
    comma_ = true;
    return *this;
  }
  Writer& value(double d) {
    sep();
    append_f64(out_, d);
    comma_ = true;
    return *this;
  }
  Writer& value(std::string_view s) {
    sep();
    append_string(out_, s);
    comma_ = true;
    return *this;
  }
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(const Value& v) {
    sep();
    write_compact(v, out_);
    comma_ = true;
    return *this;
  }
  template <class T>
  Writer& value(const std::optional<T>& o) {
    return o ? value(*o) : null();
  }
  // A record that writes itself.
  template <class T>
  requires requires(const T& record, std::string& text) { record.serialize(text); }
  Writer& value(const T& record) {
    sep();
    record.serialize(out_);
    comma_ = true;
    return *this;
  }
  // An enumeration value as its name.
  template <class E>
  requires std::is_enum_v<E> && requires(E e) {
    { name_of(e) } -> std::convertible_to<std::string_view>;
  }
  Writer& value(E e) { return value(std::string_view(name_of(e))); }
  template <class T>
  Writer& value(const std::vector<T>& items) {
    return sequence(items);
  }
  template <class T, std::size_t N>
  Writer& value(const std::array<T, N>& items) {
    return sequence(items);
  }
  // Text that is already one complete JSON value.
  Writer& raw(std::string_view json_text) {
    sep();
    out_ += json_text;
    comma_ = true;
    return *this;
  }

  template <class T>
  Writer& member(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  std::string& out() { return out_; }

 private:
  template <class Items>
  Writer& sequence(const Items& items) {
    begin_array();
    for (const auto& item : items) value(item);
    return end_array();
  }

  void sep() {
    if (comma_) out_.push_back(',');
  }

  std::string& out_;
  bool comma_ = false;
};

}  // namespace veltrom::json
