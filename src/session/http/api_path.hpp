#pragma once

// The allowlist of API paths: every outgoing REST request passes `check_api_path` before anything
// else, and attachment names pass `check_attachment_name`.

#include <expected>
#include <string_view>

#include "core/command_error.hpp"

namespace veltrom::session::http {

// The path to send (trimmed, a view into `path`, query included) when it may be sent; otherwise
// InvalidInput "invalid API path" (also for a control byte anywhere, or white space or "#"
// inside the trimmed path), "path too long" or "path not allowlisted: <path>".
std::expected<std::string_view, core::CommandError> check_api_path(std::string_view path);

// Whether the text after "/servers/" names an allowed server sub-resource.
bool check_server_subpath(std::string_view rest);

// A channel id segment: 1 to 64 bytes, all digits, "dm_<digits>_<digits>" or "groupdm_<digits>".
bool is_channel_id_segment(std::string_view segment);

// The trimmed attachment name (a view into `name`), or InvalidInput "invalid attachment filename"
// (a name of dots alone too: it names no file) or "disallowed attachment type".
std::expected<std::string_view, core::CommandError> check_attachment_name(std::string_view name);

}  // namespace veltrom::session::http
