#pragma once

// Percent-encoding, one function per rule. Every encoder writes "%" and two upper-case
// hexadecimal digits for a byte it does not keep; they differ in the bytes they keep:
//
//   rule                  keeps                               a space   used for
//   percent_encode        A-Z a-z 0-9 - . _ ~ (RFC 3986        %20       query values, the user
//                         unreserved)                                    and password of a URL
//   percent_encode_non_ascii  every byte below 0x80            kept      a URL written by hand,
//                                                                        made ASCII for sending
//   form_encode           A-Z a-z 0-9 * - . _ (application/    +         form names and values
//                         x-www-form-urlencoded)
//   query_encode          A-Z a-z 0-9 - _ ~                   %20       a page's text in an API
//                                                                        query
//   form_query_encode     A-Z a-z 0-9 * - _                   +         the same, form-encoded
//
// The two query rules write "." as %2E (the same URI, RFC 3986 section 2.3): a page's text then
// never puts ".." into an API path, which the path check refuses anywhere.
//
// Decoding takes "%" with two hexadecimal digits of either case as that byte and leaves any
// other "%" as it is; the strict decoder refuses the whole text instead.

#include <optional>
#include <string>
#include <string_view>

namespace veltrom::text {

std::string percent_encode(std::string_view text);
std::string percent_encode_non_ascii(std::string_view text);
std::string form_encode(std::string_view text);
std::string query_encode(std::string_view text);
std::string form_query_encode(std::string_view text);

// The bytes the text stands for (not necessarily UTF-8).
std::string percent_decode(std::string_view text);
// One form name or value: "+" is a space, then as percent_decode; bytes that are not UTF-8
// become U+FFFD.
std::string form_decode(std::string_view text);
// The bytes the text stands for; none when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace veltrom::text
