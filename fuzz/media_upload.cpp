// The attachment upload's arguments and the checks every file upload applies to what the page
// gives: the file name and type, the base64 data, and the name of an attachment to download.
// A type the upload accepts is one the multipart writer can put on the wire; an accepted file
// name is a single path component without control characters.

#include <cstdint>
#include <string>

#include "commands/media_cmds.hpp"
#include "fuzz_check.hpp"
#include "ops/checks.hpp"
#include "session/http/api_path.hpp"
#include "session/http/upload.hpp"
#include "text/base64.hpp"
#include "text/unicode.hpp"

namespace http = veltrom::session::http;
using veltrom::fuzz::check;

namespace {

void check_file_name(std::string_view name) {
  auto accepted = http::check_upload_filename(name);
  if (!accepted) return;
  check(!accepted->empty() && accepted->size() <= http::kMaxUploadFileNameBytes, "a file name of the wrong size");
  check(accepted->find_first_of("/\\") == std::string::npos, "a file name with a path separator");
  check(accepted->find("..") == std::string::npos, "a file name with ..");
  check(!veltrom::text::contains_control_character(*accepted), "a file name with a control character");
}

void check_mime(std::string_view mime) {
  auto accepted = http::check_upload_mime(mime);
  if (!accepted) return;
  check(http::multipart_content_type(*accepted).has_value(), "an accepted type the multipart writer refuses");
}

void check_data(std::string_view data_b64) {
  auto bytes = veltrom::ops::decode_file_base64(data_b64);
  if (!bytes) return;
  check(veltrom::text::base64_encode(*bytes) == veltrom::text::trim_white_space(data_b64),
        "file data that does not encode back to its text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  check_file_name(text);
  check_mime(text);
  check_data(text);
  (void)http::multipart_content_type(text);
  if (auto name = http::check_attachment_name(text)) {
    check(name->find_first_of("/\\%?#") == std::string_view::npos && name->find("..") == std::string_view::npos,
          "an attachment name that leaves its folder");
  }
  auto parsed = veltrom::json::parse(text);
  if (!parsed) return 0;
  if (auto args = veltrom::commands::read_media_upload_args(*parsed)) {
    check_file_name(args->filename);
    check_mime(args->mime);
    check_data(args->data_b64);
  }
  return 0;
}
