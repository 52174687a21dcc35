#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/hex.hpp"

namespace veltrom::okey {

// A 32-byte digest: event hashes, chain heads, state digests, keys.
using Hash32 = std::array<std::uint8_t, 32>;

// Two lowercase hexadecimal characters per byte, high half first.
using text::hex_lower;

// 32 bytes from exactly 64 hexadecimal digits (either case); nothing otherwise.
std::optional<Hash32> hash_from_hex(std::string_view text);

// The same decoder under the name the referee's callers use.
inline std::optional<Hash32> hex32_decode(std::string_view text) { return hash_from_hex(text); }

}  // namespace veltrom::okey
