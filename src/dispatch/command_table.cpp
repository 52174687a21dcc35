/*
 * Builds the map from command names to their bodies, keys and running mode. The add functions
 * parse the key list, fill in a Command and pass it to the private add, which refuses a second row
 * of the same name. Registration must be complete before calls are dispatched, because the map has
 * no lock.
 */
#include "dispatch/command_table.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/fault.hpp"

namespace veltrom::dispatch {

std::vector<ArgKey> parse_key_list(std::string_view keys) {
  std::vector<ArgKey> out;
  std::size_t pos = 0;
  while (pos < keys.size()) {
    std::size_t end = keys.find(' ', pos);
    if (end == std::string_view::npos) end = keys.size();
    std::string_view key = keys.substr(pos, end - pos);
    // Repeated blanks give empty pieces, which are dropped: "matchId  settings?" yields matchId
    // and an optional settings.
    if (!key.empty()) {
      const bool optional = key.back() == '?';
      if (optional) key.remove_suffix(1);
      out.push_back(ArgKey{std::string(key), optional});
    }
    // After the last key this is one past the size, which ends the loop before substr could see
    // it.
    pos = end + 1;
  }
  return out;
}

std::string key_list_text(const std::vector<ArgKey>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ' ';
    out += key.name;
    if (key.optional) out += '?';
  }
  return out;
}

void CommandTable::add_inline(std::string_view name, std::string_view keys, SyncBody body) {
  add(name, Command{CommandKind::inline_, parse_key_list(keys), std::move(body), {}});
}

void CommandTable::add_sync(std::string_view name, std::string_view keys, SyncBody body) {
  add(name, Command{CommandKind::sync, parse_key_list(keys), std::move(body), {}});
}

void CommandTable::add_main(std::string_view name, std::string_view keys, SyncBody body) {
  add(name, Command{CommandKind::sync, parse_key_list(keys), std::move(body), {}, true});
}

void CommandTable::add_async(std::string_view name, std::string_view keys, AsyncBody body) {
  add(name, Command{CommandKind::async, parse_key_list(keys), {}, std::move(body)});
}

void CommandTable::add_async(std::string_view name, std::string_view keys, AsyncBody body, CallOrder order) {
  Command command{CommandKind::async, parse_key_list(keys), {}, std::move(body)};
  // For "args.matchId" this is "args"; for "matchId" find gives npos and substr keeps the whole
  // text. Only this first step can be checked here, as the row does not list the members inside an
  // argument.
  const std::string_view first = std::string_view(order.key).substr(0, order.key.find('.'));
  if (std::none_of(command.keys.begin(), command.keys.end(), [first](const ArgKey& k) { return k.name == first; })) {
    core::fault("command " + std::string(name) + " is ordered by an argument it does not read: " + order.key);
  }
  command.order = std::move(order);
  add(name, std::move(command));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): moved into the table; try_emplace hides the move
void CommandTable::add(std::string_view name, Command command) {
  // try_emplace leaves an existing row as it was, so a duplicate name cannot replace the first
  // body.
  auto [it, inserted] = commands_.try_emplace(std::string(name), std::move(command));
  if (!inserted) core::fault("command registered twice: " + std::string(name));
}

// The pointer stays valid as the map grows, since rehashing does not move its elements. Running
// async calls hold on to the row, so the table must outlive them.
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

}  // namespace veltrom::dispatch
