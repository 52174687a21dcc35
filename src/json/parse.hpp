#pragma once

// Reading JSON text into a `Value`.
//
// Strict JSON (RFC 8259): one value, surrounded by optional white space (blank, tab, line feed,
// carriage return). Objects keep their members in document order and keep repeated keys.
// Nesting deeper than 127 arrays/objects is refused. Faults are reported with the reader's
// texts and the position of the fault:
//   "EOF while parsing a value at line 1 column 0"   (empty text)
//   "expected value at line 1 column 1"              (text "x")
//   "trailing characters at line 1 column 3"         (text "1 2")
// Lines count from 1; the column is the number of bytes consumed on the line, so the position
// names the byte at which the fault was seen.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace veltrom::json {

inline constexpr int kMaxDepth = 127;

struct Position {
  std::uint64_t line = 1;
  std::uint64_t column = 0;
};

// Line and column of the byte offset `offset` in `text` (counting the bytes before it).
Position position_of(std::string_view text, std::size_t offset);

struct ParseError {
  std::string message;  // e.g. "expected value"
  Position position;
  std::size_t offset = 0;  // bytes consumed when the fault was seen

  // message + " at line L column C"
  std::string text() const;
};

std::expected<Value, ParseError> parse(std::string_view text);

// Reads `text` as `parse` does (the same rules and faults) and writes the value compactly with
// every object in map form (map.hpp): the bytes to_compact gives after to_map_form, without
// building the tree. Memory: the text written, and the places of the members of the open objects.
std::expected<std::string, ParseError> compact_map_form(std::string_view text);

// Which members `parse_members` keeps.
enum class Keep : std::uint8_t {
  values,   // a member whatever its value
  strings,  // a member whose value is a string; one of another kind is read and dropped
};

// Reads `text` as `parse` does (the same rules and faults) and keeps only the top-level members
// named in `keys`: when the value is an object, the members of those keys as `to_map_form` leaves
// them (of a repeated key the last, also where `keep` drops it; their values in map form), as an
// object in map form; an empty object for any other value. Everything else is read without being
// kept, so the memory is that of the members kept, whatever the size of the rest.
std::expected<Value, ParseError> parse_members(std::string_view text, std::span<const std::string_view> keys,
                                               Keep keep = Keep::values);

// The same members of a value: a prewritten value is read as `parse_members` reads (text it
// refuses gives an empty object), an object of the tree gives copies of its members, and any
// other value an empty object.
Value members_of(const Value& value, std::initializer_list<std::string_view> keys, Keep keep = Keep::values);

// The text of an input that is not UTF-8 where text is required (a file read as text).
inline constexpr std::string_view kInvalidUtf8Stream = "stream did not contain valid UTF-8";

bool is_valid_utf8(std::string_view bytes);

}  // namespace veltrom::json
