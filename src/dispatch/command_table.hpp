#pragma once

// The table of commands the page can call by name. Each command family registers its own
// commands, one line each, from its file under src/commands: the name, the JSON argument keys
// the body reads (in reading order, blank-separated; "?" marks an optional one) and the body:
//
//   void register_app_commands(CommandTable& table) {
//     table.add_inline("app_get_hardware_acceleration", "", [](Invocation&) -> CommandResult {
//       return json::Value(core::load_hardware_acceleration());
//     });
//     table.add_sync("app_set_hardware_acceleration", "enabled", set_hardware_acceleration);
//     table.add_async("okey_bot_view", "", okey_bot_view);   // rt::Task<CommandResult>(Invocation&)
//   }
//
// and a new family adds its register function to app::register_all_commands. The table is all
// there is to know of the commands: nothing else lists or counts them. A name that nobody
// registered is answered "Command <name> not found".
//
// The shell's plugin commands ("plugin:window|show") are rows of the same table; the dispatcher
// tests each against the command access table for the calling window before anything else.
// Those that touch windows run on the window toolkit's main thread:
//
//   table.add_main("plugin:window|show", "label?", show_window);
//
// The calls of async commands start their bodies on the runtime's workers, in whatever order
// those take them. Commands whose calls must act in the order they were read name an order in
// their row: a group, shared by the commands that must not overtake each other, and the argument
// whose text keys the order (a path into the arguments, its steps separated by dots):
//
//   table.add_async("okey_transport_close", "matchId", close, {"okey_match", "matchId"});
//   table.add_async("okey_transport_open", "args", open, {"okey_match", "args.matchId"});
//
// A call of such a command takes its place as the dispatcher reads it, and its body starts once
// every call of the group with the same key read before it has been answered (see Dispatcher).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dispatch/command.hpp"
#include "runtime/task.hpp"

namespace veltrom::dispatch {

enum class CommandKind {
  inline_,  // answered inside the dispatcher, on the calling thread
  sync,     // a synchronous function, answered before the dispatcher returns
  async,    // moved into a task on the runtime at once; answers when the body ends
};

using SyncBody = std::function<CommandResult(Invocation&)>;
using AsyncBody = std::function<rt::Task<CommandResult>(Invocation&)>;

// The order of an async command's calls among those of its group that have the same key.
struct CallOrder {
  std::string group;
  std::string key;  // "matchId", or "args.matchId" for the member of the `args` object
};

struct Command {
  CommandKind kind;
  std::vector<ArgKey> keys;        // the JSON arguments the body reads, in reading order
  SyncBody sync;                   // inline_ and sync
  AsyncBody async;                 // async
  bool main_thread = false;        // sync: the body runs on the shell's main thread
  std::optional<CallOrder> order;  // async: calls with the same key act in the order read
};

class CommandTable {
 public:
  // `keys`: "challengeToken code rememberMe deviceId?", or "" for a command without arguments.
  void add_inline(std::string_view name, std::string_view keys, SyncBody body);
  void add_sync(std::string_view name, std::string_view keys, SyncBody body);
  void add_async(std::string_view name, std::string_view keys, AsyncBody body);
  // An async command whose calls act in the order they were read, per key of the group. The
  // key's first step is one of `keys`.
  void add_async(std::string_view name, std::string_view keys, AsyncBody body, CallOrder order);
  // A sync command whose body runs on the shell's main thread (where there is a shell).
  void add_main(std::string_view name, std::string_view keys, SyncBody body);

  // Exact, byte-for-byte match; null when the name is not a command.
  const Command* find(std::string_view name) const;
  std::size_t size() const { return commands_.size(); }
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [name, command] : commands_) f(std::string_view(name), command);
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  void add(std::string_view name, Command command);

  std::unordered_map<std::string, Command, Hash, std::equal_to<>> commands_;
};

// The keys of a blank-separated list ("matchId settings?"), and the list of keys.
std::vector<ArgKey> parse_key_list(std::string_view keys);
std::string key_list_text(const std::vector<ArgKey>& keys);

}  // namespace veltrom::dispatch
