#pragma once

// The app data folder and the files the program keeps in it.
//
// The folder is `$APPDATA/tr.veltrom.desktop.kesto` when APPDATA is set (and not empty), else
// `$XDG_CONFIG_HOME/tr.veltrom.desktop.kesto` (an absolute XDG_CONFIG_HOME only), else
// `$HOME/.config/tr.veltrom.desktop.kesto`; none when none of them is available. The folder is
// created with mode 0700, files with 0600, written to a temporary file beside the target and
// renamed into place.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace veltrom::core {

// The text of an OS error code: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

std::optional<std::filesystem::path> app_data_dir();

// Creates `dir` and every missing folder above it with mode 0700; an existing folder is left as
// it is. The error is os_error_text of the failure.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// Replaces `file` with `bytes`: creates its folder (create_private_dir), writes a temporary file
// with mode 0600 in that folder, flushes it and renames it over `file`. On failure the old file
// is untouched and no temporary file is left. The error is os_error_text of the failure.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& file, std::string_view bytes);

}  // namespace veltrom::core
