#pragma once

// Opening web pages outside the program's windows: only https addresses on the allowed hosts
// (config/external_hosts.hpp), handed to the default browser.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "dispatch/command.hpp"
#include "dispatch/command_table.hpp"

namespace veltrom::platform {
class UrlOpener;
}

namespace veltrom::commands {

inline constexpr std::size_t kMaxExternalUrlBytes = 2048;

// The trimmed text when it may be opened, else InvalidInput "name must not be empty", "name
// must not contain control characters", "url too long", "invalid URL", "only https URLs
// allowed" or "host not allowlisted", checked in this order.
std::expected<std::string_view, core::CommandError> check_external_url(std::string_view url);

// Checks the URL, then hands the trimmed text (not a re-serialised form) to the opener; its
// failure is Internal "default URL handler failed: <reason>".
std::expected<void, core::CommandError> open_allowlisted_url(std::string_view url, platform::UrlOpener& opener);

// Command `open_external_url` {url}: null once the browser was asked to open it.
dispatch::CommandResult open_external_url(dispatch::Invocation& call);

void register_external_url_command(dispatch::CommandTable& table);

}  // namespace veltrom::commands
