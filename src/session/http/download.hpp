#pragma once

// The attachment download: GET /files/attachments/<name> on the shared transfer client with the
// caller's access token. Error statuses and unsafe content types are refused from the response
// head, before the body is read; the body may hold at most 50 MiB. A refused token shows as the
// text "download failed: HTTP 401", the error carrying the status 401: refreshing and trying
// again is the caller's work.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "runtime/task.hpp"

namespace veltrom::session::http {

inline constexpr std::size_t kMaxDownloadBytes = 52'428'800;

struct Download {
  std::string content_type;
  std::string bytes;  // the body: any bytes, not text
};

// The content type of a response with this Content-Type header (none: absent): the header when
// it is all visible ASCII or tab, else "application/octet-stream"; of that, the text before the
// first ";", trimmed, its case kept.
std::string download_content_type(std::optional<std::string_view> header);

// Whether a content type names a kind a page could run (svg, html, xml in any letter case).
bool is_unsafe_content_type(std::string_view content_type);

rt::Task<std::expected<Download, core::CommandError>> http_download(std::string file_name, std::string access_token);

}  // namespace veltrom::session::http
