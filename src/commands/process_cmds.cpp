#include "commands/process_cmds.hpp"

#include <unicode/ustring.h>

#include <algorithm>
#include <unordered_set>

#include "app/command_table.hpp"
#include "core/utf8.hpp"
#include "platform/process_list.hpp"

namespace veltrom::commands {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string process_name_key(std::string_view name) {
  if (name.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  std::u16string wide(name.size(), u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, name.data(),
                       static_cast<int32_t>(name.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return ascii_lower(name);
  wide.resize(static_cast<std::size_t>(wide_len));
  // Lower-casing can lengthen a text (U+0130 becomes two code units).
  std::u16string lower(wide.size() * 3 + 1, u'\0');
  int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_len, "", &err);
  if (U_FAILURE(err)) return ascii_lower(name);
  std::string out(static_cast<std::size_t>(lower_len) * 3, '\0');
  int32_t out_len = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len, &err);
  if (U_FAILURE(err)) return ascii_lower(name);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

bool process_name_less(const RunningApp& a, const RunningApp& b) {
  return process_name_key(a.name) < process_name_key(b.name);
}

std::vector<RunningApp> running_apps(std::span<const std::string> image_names) {
  std::vector<RunningApp> apps;
  std::unordered_set<std::string> seen;
  for (const std::string& raw : image_names) {
    if (raw.empty()) continue;
    std::string exe = core::utf8_lossy(raw);
    std::string key = ascii_lower(exe);
    if (!seen.insert(key).second) continue;
    std::string name = exe;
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

void register_process_commands(app::CommandTable& table) {
  table.add_inline("list_running_apps", [](app::Invocation&) -> app::CommandResult {
    const auto names = platform::running_process_names();
    return running_apps_json(running_apps(names));
  });
}

}  // namespace veltrom::commands
