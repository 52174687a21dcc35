#pragma once

// Hexadecimal digits: the value of one digit, and bytes written as two digits each.

#include <cstdint>
#include <span>
#include <string>

namespace veltrom::text {

// The value of a hexadecimal digit of either case; -1 when `c` is none.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) noexcept { return hex_digit_value(c) >= 0; }

// Two lower-case hexadecimal digits per byte, high half first.
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace veltrom::text
