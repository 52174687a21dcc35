#pragma once

// The table of commands the page can call by name. Each command family registers its own
// commands in a few lines, from its file under src/commands:
//
//   void register_app_commands(CommandTable& table) {
//     table.add_inline("app_get_hardware_acceleration", [](Invocation&) -> CommandResult {
//       return json::Value(core::load_hardware_acceleration());
//     });
//     table.add_sync("app_set_hardware_acceleration", set_hardware_acceleration);
//     table.add_async("okey_bot_view", okey_bot_view);   // rt::Task<CommandResult>(Invocation&)
//   }
//
// and adds its register function to `register_all_commands` (app/commands.cpp). A name that
// nobody registered is answered "Command <name> not found".

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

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

struct Command {
  CommandKind kind;
  SyncBody sync;    // inline_ and sync
  AsyncBody async;  // async
};

class CommandTable {
 public:
  void add_inline(std::string_view name, SyncBody body);
  void add_sync(std::string_view name, SyncBody body);
  void add_async(std::string_view name, AsyncBody body);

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

// The commands of the application: their kinds, argument keys in reading order and the
// managed state they take. A body registered for one of them must have its kind.
struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  std::string_view args;   // keys in reading order, blank-separated; "?" marks an optional one
  std::string_view state;  // parameter names of the managed state, in order
};

extern const std::array<CommandEntry, 52> kCommandCatalogue;

const CommandEntry* find_entry(std::string_view name);

}  // namespace veltrom::dispatch
