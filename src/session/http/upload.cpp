/*
 * Checks uploads, builds them as multipart POST requests and runs them on the shared transfer
 * client. The asset uploads first narrow the part names and media types, then go through
 * http_upload_multipart; http_upload_multipart_files sends text fields with an optional file.
 * Checks and request building run in the coroutine itself, so refused input is answered before the
 * blocking pool is used. The request holds a span over the file's bytes, not a copy, so the
 * coroutine frame has to keep their owner alive until the awaited exchange ends.
 */
#include "session/http/upload.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "runtime/runtime.hpp"
#include "session/http/api_path.hpp"
#include "session/http/client.hpp"
#include "session/text.hpp"

namespace veltrom::session::http {

using core::CommandError;

namespace {

// Compared as whole strings with lower-cased text, so entries must be lower case and a near miss
// such as "image/jpg" is refused.
constexpr auto kUploadMimeTypes = std::to_array<std::string_view>({
    "image/png",
    "image/gif",
    "image/jpeg",
    "image/webp",
    "audio/mp3",
    "audio/wav",
    "audio/ogg",
    "audio/mp4",
    "audio/aac",
    "audio/m4a",
    "audio/mpeg",
    "audio/webm",
    "audio/x-wav",
    "audio/x-m4a",
    "video/mp4",
    "video/webm",
    "video/quicktime",
    "text/plain",
    "application/pdf",
    "application/zip",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.ms-powerpoint",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
});

// The image entries of kUploadMimeTypes. An upload passes check_upload_mime as well, so a type
// added only here would still be refused.
constexpr auto kImageMimeTypes =
    std::to_array<std::string_view>({"image/png", "image/gif", "image/jpeg", "image/webp"});

// Expects text already in lower case: "image/PNG" would not be found.
bool is_image_type(std::string_view lower) {
  return std::find(kImageMimeTypes.begin(), kImageMimeTypes.end(), lower) != kImageMimeTypes.end();
}

CommandError invalid(std::string text) { return CommandError::invalid_input(std::move(text)); }

// RFC 9110 token characters.
bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // The slash, the semicolon, the space and anything outside ASCII are absent here, which is what
  // makes multipart_content_type refuse parameters and a second slash.
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// all_of is true for an empty range, so emptiness is tested on its own; otherwise "image/" would
// pass with an empty subtype.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_tchar); }

// What every upload sends: URL, headers, and the answer read back.
HttpRequest upload_request(std::string_view path, std::string_view access_token) {
  HttpRequest request;
  request.method = Method::Post;
  request.url = api_url(path);
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("User-Agent", std::string(kTransferUserAgent));
  return with_authorization_header(std::move(request), "Bearer " + std::string(trim_white_space(access_token)));
}

// The file part, or InvalidInput "invalid mime: ..." when the writer refuses the type. The
// bytes are borrowed: they stay with the caller until the exchange is over.
std::expected<FormPart, CommandError> file_part(std::string part_name, std::string file_name, std::string_view mime,
                                                const std::string& bytes) {
  auto type = multipart_content_type(mime);
  if (!type) return std::unexpected(invalid("invalid mime: " + type.error()));
  FormPart part;
  part.name = std::move(part_name);
  part.filename = std::move(file_name);
  part.content_type = std::move(*type);
  // Points into the caller's string: changing, moving or destroying that string before the
  // exchange is over would leave the part dangling.
  part.borrowed = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return part;
}

// Sends the request on the transfer client (blocking) and reads the answer.
UploadResult exchange(const std::shared_ptr<HttpClient>& client, const HttpRequest& request,
                      std::string_view send_failure) {
  // The limit passed here bounds the answer that is read back; the size of the upload was checked
  // during preparation.
  auto response = client->perform(request, kMaxResponseBodyBytes);
  if (!response) {
    // Send leaves the switch for the return below it, so the caller's prefix ("upload failed: " or
    // "request failed: ") marks failures of that kind alone.
    switch (response.error().kind) {
      case ExchangeError::Kind::TooLarge:
        return std::unexpected(invalid("response too large"));
      case ExchangeError::Kind::Read:
        return std::unexpected(CommandError::internal("read body: " + response.error().description));
      case ExchangeError::Kind::Send:
        break;
    }
    return std::unexpected(CommandError::internal(std::string(send_failure) + response.error().description));
  }
  // Any HTTP status counts as a result: a 404 comes back as an ApiResponse with its status, not as
  // an error.
  return ApiResponse{response->status, parse_response_body(response->body)};
}

// What the blocking call needs. The shared_ptr keeps the client alive during the exchange, but the
// request does not own the file bytes that its form borrows.
struct Prepared {
  std::shared_ptr<HttpClient> client;
  HttpRequest request;
};

// The checks and the request of a one-file upload, before the network.
std::expected<Prepared, CommandError> prepare_single(std::string_view path, std::string part_name,
                                                     std::string_view file_name, std::string_view mime,
                                                     const std::string& bytes, std::string_view access_token,
                                                     std::size_t max_bytes) {
  // The input checks come before the client is fetched, so bad input gets its own message even
  // when no client could be built.
  auto checked_path = check_api_path(path);
  if (!checked_path) return std::unexpected(checked_path.error());
  auto name = check_upload_filename(file_name);
  if (!name) return std::unexpected(name.error());
  auto type = check_upload_mime(mime);
  if (!type) return std::unexpected(type.error());
  if (bytes.empty()) return std::unexpected(invalid("empty file"));
  // A file of exactly max_bytes passes.
  if (bytes.size() > max_bytes) return std::unexpected(invalid("file too large"));

  auto client = shared_http_client(transfer_client_cell(), kTransferClientTimeout);
  if (!client) return std::unexpected(client.error());
  // *type is a view into the caller's mime text, which must still be intact here; file_part makes
  // its own lower-case copy of it.
  auto part = file_part(std::move(part_name), std::move(*name), *type, bytes);
  if (!part) return std::unexpected(part.error());
  Prepared prepared{std::move(*client), upload_request(*checked_path, access_token)};
  prepared.request.form.push_back(std::move(*part));
  return prepared;
}

// Takes fields and file by reference because it moves their names and values into the form, and
// may have done so even when it fails. The file's bytes stay in place and are borrowed, so *file
// must outlive the returned request.
std::expected<Prepared, CommandError> prepare_files(std::string_view path, TextFields& fields,
                                                    std::optional<UploadFile>& file, std::string_view access_token) {
  auto checked_path = check_api_path(path);
  if (!checked_path) return std::unexpected(checked_path.error());
  auto client = shared_http_client(transfer_client_cell(), kTransferClientTimeout);
  if (!client) return std::unexpected(client.error());
  Prepared prepared{std::move(*client), upload_request(*checked_path, access_token)};
  // Text parts keep the order of fields and precede the file part.
  for (auto& [name, value] : fields) {
    FormPart text;
    text.name = std::move(name);
    text.data = std::move(value);
    prepared.request.form.push_back(std::move(text));
  }
  if (file) {
    // The limit is fixed here, where prepare_single takes it from its caller.
    if (file->bytes.size() > kMaxUploadBytes) return std::unexpected(invalid("file too large"));
    auto name = check_upload_filename(file->file_name);
    if (!name) return std::unexpected(name.error());
    auto type = check_upload_mime(file->mime);
    if (!type) return std::unexpected(type.error());
    auto part = file_part(std::move(file->part_name), std::move(*name), *type, file->bytes);
    if (!part) return std::unexpected(part.error());
    prepared.request.form.push_back(std::move(*part));
  }
  return prepared;
}

}  // namespace

// Returns a trimmed view into the argument with its letter case kept: " Image/PNG " gives
// "Image/PNG". The caller must keep the text alive while it uses the result, and lower it before
// comparing.
std::expected<std::string_view, CommandError> check_upload_mime(std::string_view mime) {
  std::string_view trimmed = trim_white_space(mime);
  if (trimmed.empty() || trimmed.size() > kMaxUploadMimeBytes) return std::unexpected(invalid("invalid mime"));
  // Refusing the semicolon shuts out parameters: "text/plain; charset=utf-8" is invalid although
  // "text/plain" is on the list.
  if (contains_control_character(trimmed) || trimmed.find(';') != std::string_view::npos) {
    return std::unexpected(invalid("invalid mime"));
  }
  std::string lower = ascii_lower(trimmed);
  // No entry of kUploadMimeTypes contains either word, so this test only chooses the message:
  // "image/svg+xml" is reported as disallowed rather than unsupported.
  if (lower.find("svg") != std::string::npos || lower.find("html") != std::string::npos) {
    return std::unexpected(invalid("disallowed mime"));
  }
  if (std::find(kUploadMimeTypes.begin(), kUploadMimeTypes.end(), lower) == kUploadMimeTypes.end()) {
    return std::unexpected(invalid("unsupported mime"));
  }
  return trimmed;
}

// Keeps what follows the last slash of either kind, so "C:\pics\a.png" gives "a.png", while
// "pics/" leaves nothing and is refused.
std::expected<std::string, CommandError> check_upload_filename(std::string_view file_name) {
  auto slash = file_name.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  std::string_view name = trim_white_space(last);
  // Two dots in a row are refused anywhere in the name, so "a..b.png" fails too.
  if (name.empty() || name.size() > kMaxUploadFileNameBytes || name.find("..") != std::string_view::npos ||
      contains_control_character(name)) {
    return std::unexpected(invalid("invalid filename"));
  }
  // Lowered for the comparison only: "LOGO.SVG" is refused, while an accepted name is returned in
  // its own letter case.
  std::string lower = ascii_lower(name);
  if (lower.ends_with(".svg") || lower.ends_with(".html") || lower.ends_with(".htm")) {
    return std::unexpected(invalid("disallowed file type"));
  }
  return std::string(name);
}

// Splits at the first slash and requires a token on both sides. In "a/b/c" the subtype would be
// "b/c", which holds a slash and is refused. The accepted text is returned trimmed and in lower
// case.
std::expected<std::string, std::string> multipart_content_type(std::string_view mime) {
  std::string_view text = trim_white_space(mime);
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected(std::string("media type without a subtype"));
  std::string_view type = text.substr(0, slash);
  std::string_view subtype = text.substr(slash + 1);
  if (!is_token(type)) return std::unexpected(std::string("invalid media type"));
  if (!is_token(subtype)) return std::unexpected(std::string("invalid media subtype"));
  return ascii_lower(text);
}

// The parameters are taken by value so that they live in the coroutine frame. bytes is
// dereferenced before any check, so it must not be null.
rt::Task<UploadResult> http_upload_multipart(std::string path, std::string part_name, std::string file_name,
                                             std::string mime, SharedBytes bytes, std::string access_token,
                                             std::size_t max_bytes) {
  auto prepared = prepare_single(path, std::move(part_name), file_name, mime, *bytes, access_token, max_bytes);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  // `bytes` lives in this frame until the exchange has ended.
  auto send = rt::blocking([&p = *prepared] { return exchange(p.client, p.request, "upload failed: "); });
  // The lambda refers to prepared in this frame from another thread, so prepared must stay
  // untouched until this await returns.
  auto result = co_await send;
  co_return result;
}

// Moves the bytes into a shared string and returns the other overload's task. This is no coroutine
// itself, so nothing here has to outlive the call.
rt::Task<UploadResult> http_upload_multipart(std::string path, std::string part_name, std::string file_name,
                                             std::string mime, std::string bytes, std::string access_token,
                                             std::size_t max_bytes) {
  return http_upload_multipart(std::move(path), std::move(part_name), std::move(file_name), std::move(mime),
                               std::make_shared<const std::string>(std::move(bytes)), std::move(access_token),
                               max_bytes);
}

rt::Task<UploadResult> upload_user_asset(std::string path, std::string part_name, std::string file_name,
                                         std::string mime, SharedBytes bytes, std::string access_token) {
  if (part_name != "avatar" && part_name != "banner") co_return std::unexpected(invalid("invalid upload field"));
  // prepare_single runs this check again; it is needed here because the image test wants the
  // trimmed type.
  auto type = check_upload_mime(mime);
  if (!type) co_return std::unexpected(std::move(type.error()));
  if (!is_image_type(ascii_lower(*type))) co_return std::unexpected(invalid("disallowed mime for user asset"));
  // type is a view into mime, so it must not be used once mime has been moved here.
  auto upload = http_upload_multipart(std::move(path), std::move(part_name), std::move(file_name), std::move(mime),
                                      std::move(bytes), std::move(access_token), kMaxUploadBytes);
  auto result = co_await std::move(upload);
  co_return result;
}

rt::Task<UploadResult> upload_user_asset(std::string path, std::string part_name, std::string file_name,
                                         std::string mime, std::string bytes, std::string access_token) {
  return upload_user_asset(std::move(path), std::move(part_name), std::move(file_name), std::move(mime),
                           std::make_shared<const std::string>(std::move(bytes)), std::move(access_token));
}

rt::Task<UploadResult> upload_server_asset(std::string path, std::string part_name, std::string file_name,
                                           std::string mime, SharedBytes bytes, std::string access_token) {
  // The part name is tested first, so a wrong one is reported before any fault in the media type
  // or the path.
  if (part_name != "icon" && part_name != "file") co_return std::unexpected(invalid("invalid upload field"));
  auto type = check_upload_mime(mime);
  if (!type) co_return std::unexpected(std::move(type.error()));
  std::string lower = ascii_lower(*type);
  // The path decides which kind of file is allowed, and has to be examined before it is moved into
  // the upload below. A path containing "/soundboard/" takes "audio/ogg" and refuses "image/png";
  // a path with neither marker does the reverse.
  bool sound = path.find("/soundboard/") != std::string::npos || path.find("/uploads/sound") != std::string::npos;
  if (sound && !lower.starts_with("audio/")) co_return std::unexpected(invalid("disallowed mime for sound upload"));
  if (!sound && !is_image_type(lower)) co_return std::unexpected(invalid("disallowed mime for server asset"));
  // Server assets have their own size limit, kMaxServerAssetBytes, for sounds and images alike.
  auto upload = http_upload_multipart(std::move(path), std::move(part_name), std::move(file_name), std::move(mime),
                                      std::move(bytes), std::move(access_token), kMaxServerAssetBytes);
  auto result = co_await std::move(upload);
  co_return result;
}

rt::Task<UploadResult> upload_server_asset(std::string path, std::string part_name, std::string file_name,
                                           std::string mime, std::string bytes, std::string access_token) {
  return upload_server_asset(std::move(path), std::move(part_name), std::move(file_name), std::move(mime),
                             std::make_shared<const std::string>(std::move(bytes)), std::move(access_token));
}

// Part names are taken as given, and without a file the form carries the text fields alone.
rt::Task<UploadResult> http_upload_multipart_files(std::string path, TextFields fields, std::optional<UploadFile> file,
                                                   std::string access_token) {
  // The request borrows the bytes inside this frame's file, so file must not be reset or moved
  // from before the exchange has ended.
  auto prepared = prepare_files(path, fields, file, access_token);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto send = rt::blocking([&p = *prepared] { return exchange(p.client, p.request, "request failed: "); });
  auto result = co_await send;
  co_return result;
}

}  // namespace veltrom::session::http
