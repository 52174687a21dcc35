#include "commands/media_cmds.hpp"

#include <cstdint>
#include <functional>
#include <utility>

#include "dispatch/state.hpp"
#include "json/write.hpp"
#include "ops/checks.hpp"
#include "ops/rows.hpp"
#include "ops/runner.hpp"
#include "session/http/api_path.hpp"
#include "session/http/download.hpp"
#include "session/http/upload.hpp"
#include "session/refresh.hpp"
#include "session/session_manager.hpp"
#include "text/base64.hpp"

namespace veltrom::commands {

namespace {

using namespace ops::rows;
using session::http::ApiResponse;
using session::http::Download;

template <class T>
using Transfer = std::function<rt::Task<Checked<T>>(const std::string& token)>;

// One transfer with the token; when `refused` says the service refused the token and the
// session is still the one of `start`, one forced refresh and one more transfer, whose result
// stands. After a session change the first result stands.
template <class T>
rt::Task<Checked<T>> transfer_with_refresh(session::SessionManager& sessions, std::uint64_t start, std::string token,
                                           Transfer<T> transfer, bool (*refused)(const Checked<T>&)) {
  auto first = transfer(token);
  auto result = co_await std::move(first);
  if (!refused(result) || ops::session_generation(sessions) != start) co_return result;
  auto refresh = session::ensure_access_token(sessions, true);
  auto fresh = co_await std::move(refresh);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  if (ops::session_generation(sessions) != start) co_return result;
  auto second = transfer(*fresh);
  result = co_await std::move(second);
  co_return result;
}

// A download failure whose text, as the page would read it, holds "401" (the service's
// "download failed: HTTP 401", or any other failure that quotes it).
bool download_refused(const Checked<Download>& r) { return !r && r.error().text().find("401") != std::string::npos; }

bool upload_refused(const Checked<ApiResponse>& r) { return r && r->status == 401; }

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

// "<message> (<status>)": the body's `message` when it is a text, else "upload failed".
core::CommandError upload_failure(const ApiResponse& r) {
  std::string message = "upload failed";
  if (r.body.is_object()) {
    if (const json::Value* m = r.body.find("message"); m != nullptr && m->is_string()) message = m->as_string();
  }
  return ops::invalid(message + " (" + std::to_string(r.status) + ")");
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
  const std::uint64_t start = ops::session_generation(sessions);
  // The name is judged before the session is touched.
  auto checked = session::http::check_attachment_name(filename);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  const std::string name(*checked);

  auto first_token = session::ensure_access_token(sessions, false);
  auto token = co_await std::move(first_token);
  if (!token) co_return std::unexpected(std::move(token.error()));

  Transfer<Download> download = [&name](const std::string& t) { return session::http::http_download(name, t); };
  auto fetch = transfer_with_refresh(sessions, start, std::move(*token), std::move(download), &download_refused);
  auto fetched = co_await std::move(fetch);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  if (fetched->bytes.size() > kMaxAttachmentBytes) co_return std::unexpected(ops::invalid("attachment too large"));
  co_return dispatch::JsonText::raw(attachment_json(*fetched));
}

rt::Task<dispatch::CommandResult> media_upload_attachment(dispatch::Invocation& call) {
  const MediaUploadArgs args = call.args.read("args", read_media_upload_args);
  session::SessionManager& sessions = *call.state.sessions;
  const std::uint64_t start = ops::session_generation(sessions);

  auto first_token = session::ensure_access_token(sessions, false);
  auto token = co_await std::move(first_token);
  if (!token) co_return std::unexpected(std::move(token.error()));
  // The data is judged after the token; its length is bounded before it is decoded.
  auto bytes = ops::decode_file_base64(args.data_b64);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));

  // The decoded bytes are kept for a resend: each send takes its own copy.
  Transfer<ApiResponse> upload = [&args, &bytes](const std::string& t) {
    return session::http::http_upload_multipart("/uploads/attachment", "file", args.filename, args.mime, *bytes, t,
                                                session::http::kMaxUploadBytes);
  };
  auto send = transfer_with_refresh(sessions, start, std::move(*token), std::move(upload), &upload_refused);
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  if (sent->status >= 400) co_return std::unexpected(upload_failure(*sent));
  co_return session::http::to_json(*sent);
}

void register_media_commands(dispatch::CommandTable& table) {
  table.add_async("media_fetch_attachment", "filename", media_fetch_attachment);
  table.add_async("media_upload_attachment", "args", media_upload_attachment);
}

}  // namespace veltrom::commands
