#pragma once

// Base64 in two strict forms:
//   - standard (the "+" and "/" alphabet): whole groups of four characters, the last padded with
//     "=" exactly as needed, "=" only at the end;
//   - URL-safe without padding (the "-" and "_" alphabet): no "=" at all, the last group of two
//     or three characters when the bytes do not fill it (JSON Web Tokens are written so).
// Both want zero bits where the last character carries no data, and nothing else (no white
// space, no line breaks, no character of the other alphabet).
//
//   auto size = text::base64_decoded_size(text);   // checks the whole text, allocates nothing
//   if (!size) ...refuse...;  if (*size > limit) ...refuse...;
//   std::string bytes = text::base64_decode(text, *size);
//   std::string again = text::base64_encode(bytes);

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veltrom::text {

enum class Base64 : std::uint8_t { standard, url_unpadded };

// The number of bytes the text decodes to, or none when it is not strict base64 of that form.
// The empty text decodes to no bytes.
std::optional<std::size_t> base64_decoded_size(std::string_view text, Base64 form = Base64::standard) noexcept;

// The bytes of a text that base64_decoded_size accepted; `size` is what it answered.
std::string base64_decode(std::string_view text, std::size_t size, Base64 form = Base64::standard);

// The strict form of the bytes (standard: 4 * ceil(n / 3) characters, "=" padded), no line breaks.
std::string base64_encode(std::string_view bytes, Base64 form = Base64::standard);
// The same, appended to `out`.
void base64_append(std::string& out, std::string_view bytes, Base64 form = Base64::standard);

}  // namespace veltrom::text
