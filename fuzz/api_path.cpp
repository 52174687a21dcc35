// The allowlist every outgoing REST request passes, with the paths the page hands over as they
// are (the pass-through families) and the ones built from operation tables. A path it lets
// through stays under the API: it starts with "/", holds no control byte, white space, "#",
// backslash, "://" or "..", and no percent escape before its query.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "session/http/api_path.hpp"
#include "text/unicode.hpp"

namespace http = veltrom::session::http;
using veltrom::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  (void)http::check_server_subpath(text);
  (void)http::is_channel_id_segment(text);
  auto path = http::check_api_path(text);
  if (!path) {
    check(!path.error().text().empty(), "a refused path without a text");
    return 0;
  }
  check(path->data() >= text.data() && path->data() + path->size() <= text.data() + text.size(),
        "an accepted path that is not a part of the text given");
  check(path->starts_with('/'), "an accepted path that does not start with /");
  for (char c : *path) {
    const auto byte = static_cast<unsigned char>(c);
    check(byte > 0x20 && byte != 0x7f && c != '#' && c != '\\', "an accepted path with a space, control, # or \\");
  }
  check(path->find("..") == std::string_view::npos && path->find("://") == std::string_view::npos,
        "an accepted path with .. or ://");
  check(path->substr(0, path->find('?')).find('%') == std::string_view::npos, "an accepted path with an escape");
  return 0;
}
