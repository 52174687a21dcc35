#pragma once

// The parts of the WHATWG URL parser the sign-in code needs: parsing an absolute URL (no base)
// into its scheme and, for the special schemes, its host, path and query; domains go through
// UTS #46 processing (libidn2) to their lower-case ASCII form. Serialising, bases, and the
// fine detail of non-special and file URLs are left out.

#include <optional>
#include <string>
#include <string_view>

namespace veltrom::commands {

struct WebUrl {
  std::string scheme;               // lower-cased, without ":"
  // The host's text form: ASCII domain, dotted IPv4, or "[v6]" as written (lower-cased); none for
  // URLs without an authority.
  std::optional<std::string> host;
  std::string path;                 // special schemes: the path, dot segments resolved
  std::optional<std::string> query; // text after "?" and before "#", as written
};

// None when the text is no valid absolute URL.
std::optional<WebUrl> parse_web_url(std::string_view input);

// Form decoding of one name or value: "+" is a space, "%" with two hexadecimal digits is that
// byte, and bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text);

// application/x-www-form-urlencoded encoding of one name or value.
std::string form_encode(std::string_view text);

// The value of the first member of a query ("a=1&b=2") whose decoded name is `key`; an empty
// text when there is none.
std::string query_value(std::string_view query, std::string_view key);

// Well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view text);

}  // namespace veltrom::commands
