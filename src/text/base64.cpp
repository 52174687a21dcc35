#include "text/base64.hpp"

#include <array>
#include <cstdint>

#include "core/fault.hpp"

namespace veltrom::text {

namespace {

constexpr std::uint8_t kNone = 0xff;
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kNone;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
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

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

void base64_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + (bytes.size() + 2) / 3 * 4);
  auto byte = [&bytes](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t in = 0;
  char* at = out.data() + start;
  for (; in + 3 <= bytes.size(); in += 3) {
    const std::uint32_t group = byte(in) << 16 | byte(in + 1) << 8 | byte(in + 2);
    *at++ = kAlphabet[group >> 18 & 0x3f];
    *at++ = kAlphabet[group >> 12 & 0x3f];
    *at++ = kAlphabet[group >> 6 & 0x3f];
    *at++ = kAlphabet[group & 0x3f];
  }
  if (const std::size_t rest = bytes.size() - in; rest > 0) {
    const std::uint32_t group = byte(in) << 16 | (rest == 2 ? byte(in + 1) << 8 : 0);
    *at++ = kAlphabet[group >> 18 & 0x3f];
    *at++ = kAlphabet[group >> 12 & 0x3f];
    *at++ = rest == 2 ? kAlphabet[group >> 6 & 0x3f] : '=';
    *at++ = '=';
  }
}

}  // namespace veltrom::text
