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

// The text of an input that is not UTF-8 where text is required (a file read as text).
inline constexpr std::string_view kInvalidUtf8Stream = "stream did not contain valid UTF-8";

bool is_valid_utf8(std::string_view bytes);

}  // namespace veltrom::json
