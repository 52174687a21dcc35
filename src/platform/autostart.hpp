#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace veltrom::platform {

// Starting the application when the user logs in.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual std::expected<bool, std::string> is_enabled() = 0;
  // Writes the entry so that it starts the executable that is running now.
  virtual std::expected<void, std::string> enable() = 0;
  virtual std::expected<void, std::string> disable() = 0;
};

// An XDG autostart entry: `<dir>/<name>.desktop`, where dir is normally
// $XDG_CONFIG_HOME/autostart. The entry counts as enabled when the file exists and does not say
// Hidden=true.
class XdgAutostart final : public Autostart {
 public:
  XdgAutostart(std::string name, std::filesystem::path executable, std::vector<std::string> args,
               std::filesystem::path dir);

  // $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart; empty when neither is set.
  static std::filesystem::path default_dir();

  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

  std::filesystem::path entry_path() const;

 private:
  std::string name_;
  std::filesystem::path executable_;
  std::vector<std::string> args_;
  std::filesystem::path dir_;
};

// In-memory autostart state for tests and headless hosts.
class MemoryAutostart final : public Autostart {
 public:
  std::expected<bool, std::string> is_enabled() override;
  std::expected<void, std::string> enable() override;
  std::expected<void, std::string> disable() override;

  bool enabled = false;
  int enable_calls = 0;
  std::string fail_is_enabled;  // non-empty: is_enabled fails with this text
  std::string fail_enable;      // non-empty: enable fails with this text
};

// The path the running program was started from: what /proc/self/exe names at the first call,
// the same at every later one. An update (the updater's install, a package manager) renames a
// new file over the program's while it runs; the link then names "<path> (deleted)", so the first
// call is made as the program starts, and the restart, the autostart entry and the updater all
// use the path as it was then, which now holds the new version. A file replaced before that first
// call (an update that lands as the program starts) is found by the same name: see below.
std::expected<std::filesystem::path, std::string> current_executable();

// The path the running program was started from, given what /proc/self/exe names (`link_text`)
// and the file it runs from (`running`, its stat): the name itself while it still holds that
// file, else the name without the " (deleted)" the kernel adds once the file has been replaced or
// removed.
std::filesystem::path executable_started_from(const std::filesystem::path& link_text, const struct stat& running);

// The Exec value of a desktop entry that runs `program` with `args`: every argument quoted and
// escaped as the desktop entry format requires. Fails for text that an Exec key cannot carry.
std::expected<std::string, std::string> desktop_exec_value(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args);

}  // namespace veltrom::platform
