// The URL parser and the form and percent codings that read what the browser and the page send.
// Percent and form encoding read back to the same text; a parsed URL's parts hold no character
// the parser should have taken out or encoded.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "text/percent_encoding.hpp"
#include "text/url.hpp"

namespace text = veltrom::text;
namespace json = veltrom::json;
using veltrom::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = veltrom::fuzz::as_text(data, size);

  // Every byte survives each encoding, and what an encoding writes is in its alphabet.
  const std::string encoded = text::percent_encode(input);
  check(text::percent_decode(encoded) == input, "percent encoding does not read back");
  for (char c : encoded) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~' || c == '%';
    check(unreserved, "percent encoding kept a reserved byte");
  }
  const std::string ascii = text::percent_encode_non_ascii(input);
  for (char c : ascii) check(static_cast<unsigned char>(c) < 0x80, "a byte over 0x7f left unencoded");

  bool utf8 = json::is_valid_utf8(input);
  if (utf8) {
    check(text::form_decode(text::form_encode(input)) == input, "form encoding does not read back");
  }
  std::string decoded = text::form_decode(input);
  check(json::is_valid_utf8(decoded), "form decoding gave text that is not UTF-8");
  (void)text::query_value(input, "state");

  if (auto url = text::parse_web_url(input)) {
    check(!url->scheme.empty(), "a URL without a scheme");
    for (char c : url->scheme)
      check(c >= 0x21 && c < 0x7f && !(c >= 'A' && c <= 'Z'), "a scheme with an odd character");
    if (url->host) {
      for (char c : *url->host)
        check(c != ' ' && c != '/' && c != '\\' && c != '?' && c != '#', "a host with a delimiter");
    }
    if (url->query) (void)text::query_value(*url->query, "code");
  }
  return 0;
}
