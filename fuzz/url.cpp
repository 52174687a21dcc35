// The URL parser and the form and percent codings that read what the browser and the page send.
// Form encoding reads back to the same text; a parsed URL's parts hold no character the parser
// should have taken out or encoded.

#include <cstdint>
#include <string>

#include "commands/web_url.hpp"
#include "fuzz_check.hpp"

namespace cmd = veltrom::commands;
using veltrom::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);

  bool utf8 = cmd::is_valid_utf8(text);
  check(utf8 == veltrom::json::is_valid_utf8(text), "the two UTF-8 checks disagree");
  if (utf8) {
    check(cmd::form_decode(cmd::form_encode(text)) == text, "form encoding does not read back");
  }
  std::string decoded = cmd::form_decode(text);
  check(cmd::is_valid_utf8(decoded), "form decoding gave text that is not UTF-8");
  (void)cmd::query_value(text, "state");

  if (auto url = cmd::parse_web_url(text)) {
    check(!url->scheme.empty(), "a URL without a scheme");
    for (char c : url->scheme) check(c >= 0x21 && c < 0x7f && !(c >= 'A' && c <= 'Z'), "a scheme with an odd character");
    if (url->host) {
      for (char c : *url->host) check(c != ' ' && c != '/' && c != '\\' && c != '?' && c != '#', "a host with a delimiter");
    }
    if (url->query) (void)cmd::query_value(*url->query, "code");
  }
  return 0;
}
