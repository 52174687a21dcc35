#pragma once

// `list_running_apps`: the programs running on the machine, one entry per image name.
//
//   [{"exe":"Code.exe","name":"Code"}, {"exe":"firefox-esr","name":"firefox-esr"}, ...]
//
// Names that differ only in ASCII letter case count once (the first in process order keeps its
// case); `name` is `exe` without a final ".exe" in any letter case; entries are sorted by their
// lower-cased `name`, equal keys keeping process order.

#include <span>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace veltrom::dispatch {
class CommandTable;
}

namespace veltrom::commands {

struct RunningApp {
  std::string exe;
  std::string name;
  friend bool operator==(const RunningApp&, const RunningApp&) = default;
};

// `name` lower-cased with full Unicode case mapping.
std::string process_name_key(std::string_view name);
// Orders by process_name_key, compared as UTF-8 bytes (a proper prefix first).
bool process_name_less(const RunningApp& a, const RunningApp& b);

// The answer for image names in process order (raw bytes; ill-formed UTF-8 becomes U+FFFD).
std::vector<RunningApp> running_apps(std::span<const std::string> image_names);

json::Value running_apps_json(const std::vector<RunningApp>& apps);

void register_process_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
