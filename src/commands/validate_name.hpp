#pragma once

// The check of one text argument of the sign-in commands.

#include <expected>
#include <string_view>

#include "core/command_error.hpp"

namespace veltrom::commands {

inline constexpr std::size_t kMaxNameCharacters = 256;

// The text trimmed of Unicode white space (a view into `text`), when it is not empty, holds at
// most 256 characters and no control character; otherwise InvalidInput "name must not be
// empty", "name exceeds 256 characters" or "name must not contain control characters" (in this
// order of checks). The texts say "name" whatever the argument is.
std::expected<std::string_view, core::CommandError> validate_name(std::string_view text);

}  // namespace veltrom::commands
