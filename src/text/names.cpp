#include "text/names.hpp"

#include "text/unicode.hpp"

namespace veltrom::text {

std::string_view name_fault_text(NameFault fault) noexcept {
  switch (fault) {
    case NameFault::empty:
      return "name must not be empty";
    case NameFault::too_long:
      return "name exceeds 256 characters";
    case NameFault::control_character:
      return "name must not contain control characters";
  }
  return "name must not be empty";
}

std::expected<std::string_view, NameFault> validate_name(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(NameFault::empty);
  if (count_chars(trimmed) > kMaxNameCharacters) return std::unexpected(NameFault::too_long);
  if (contains_control_character(trimmed)) return std::unexpected(NameFault::control_character);
  return trimmed;
}

}  // namespace veltrom::text
