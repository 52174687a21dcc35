#pragma once

// app_settings.json: the one setting the client keeps outside the page, whether web views may
// use the graphics processor. The file holds {"hardwareAcceleration": <bool>}; reading answers
// true whenever no valid value can be read. The value in force for this run is fixed once at
// start in HARDWARE_ACCELERATION_ACTIVE; a change is written at once and used from the next start.

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"

namespace veltrom::core {

inline constexpr std::string_view kSettingsFileName = "app_settings.json";

// True until start-up stores the loaded setting (once, before any web view exists).
inline std::atomic<bool> HARDWARE_ACCELERATION_ACTIVE{true};

// app_settings.json in the app data folder, or none when the folder cannot be resolved.
std::optional<std::filesystem::path> app_settings_path();

// The stored flag of a settings file's content; true on any doubt (malformed text, a byte-order
// mark, another JSON value, the key given twice or with a non-boolean value, trailing text).
bool read_hardware_acceleration(std::string_view content);
// The exact bytes the writer produces: "{\n  \"hardwareAcceleration\": true\n}".
std::string settings_file_text(bool enabled);

// Reads the file now; true when it is missing, unreadable or invalid. Never fails, never logs.
bool load_hardware_acceleration();

// The bodies of the three settings commands.
// Replaces the file with the one key; Internal "APPDATA missing" without an app data folder,
// Internal with the system's text when the folder or file cannot be written.
std::expected<void, CommandError> app_set_hardware_acceleration(bool enabled);
bool app_get_hardware_acceleration();
bool app_get_hardware_acceleration_active();

}  // namespace veltrom::core
