/*
 * Stores one boolean as a small JSON file in the app data folder and reads it back. Loading goes
 * from the path to the file's content to the parsed flag, and a failure at each of these steps
 * ends in true, while saving reports its failures as errors. Saving leaves the atomic alone, so
 * afterwards the file and the value in force can differ.
 */
#include "core/settings.hpp"

#include "core/app_data.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace veltrom::core {

std::optional<std::filesystem::path> app_settings_path() {
  auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / kSettingsFileName;
}

bool read_hardware_acceleration(std::string_view content) {
  auto v = json::parse(content);
  if (!v) return true;
  bool enabled = true;
  json::Record r(*v, "struct AppSettings");
  r.default_field("hardwareAcceleration", enabled);
  // A failed finish() outweighs whatever the field put into enabled, so a false taken from a
  // record that is then rejected still answers true.
  if (!r.finish()) return true;
  return enabled;
}

std::string settings_file_text(bool enabled) { return json::to_pretty(json::obj({{"hardwareAcceleration", enabled}})); }

bool load_hardware_acceleration() {
  const auto path = app_settings_path();
  if (!path) return true;
  // A missing file, one that cannot be read, or anything else in its place (a folder, a pipe)
  // reads as the default.
  auto content = read_regular_file(*path);
  if (!content) return true;
  return read_hardware_acceleration(*content);
}

std::expected<void, CommandError> app_set_hardware_acceleration(bool enabled) {
  const auto path = app_settings_path();
  if (!path) return std::unexpected(CommandError::internal("APPDATA missing"));
  if (auto written = write_file_atomic(*path, settings_file_text(enabled)); !written) {
    return std::unexpected(CommandError::internal(written.error()));
  }
  return {};
}

bool app_get_hardware_acceleration() { return load_hardware_acceleration(); }

bool app_get_hardware_acceleration_active() { return HARDWARE_ACCELERATION_ACTIVE.load(); }

}  // namespace veltrom::core
