#pragma once

// `server_upload_asset`: one server image (icon, banner, splash, discovery splash, emoji,
// sticker, role icon) or soundboard sound, sent by the page as base64 text and posted as a
// multipart upload. Unlike `server_fetch`, every argument is checked before an access token is
// asked for, and an HTTP status of 400 or above rejects the call with
// "<message of the answer, or "upload failed"> (<status>)".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/command.hpp"
#include "dispatch/command_table.hpp"
#include "json/read.hpp"
#include "ops/request.hpp"
#include "runtime/task.hpp"
#include "session/session_manager.hpp"

namespace veltrom::commands {

// `args` of server_upload_asset, from an object or from an array of 5 to 7 values in this
// order. `data_b64` is a view into the call's arguments, which outlive the call's body: the
// base64 text is never copied.
struct ServerUploadArgs {
  std::int64_t server_id = 0;
  std::string kind;
  std::string filename;
  std::string mime;
  std::string_view data_b64;
  std::optional<std::string> meta_name;   // the sound's name (kind "soundboard" only)
  std::optional<std::string> meta_emoji;  // the sound's emoji (kind "soundboard" only)
};
json::Result<ServerUploadArgs> read_server_upload_args(const json::Value& v);

// The longest base64 text accepted, measured before trimming.
inline constexpr std::size_t kMaxServerUploadBase64Bytes = 13'981'077;

// The upload's request: the checked server id, the kind's path and multipart field, the sound
// query, then the base64 text bounded and strictly decoded into the one buffer that every send
// of the call posts. Texts: "invalid serverId", "invalid asset kind", "sound name too long",
// "sound emoji too long", "file too large", "invalid file encoding".
ops::Checked<ops::OpRequest> build_server_upload(const ServerUploadArgs& args);

// The upload under the session: the request built and checked before any token, sent (once more
// after a forced refresh on 401), the generation compared, then {"body": ..., "status": ...}
// or the status text above. `args` must outlive the task.
rt::Task<ops::Checked<json::Value>> run_server_upload(session::SessionManager& sessions, const ServerUploadArgs& args);

rt::Task<dispatch::CommandResult> server_upload_asset(dispatch::Invocation& call);

void register_server_upload_command(dispatch::CommandTable& table);

}  // namespace veltrom::commands
