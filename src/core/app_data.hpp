#pragma once

// The app data folder and the files the program keeps in it.
//
// The folder is `$APPDATA/tr.veltrom.desktop.kesto` when APPDATA is set (and not empty), else
// `$XDG_CONFIG_HOME/tr.veltrom.desktop.kesto` (an absolute XDG_CONFIG_HOME only), else
// `$HOME/.config/tr.veltrom.desktop.kesto`; none when none of them is available. The folder is
// kept at mode 0700 and the files the program writes in it at 0600 (also when an older run or a
// user left them wider); files are written to a temporary file beside the target and renamed
// into place.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace veltrom::core {

// The text of an OS error code: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

std::optional<std::filesystem::path> app_data_dir();

// Creates `dir` and every missing folder above it with mode 0700, and brings `dir` itself to 0700
// when it exists with another mode (folders above it that exist are left as they are). The error
// is os_error_text of the failure.
std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir);

// Sets an open file or folder of this user to `mode` when it has another; a failure is ignored,
// the file stays usable as it is.
void keep_private(int fd, mode_t mode);

// The whole content of a regular file, read with plain reads. The error is the errno of the
// failure; a folder in the file's place gives EISDIR, a pipe, device or socket EINVAL (nothing
// waits on a pipe that has no writer), and a file of more than `max_bytes` EFBIG, found while
// reading (the file may grow meanwhile): no more than `max_bytes` + 1 bytes are ever read.
std::expected<std::string, int> read_regular_file(const std::filesystem::path& file,
                                                  std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Replaces `file` with `bytes`: creates its folder (create_private_dir), writes a temporary file
// with mode 0600 in that folder, flushes it and renames it over `file`. On failure the old file
// is untouched and no temporary file is left. The error is os_error_text of the failure.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& file, std::string_view bytes);

// The lock that the running program holds on its app data folder for its whole life, so that no
// second program runs on the same settings, log and session: an flock on the file veltrom.lock in
// the folder, which the kernel drops when the process ends, however it ends. The answer is the
// open descriptor that holds the lock (close-on-exec: no child inherits it), or the errno of the
// failure: EWOULDBLOCK while another process holds the lock, ENOENT when the folder does not exist
// and `create` is false. With `create` the folder is made as create_private_dir makes it. The file
// is never followed as a link (ELOOP) and must be a regular file (a folder gives EISDIR, anything
// else EINVAL); any error but EWOULDBLOCK is a lock that cannot be taken, not one held.
std::expected<int, int> try_lock_app_data(const std::filesystem::path& dir, bool create);

}  // namespace veltrom::core
