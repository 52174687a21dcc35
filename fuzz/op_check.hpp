#pragma once

// Shared by the targets of the operation families: one `op` value read through the family's
// table, and the request built from it when the table describes one. A read operation names a
// row of its table and holds every required field; a built request's path keeps the shape of its
// template, whatever text the page gave (a value cannot add a path segment, a query parameter or
// a fragment, nor be a "." or ".." segment).

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "ops/op_reader.hpp"
#include "ops/request.hpp"

namespace veltrom::fuzz {

// What a template allows of the characters that shape a path: at least those of its literal
// text, at most those plus the ones a placeholder may bring. A placeholder written with its
// separator ("{&beforeId}") becomes "&beforeId=<value>" or nothing.
struct ShapeBounds {
  std::size_t low = 0, high = 0;
};

inline ShapeBounds shape_bounds(std::string_view path_template, char c) {
  ShapeBounds b;
  for (std::size_t i = 0; i < path_template.size(); ++i) {
    if (path_template[i] != '{') {
      if (path_template[i] == c) ++b.low;
      continue;
    }
    const std::size_t close = path_template.find('}', i);
    const std::string_view name = path_template.substr(i + 1, close - i - 1);
    b.high += static_cast<std::size_t>(std::count(name.begin(), name.end(), c));
    if (c == '=' && (name.starts_with('&') || name.starts_with('?'))) ++b.high;
    i = close;
  }
  b.high += b.low;
  return b;
}

inline void check_path_shape(std::string_view path, std::string_view path_template) {
  check(path.starts_with('/'), "a request path that does not start with /");
  for (char c : path) check(c > 0x20 && c < 0x7f, "a request path with a space, a control or a non-ASCII byte");
  for (char c : std::string_view("/?#&=")) {
    const auto n = static_cast<std::size_t>(std::count(path.begin(), path.end(), c));
    const ShapeBounds b = shape_bounds(path_template, c);
    check(n >= b.low && n <= b.high, "a value changed the shape of a request path");
  }
  std::string_view segments = path.substr(0, path.find('?'));
  while (!segments.empty()) {
    segments.remove_prefix(1);
    const std::string_view segment = segments.substr(0, segments.find('/'));
    check(segment != "." && segment != "..", "a dot segment in a request path");
    segments.remove_prefix(segment.size());
  }
}

inline void fuzz_operation(const ops::TableRef& table, std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return;
  auto op = ops::read_operation(table, *parsed);
  if (!op) return;
  const ops::OpRow& row = op->row();
  check(op->index() < table.ops.size() && &table.ops[op->index()] == &row, "an operation outside its table");
  check(ops::find_operation(table, op->name()) == op->index(), "an operation found under another name");
  const auto fields = row.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == ops::Presence::required) {
      check(!std::holds_alternative<std::monostate>(op->at(i)), "a required field was not given");
    }
  }
  if (row.path.empty() && row.builder == nullptr) return;  // the family builds it elsewhere
  auto request = ops::build_request(*op, ops::Frame{.own_id = 42});
  if (!request) {
    check(!request.error().text().empty(), "a refused request without a text");
    return;
  }
  if (row.builder == nullptr) check_path_shape(request->path, row.path);
}

}  // namespace veltrom::fuzz
