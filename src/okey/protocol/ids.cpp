#include "okey/protocol/ids.hpp"

#include "text/hex.hpp"

namespace veltrom::okey {

std::optional<Hash32> hash_from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  Hash32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = text::hex_digit_value(text[2 * i]);
    const int lo = text::hex_digit_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace veltrom::okey
