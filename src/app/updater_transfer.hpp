#pragma once

// The self-updater's transfers: GETs over https only (redirects too, at most five), verified
// against the updater's trust anchors, through the process's transfer client. There is no
// deadline for the whole transfer: a slow one may take as long as it needs, one that stalls for
// a minute is given up. Failure texts name the address: "not an https address: <url>",
// "more than <n> bytes from <url>", "HTTP <status> from <url>" (any status but 2xx),
// "<libcurl's account> (<url>)".

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace veltrom::app {

// "https://" in any case and something after it.
bool is_https(std::string_view url);

// The body, at most `max_bytes` of it, goes to `sink` piece by piece; false from the sink ends
// the transfer as a failure.
std::expected<void, std::string> https_get(const std::string& url, const std::string& trust_anchors,
                                           std::size_t max_bytes, std::function<bool(std::string_view)> sink);

// The whole body as text.
std::expected<std::string, std::string> https_get_text(const std::string& url, const std::string& trust_anchors,
                                                       std::size_t max_bytes);

// The body into a new file `file` (mode 0600; it must not exist), synced to disk. A failure to
// write names the operating system's error; the file may be left behind.
std::expected<void, std::string> https_get_file(const std::string& url, const std::string& trust_anchors,
                                                std::size_t max_bytes, const std::filesystem::path& file);

}  // namespace veltrom::app
