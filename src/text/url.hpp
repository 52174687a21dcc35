#pragma once

// The parts of the WHATWG URL parser the program needs: parsing an absolute URL (no base) into
// its scheme and, for the special schemes, its host, path and query; domains go through UTS #46
// processing (libidn2) to their lower-case ASCII form. Serialising, bases, and the fine detail
// of non-special and file URLs are left out. Encoding and decoding of URL parts:
// percent_encoding.hpp.

#include <optional>
#include <string>
#include <string_view>

namespace veltrom::text {

struct WebUrl {
  std::string scheme;  // lower-cased, without ":"
  // The host's text form: ASCII domain, dotted IPv4, or "[v6]" as written (lower-cased); none for
  // URLs without an authority.
  std::optional<std::string> host;
  std::string path;                  // special schemes: the path, dot segments resolved
  std::optional<std::string> query;  // text after "?" and before "#", as written
};

// None when the text is no valid absolute URL.
std::optional<WebUrl> parse_web_url(std::string_view input);

// The value of the first member of a query ("a=1&b=2") whose form-decoded name is `key`, form
// decoded; an empty text when there is none.
std::string query_value(std::string_view query, std::string_view key);

}  // namespace veltrom::text
