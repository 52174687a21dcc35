// Hexadecimal digits: which characters are digits and their values, and bytes written as digits.

#include "text/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace veltrom::text {
namespace {

TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    auto at = digits.find(c);
    if (at == std::string::npos && c >= 'A' && c <= 'F') at = digits.find(static_cast<char>(c - 'A' + 'a'));
    const int expected = at == std::string::npos ? -1 : static_cast<int>(at);
    EXPECT_EQ(hex_digit_value(c), expected) << i;
    EXPECT_EQ(is_hex_digit(c), expected >= 0) << i;
  }
}

TEST(Hex, WritesTwoLowerCaseDigitsPerByteHighHalfFirst) {
  EXPECT_EQ(hex_lower({}), "");
  const auto bytes = std::to_array<std::uint8_t>({0x00, 0x0f, 0xa0, 0xff, 0x5c});
  EXPECT_EQ(hex_lower(bytes), "000fa0ff5c");
}

}  // namespace
}  // namespace veltrom::text
