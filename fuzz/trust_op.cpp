// The trust and safety operations (`op` of trust_fetch) through the one operation reader and
// their requests, and the evidence file the uploads carry. A path the page passes through stays
// under its own prefix; an upload goes to its operation's fixed path with its file decoded.

#include <cstdint>
#include <string>

#include "commands/trust_cmds.hpp"
#include "op_check.hpp"
#include "text/base64.hpp"
#include "text/unicode.hpp"

namespace cmd = veltrom::commands;
namespace ops = veltrom::ops;
using veltrom::fuzz::check;

namespace {

void check_upload(const ops::Operation& op) {
  auto upload = cmd::build_trust_upload(op);
  if (!upload) {
    check(!upload.error().text().empty(), "a refused upload without a text");
    return;
  }
  check(upload->path == "/support-tickets" || upload->path == "/reports/evidence-upload" ||
            upload->path == "/uploads/avatar",
        "an upload to another path");
  if (!upload->file) {
    check(op.name() == "submitBugReport", "an evidence or avatar upload without its file");
    return;
  }
  auto file = cmd::read_evidence_file(op.get<veltrom::json::Value>("file"));
  check(file.has_value(), "an upload of a file its reader refuses");
  check(upload->file->part_name == "file" && upload->file->file_name == file->filename &&
            upload->file->mime == file->mime,
        "an upload file part that is not the file given");
  check(veltrom::text::base64_encode(upload->file->bytes) == veltrom::text::trim_white_space(file->data_b64),
        "an upload file whose bytes are not its data");
}

void check_pass_through(const ops::Operation& op) {
  auto request = ops::build_request(op, ops::Frame{.own_id = 42});
  if (!request) return;
  const std::string_view path = request->path;
  check(path.find("..") == std::string_view::npos, "a passed-through path with ..");
  check(op.name() == "e2eeRequest" ? path.starts_with("/e2ee/") : path.starts_with("/users/me/guidelines/"),
        "a passed-through path outside its prefix");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  veltrom::fuzz::fuzz_operation(cmd::trust_ops(), text);
  auto parsed = veltrom::json::parse(text);
  if (!parsed) return 0;
  (void)cmd::read_evidence_file(*parsed);
  auto op = ops::read_operation(cmd::trust_ops(), *parsed);
  if (!op) return 0;
  const std::string_view name = op->name();
  if (name == "submitBugReport" || name == "uploadEvidence" || name == "uploadAvatar") check_upload(*op);
  if (name == "e2eeRequest" || name == "guidelinesRequest") check_pass_through(*op);
  return 0;
}
