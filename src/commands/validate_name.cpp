/*
 * Trims the text first and then tests only what is left, so the first failing check decides the
 * error.
 */
#include "commands/validate_name.hpp"

#include "session/text.hpp"

namespace veltrom::commands {

namespace {

// Unicode scalar values of well-formed UTF-8: every byte that does not continue a sequence.
std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and add nothing: "é" is two bytes and counts as one.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

}  // namespace

std::expected<std::string_view, core::CommandError> validate_name(std::string_view text) {
  std::string_view trimmed = session::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(core::CommandError::invalid_input("name must not be empty"));
  // The limit is in characters, so 256 times "é" passes with its 512 bytes.
  if (count_characters(trimmed) > kMaxNameCharacters) {
    return std::unexpected(core::CommandError::invalid_input("name exceeds 256 characters"));
  }
  if (session::contains_control_character(trimmed)) {
    return std::unexpected(core::CommandError::invalid_input("name must not contain control characters"));
  }
  return trimmed;
}

}  // namespace veltrom::commands
