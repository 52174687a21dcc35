#pragma once

// The check of a name-like text argument (an address, a user name, a code, a token).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

namespace veltrom::text {

inline constexpr std::size_t kMaxNameCharacters = 256;

enum class NameFault : std::uint8_t {
  empty,              // "name must not be empty"
  too_long,           // "name exceeds 256 characters"
  control_character,  // "name must not contain control characters"
};

// The fault's text, as the callers answer it (it says "name" whatever the argument is).
std::string_view name_fault_text(NameFault fault) noexcept;

// The text trimmed of Unicode White_Space (a view into `text`), when it is not empty, holds at
// most 256 characters and no control character; otherwise the first fault in that order.
std::expected<std::string_view, NameFault> validate_name(std::string_view text);

}  // namespace veltrom::text
