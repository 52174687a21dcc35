#pragma once

// Standard base64 (the "+" and "/" alphabet) in its one strict form: whole groups of four
// characters, the last padded with "=" exactly as needed, "=" only at the end, zero bits where
// the last character carries no data, and nothing else (no white space, no line breaks, no
// URL-safe characters).
//
//   auto size = text::base64_decoded_size(text);   // checks the whole text, allocates nothing
//   if (!size) ...refuse...;  if (*size > limit) ...refuse...;
//   std::string bytes = text::base64_decode(text, *size);
//   std::string again = text::base64_encode(bytes);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace veltrom::text {

// The number of bytes the text decodes to, or none when it is not strict standard base64. The
// empty text decodes to no bytes.
std::optional<std::size_t> base64_decoded_size(std::string_view text) noexcept;

// The bytes of a text that base64_decoded_size accepted; `size` is what it answered.
std::string base64_decode(std::string_view text, std::size_t size);

// The strict form of the bytes: 4 * ceil(n / 3) characters, "=" padded, no line breaks.
std::string base64_encode(std::string_view bytes);
// The same, appended to `out`.
void base64_append(std::string& out, std::string_view bytes);

}  // namespace veltrom::text
