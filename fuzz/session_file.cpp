// session_public.json as found on disk: read or refused with a text, and a file the reader
// accepts, written again, reads as the same user and session.

#include <cstdint>

#include "fuzz_check.hpp"
#include "session/store.hpp"

namespace session = veltrom::session;
using veltrom::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = session::parse_public_session_file(veltrom::fuzz::as_text(data, size));
  if (!file) {
    check(!file.error().empty(), "a refusal without a text");
    return 0;
  }
  std::string written = session::public_session_file_text(file->user, file->session_id);
  auto again = session::parse_public_session_file(written);
  check(again.has_value(), "a written session file is refused");
  check(again->user == file->user && again->session_id == file->session_id, "a written session file reads differently");
  check(again->remember_me, "a written session file forgets the user");
  check(session::public_session_file_text(again->user, again->session_id) == written,
        "a session file's text is not stable");
  return 0;
}
