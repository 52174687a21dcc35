/*
 * Carries one page call through to one asset upload. The command handler reads the arguments,
 * run_server_upload hands a builder to the shared operation runner, and that builder checks the
 * id, the kind, the sound texts and the base64 text in that order, so the costly decoding comes
 * last. The kind table decides the path and the multipart field. The answer comes back as JSON or,
 * judged by its HTTP status, as an error.
 */
#include "commands/server_upload.hpp"

#include <array>
#include <utility>

#include "commands/upload_request.hpp"
#include "dispatch/state.hpp"
#include "ops/checks.hpp"
#include "ops/rows.hpp"
#include "ops/runner.hpp"
#include "session/http/upload.hpp"
#include "text/base64.hpp"
#include "text/percent_encoding.hpp"
#include "text/unicode.hpp"

namespace veltrom::commands {

namespace {

using namespace ops::rows;

// The frame of the upload: every argument checked before the token, one resend after 401.
constexpr ops::FramePolicy kUploadFrame{.checks_before_token = true};

// An asset kind: its upload path is `before` + the server id + `after`.
struct AssetKind {
  std::string_view kind;
  std::string_view before;
  std::string_view after;
  // Name of the multipart part that holds the file; "icon" is the one kind whose part is not
  // called "file".
  std::string_view field;
};

// For server 7, "banner" gives /servers/7/banner and "emoji" gives /uploads/emoji?serverId=7.
// Kinds of the second form already carry a query, so anything appended to them later would need
// "&" and not "?".
constexpr auto kAssetKinds = std::to_array<AssetKind>({
    {"icon", "/servers/", "/icon", "icon"},
    {"banner", "/servers/", "/banner", "file"},
    {"splash", "/servers/", "/splash", "file"},
    {"discovery-splash", "/servers/", "/discovery-splash", "file"},
    {"emoji", "/uploads/emoji?serverId=", "", "file"},
    {"sticker", "/uploads/sticker?serverId=", "", "file"},
    {"role-icon", "/uploads/role-icon?serverId=", "", "file"},
    {"soundboard", "/servers/", "/soundboard/sounds/upload", "file"},
});

// The match is exact, so the caller trims and lower-cases first. The pointer refers to the static
// table and stays valid; an unknown kind gives null.
const AssetKind* find_kind(std::string_view kind) {
  for (const AssetKind& k : kAssetKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// "key=<encoded trimmed text>" for a given, non-blank text of at most `max` bytes; nothing for
// none or blank; `too_long` beyond the bound.
Checked<std::string> sound_parameter(const std::optional<std::string>& text, std::string_view key, std::size_t max,
                                     std::string_view too_long) {
  if (!text) return std::string();
  const std::string_view t = text::trim_white_space(*text);
  if (t.empty()) return std::string();
  // Measured in bytes after trimming but before encoding, so the encoded parameter may be longer
  // than `max`.
  if (t.size() > max) return refuse(too_long);
  return std::string(key) + "=" + text::query_encode(t);
}

// Keeps a view into the JSON string where the default would need a string of its own, so `v` must
// stay alive and unchanged while the view is in use.
json::Result<std::string_view> read_text_view(const json::Value& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  return std::string_view(v.as_string());
}

}  // namespace

json::Result<ServerUploadArgs> read_server_upload_args(const json::Value& v) {
  ServerUploadArgs a;
  json::Record r(v, "struct ServerUploadArgs");
  r.sorted()
      .field("serverId", a.server_id)
      .field("kind", a.kind)
      .field("filename", a.filename)
      .field("mime", a.mime)
      .field("dataB64", a.data_b64, &read_text_view)
      // Optional, and in the array form they may be left off the end.
      .default_field("metaName", a.meta_name)
      .default_field("metaEmoji", a.meta_emoji);
  return r.finish(std::move(a));
}

Checked<ops::OpRequest> build_server_upload(const ServerUploadArgs& args) {
  auto server = ops::validate_positive_id(args.server_id, "serverId");
  if (!server) return std::unexpected(std::move(server.error()));
  // " Icon " is accepted as "icon". The temporary lower-cased string may die after this statement,
  // since the result points into the table and not into that string.
  const AssetKind* kind = find_kind(text::ascii_lower(text::trim_white_space(args.kind)));
  if (kind == nullptr) return refuse("invalid asset kind");
  std::string path = std::string(kind->before) + std::to_string(*server) + std::string(kind->after);

  // For the other kinds the sound's name and emoji are ignored without being checked.
  if (kind->kind == "soundboard") {
    auto name = sound_parameter(args.meta_name, "name", 100, "sound name too long");
    if (!name) return std::unexpected(std::move(name.error()));
    auto emoji = sound_parameter(args.meta_emoji, "emoji", 16, "sound emoji too long");
    if (!emoji) return std::unexpected(std::move(emoji.error()));
    if (!name->empty() || !emoji->empty()) {
      path += '?';
      path += *name;
      // The separator is needed only between two parameters: a name alone gives ?name=a, an emoji
      // alone ?emoji=b, both ?name=a&emoji=b.
      if (!name->empty() && !emoji->empty()) path += '&';
      path += *emoji;
    }
  }

  // Bounded as received, so that an oversized text is refused without being decoded.
  if (args.data_b64.size() > kMaxServerUploadBase64Bytes) return refuse("file too large");
  const std::string_view data = text::trim_white_space(args.data_b64);
  // The size comes first because it also serves as the validity check: no size means the text is
  // refused, and a known size is what base64_decode needs.
  const auto size = text::base64_decoded_size(data);
  if (!size) return refuse("invalid file encoding");
  return upload_request(std::move(path), std::string(kind->field), args.filename, args.mime,
                        text::base64_decode(data, *size), &session::http::upload_server_asset);
}

rt::Task<Checked<json::Value>> run_server_upload(session::SessionManager& sessions, const ServerUploadArgs& args) {
  auto run =
      ops::run_operation(sessions, kUploadFrame, [&args](const ops::Frame&) { return build_server_upload(args); });
  auto answer = co_await std::move(run);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The status and message are read here, before the answer is moved into the JSON result below.
  if (answer->status >= 400) co_return std::unexpected(ops::invalid(upload_status_text(*answer)));
  co_return session::http::to_json(std::move(*answer));
}

rt::Task<dispatch::CommandResult> server_upload_asset(dispatch::Invocation& call) {
  session::SessionManager& sessions = *call.state.sessions;
  // A local of this coroutine, so it lives in the coroutine's frame across the suspension; the
  // running upload refers to it and does not copy it.
  const ServerUploadArgs args = call.args.read("args", read_server_upload_args);
  auto run = run_server_upload(sessions, args);
  auto answer = co_await std::move(run);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(*answer);
}

void register_server_upload_command(dispatch::CommandTable& table) {
  table.add_async("server_upload_asset", "args", server_upload_asset);
}

}  // namespace veltrom::commands
