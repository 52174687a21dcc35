#include "commands/media_cmds.hpp"

#include <cstdint>
#include <functional>
#include <utility>

#include "commands/upload_request.hpp"
#include "dispatch/state.hpp"
#include "json/write.hpp"
#include "ops/checks.hpp"
#include "ops/rows.hpp"
#include "ops/runner.hpp"
#include "session/http/api_path.hpp"
#include "session/http/download.hpp"
#include "session/http/upload.hpp"
#include "session/session_manager.hpp"
#include "text/base64.hpp"

namespace veltrom::commands {

namespace {

using namespace ops::rows;
using session::http::ApiResponse;
using session::http::Download;

// The frames of the two commands: the session generation is never compared (a transfer that ran
// while the session changed delivers its result), and a refused token leads to one forced refresh
// and one more transfer while the session stands. The download reports a refused token as its
// failure, with the status on the error; the name is judged before the token.
constexpr ops::FramePolicy kFetchFrame{
    .checks_before_token = true, .resend_after_failure_401 = true, .compares_generation = false};
constexpr ops::FramePolicy kUploadFrame{.compares_generation = false};

// One download with the token; the file is kept in `file` and the runner sees its status.
rt::Task<Checked<ApiResponse>> download_into(std::string name, std::string token, Download* file) {
  auto download = session::http::http_download(std::move(name), std::move(token));
  auto fetched = co_await std::move(download);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  *file = std::move(*fetched);
  co_return ApiResponse{.status = 200};
}

rt::Task<session::http::UploadResult> upload_attachment(std::string path, std::string part_name, std::string file_name,
                                                        std::string mime, session::http::SharedBytes bytes,
                                                        std::string token) {
  return session::http::http_upload_multipart(std::move(path), std::move(part_name), std::move(file_name),
                                              std::move(mime), std::move(bytes), std::move(token),
                                              session::http::kMaxUploadBytes);
}

// {"contentType": ..., "dataB64": ..., "size": ...} in this order; the base64 text is written
// straight into the answer (its characters need no escaping).
std::string attachment_json(const Download& d) {
  std::string out;
  out.reserve(d.content_type.size() + (d.bytes.size() + 2) / 3 * 4 + 64);
  json::Writer w(out);
  w.begin_object().key("contentType").value(d.content_type).key("dataB64");
  out.push_back('"');
  text::base64_append(out, d.bytes);
  out.push_back('"');
  out += ",\"size\":";
  out += std::to_string(d.bytes.size());
  out.push_back('}');
  return out;
}

}  // namespace

json::Result<MediaUploadArgs> read_media_upload_args(const json::Value& v) {
  MediaUploadArgs a;
  json::Record r(v, "struct MediaUploadArgs");
  r.field("filename", a.filename).field("mime", a.mime).field("dataB64", a.data_b64);
  return r.finish(std::move(a));
}

rt::Task<dispatch::CommandResult> media_fetch_attachment(dispatch::Invocation& call) {
  const std::string filename = call.args.string("filename");
  session::SessionManager& sessions = *call.state.sessions;
  Download file;
  auto run =
      ops::run_operation(sessions, kFetchFrame, [&filename, &file](const ops::Frame&) -> Checked<ops::OpRequest> {
        auto checked = session::http::check_attachment_name(filename);
        if (!checked) return std::unexpected(std::move(checked.error()));
        ops::OpRequest request{.method = ops::Method::Get, .path = "/files/attachments/" + std::string(*checked)};
        request.exchange = [name = std::string(*checked), &file](const std::string& token) {
          return download_into(name, token, &file);
        };
        return request;
      });
  auto fetched = co_await std::move(run);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (file.bytes.size() > kMaxAttachmentBytes) co_return std::unexpected(ops::invalid("attachment too large"));
  co_return dispatch::JsonText::raw(attachment_json(file));
}

rt::Task<dispatch::CommandResult> media_upload_attachment(dispatch::Invocation& call) {
  MediaUploadArgs args = call.args.read("args", read_media_upload_args);
  call.args.release("args");  // the page's copy of the base64 text
  session::SessionManager& sessions = *call.state.sessions;
  // The data is judged after the token; its length is bounded before it is decoded. The decoded
  // bytes are held once for both sends, and the base64 text is let go as soon as it is decoded.
  auto run = ops::run_operation(sessions, kUploadFrame, [&args](const ops::Frame&) -> Checked<ops::OpRequest> {
    auto bytes = ops::decode_file_base64(args.data_b64);
    std::string().swap(args.data_b64);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return upload_request("/uploads/attachment", "file", args.filename, args.mime, std::move(*bytes),
                          &upload_attachment);
  });
  auto sent = co_await std::move(run);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (sent->status >= 400) co_return std::unexpected(ops::invalid(upload_status_text(*sent)));
  co_return session::http::to_json(std::move(*sent));
}

void register_media_commands(dispatch::CommandTable& table) {
  table.add_async("media_fetch_attachment", "filename", media_fetch_attachment);
  table.add_async("media_upload_attachment", "args", media_upload_attachment);
}

}  // namespace veltrom::commands
