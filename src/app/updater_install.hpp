#pragma once

// The self-updater's install step: the verified package replaces the executable.

#include <expected>
#include <filesystem>
#include <string>

namespace veltrom::app {

// Copies `package` to a new file beside `executable` (the file itself where the executable is
// reached through a link), mode 0755 and synced, and renames it over the executable; the folder
// is synced afterwards. A failure leaves the executable as it was and no new file behind:
// "install failed: <the operating system's error>".
std::expected<void, std::string> install_package(const std::filesystem::path& package,
                                                 const std::filesystem::path& executable);

}  // namespace veltrom::app
