/*
 * Answers one inline command with the programs now running. The registered handler asks the
 * platform for the image names, has them repaired, deduplicated, named and sorted, and writes the
 * result as JSON objects. The steps share no state, so they also work on a list of names that did
 * not come from the platform.
 */
#include "commands/process_cmds.hpp"

#include <algorithm>
#include <unordered_set>

#include "dispatch/command_table.hpp"
#include "platform/process_list.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace veltrom::commands {

std::string process_name_key(std::string_view name) { return text::lower_full(name); }

bool process_name_less(const RunningApp& a, const RunningApp& b) {
  return process_name_key(a.name) < process_name_key(b.name);
}

std::vector<RunningApp> running_apps(std::span<const std::string> image_names) {
  std::vector<RunningApp> apps;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : image_names) {
    if (raw.empty()) continue;
    std::string exe = text::utf8_lossy(raw);
    // The key comes from the repaired text: "Code.exe" and "CODE.EXE" both give "code.exe", and
    // the later one is dropped.
    std::string key = text::ascii_lower(exe);
    if (!seen.insert(key).second) continue;
    std::string name = exe;
    // ASCII lower-casing keeps the byte length, so four bytes tested on the key are the same four
    // cut from the name.
    if (key.size() >= 4 && key.ends_with(".exe")) name.resize(name.size() - 4);
    apps.push_back({std::move(exe), std::move(name)});
  }
  // Each key once, then a stable sort on it.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(apps.size());
  for (std::size_t i = 0; i < apps.size(); ++i) keys.emplace_back(process_name_key(apps[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<RunningApp> sorted;
  sorted.reserve(apps.size());
  // Each index occurs once, so no entry is moved from twice.
  for (const auto& [key, i] : keys) sorted.push_back(std::move(apps[i]));
  return sorted;
}

json::Value running_apps_json(const std::vector<RunningApp>& apps) {
  json::Value out = json::Value::array();
  auto& list = out.as_array();
  list.reserve(apps.size());
  for (const auto& app : apps) list.push_back(json::obj({{"exe", app.exe}, {"name", app.name}}));
  return out;
}

void register_process_commands(dispatch::CommandTable& table) {
  table.add_inline("list_running_apps", "", [](dispatch::Invocation&) -> dispatch::CommandResult {
    const auto names = platform::running_process_names();
    return running_apps_json(running_apps(names));
  });
}

}  // namespace veltrom::commands
