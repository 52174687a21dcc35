#include "text/base64.hpp"

#include <array>
#include <cstdint>

#include "core/fault.hpp"

namespace veltrom::text {

namespace {

constexpr std::uint8_t kNone = 0xff;

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kNone;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
  return values;
}

constexpr std::array<std::uint8_t, 256> kValues = make_values();

std::uint8_t value_of(char c) noexcept { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::optional<std::size_t> base64_decoded_size(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n % 4 != 0) return std::nullopt;
  if (n == 0) return 0;
  std::size_t pad = 0;
  if (text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  for (std::size_t i = 0; i < n - pad; ++i) {
    if (value_of(text[i]) == kNone) return std::nullopt;
  }
  // The bits of the last data character that fall outside the decoded bytes must be zero.
  if (pad == 1 && (value_of(text[n - 2]) & 0x03) != 0) return std::nullopt;
  if (pad == 2 && (value_of(text[n - 3]) & 0x0f) != 0) return std::nullopt;
  return n / 4 * 3 - pad;
}

std::string base64_decode(std::string_view text, std::size_t size) {
  std::string out;
  out.resize(size);
  std::size_t at = 0;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | value_of(c);
    held += 6;
    if (held >= 8) {
      held -= 8;
      if (at == size) core::fault("base64 text longer than its size");
      out[at++] = static_cast<char>((bits >> held) & 0xff);
    }
  }
  if (at != size) core::fault("base64 text shorter than its size");
  return out;
}

}  // namespace veltrom::text
