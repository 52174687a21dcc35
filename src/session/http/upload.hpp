#pragma once

// File uploads to the REST API: one multipart/form-data POST on the shared transfer client, with
// the caller's access token. The path, the file name, the MIME type and the size are checked
// before anything is sent. Every HTTP status, 401 included, comes back as an `ApiResponse`:
// refreshing the token and sending again is the caller's work.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command_error.hpp"
#include "runtime/task.hpp"
#include "session/http/client.hpp"
#include "session/http/json_client.hpp"

namespace veltrom::session::http {

inline constexpr std::size_t kMaxUploadBytes = 10'485'760;
inline constexpr std::size_t kMaxServerAssetBytes = 8'388'608;
inline constexpr std::size_t kMaxUploadMimeBytes = 100;
inline constexpr std::size_t kMaxUploadFileNameBytes = 180;

// The trimmed type (case kept), or InvalidInput "invalid mime", "disallowed mime" or
// "unsupported mime".
std::expected<std::string_view, core::CommandError> check_upload_mime(std::string_view mime);

// The last path component, trimmed (case kept), or InvalidInput "invalid filename" or
// "disallowed file type".
std::expected<std::string, core::CommandError> check_upload_filename(std::string_view file_name);

// The type as the multipart writer puts it on the wire: type "/" subtype, lower-cased; the text
// after "invalid mime: " when it is no media type.
std::expected<std::string, std::string> multipart_content_type(std::string_view mime);

// A file to send. The bytes are held in a string (any bytes, not text).
struct UploadFile {
  std::string part_name;
  std::string file_name;
  std::string mime;
  std::string bytes;
};

using TextFields = std::vector<std::pair<std::string, std::string>>;
using UploadResult = std::expected<ApiResponse, core::CommandError>;

// File bytes shared between the sends of one upload (the first and a resend after 401): the
// exchange reads them in place, so a resend needs no second copy.
using SharedBytes = std::shared_ptr<const std::string>;

// One file part under `part_name`; the file must hold 1 to `max_bytes` bytes.
rt::Task<UploadResult> http_upload_multipart(std::string path, std::string part_name, std::string file_name,
                                             std::string mime, SharedBytes bytes, std::string access_token,
                                             std::size_t max_bytes);
rt::Task<UploadResult> http_upload_multipart(std::string path, std::string part_name, std::string file_name,
                                             std::string mime, std::string bytes, std::string access_token,
                                             std::size_t max_bytes);

// An "avatar" or "banner" image of at most 10 MiB.
rt::Task<UploadResult> upload_user_asset(std::string path, std::string part_name, std::string file_name,
                                         std::string mime, SharedBytes bytes, std::string access_token);
rt::Task<UploadResult> upload_user_asset(std::string path, std::string part_name, std::string file_name,
                                         std::string mime, std::string bytes, std::string access_token);

// An "icon" or "file" part of at most 8 MiB: a sound when the path names a sound upload, else an
// image.
rt::Task<UploadResult> upload_server_asset(std::string path, std::string part_name, std::string file_name,
                                           std::string mime, SharedBytes bytes, std::string access_token);
rt::Task<UploadResult> upload_server_asset(std::string path, std::string part_name, std::string file_name,
                                           std::string mime, std::string bytes, std::string access_token);

// Text fields in the order given, then the file (at most 10 MiB, possibly empty) when there is
// one.
rt::Task<UploadResult> http_upload_multipart_files(std::string path, TextFields fields, std::optional<UploadFile> file,
                                                   std::string access_token);

}  // namespace veltrom::session::http
