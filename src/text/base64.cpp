#include "text/base64.hpp"

#include <array>
#include <cstdint>

#include "core/fault.hpp"

namespace veltrom::text {

namespace {

constexpr std::uint8_t kNone = 0xff;
constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::uint8_t, 256> make_values(std::string_view alphabet) {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kNone;
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = i;
  return values;
}

constexpr std::array<std::uint8_t, 256> kStandardValues = make_values(kStandard);
constexpr std::array<std::uint8_t, 256> kUrlValues = make_values(kUrl);

const std::array<std::uint8_t, 256>& values_of(Base64 form) noexcept {
  return form == Base64::standard ? kStandardValues : kUrlValues;
}

}  // namespace

std::optional<std::size_t> base64_decoded_size(std::string_view text, Base64 form) noexcept {
  const auto& values = values_of(form);
  auto value_of = [&values](char c) { return values[static_cast<unsigned char>(c)]; };
  std::size_t n = text.size();
  std::size_t missing = 0;  // characters the last group lacks (written as "=" or left off)
  if (form == Base64::standard) {
    if (n % 4 != 0) return std::nullopt;
    if (n == 0) return 0;
    if (text[n - 1] == '=') missing = text[n - 2] == '=' ? 2 : 1;
    n -= missing;
  } else {
    if (n % 4 == 1) return std::nullopt;
    missing = (4 - n % 4) % 4;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (value_of(text[i]) == kNone) return std::nullopt;
  }
  // The bits of the last data character that fall outside the decoded bytes must be zero.
  if (missing == 1 && (value_of(text[n - 1]) & 0x03) != 0) return std::nullopt;
  if (missing == 2 && (value_of(text[n - 1]) & 0x0f) != 0) return std::nullopt;
  return (n + missing) / 4 * 3 - missing;
}

std::string base64_decode(std::string_view text, std::size_t size, Base64 form) {
  const auto& values = values_of(form);
  std::string out;
  out.resize(size);
  std::size_t at = 0;
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    if (c == '=') break;
    bits = (bits << 6) | values[static_cast<unsigned char>(c)];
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

std::string base64_encode(std::string_view bytes, Base64 form) {
  std::string out;
  base64_append(out, bytes, form);
  return out;
}

void base64_append(std::string& out, std::string_view bytes, Base64 form) {
  const std::string_view alphabet = form == Base64::standard ? kStandard : kUrl;
  const bool pad = form == Base64::standard;
  const std::size_t rest = bytes.size() % 3;
  const std::size_t start = out.size();
  out.resize(start + bytes.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
  auto byte = [&bytes](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  std::size_t in = 0;
  char* at = out.data() + start;
  for (; in + 3 <= bytes.size(); in += 3) {
    const std::uint32_t group = byte(in) << 16 | byte(in + 1) << 8 | byte(in + 2);
    *at++ = alphabet[group >> 18 & 0x3f];
    *at++ = alphabet[group >> 12 & 0x3f];
    *at++ = alphabet[group >> 6 & 0x3f];
    *at++ = alphabet[group & 0x3f];
  }
  if (rest > 0) {
    const std::uint32_t group = byte(in) << 16 | (rest == 2 ? byte(in + 1) << 8 : 0);
    *at++ = alphabet[group >> 18 & 0x3f];
    *at++ = alphabet[group >> 12 & 0x3f];
    if (rest == 2) {
      *at++ = alphabet[group >> 6 & 0x3f];
    } else if (pad) {
      *at++ = '=';
    }
    if (pad) *at++ = '=';
  }
}

}  // namespace veltrom::text
