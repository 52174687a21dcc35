#pragma once

// The command dispatcher: matches a call's name against the command table, reads its
// arguments, runs it (inline, or as a task on the runtime) and answers it exactly once.
//
//   dispatch::Call call{"app_get_hardware_acceleration", json::Value::object(), "main",
//                  [](dispatch::Answer a) { ... a ? *a (JSON text) : a.error() (error text) ... }};
//   dispatcher.handle(std::move(call));
//
// Inline and sync commands answer on the calling thread before `handle` returns; async ones
// answer from a worker thread when their body ends, so answers come in order of completion.
//
// The call of a command whose row names an order (CallOrder) takes its place among the calls of
// its group with the same key text here, on the calling thread, in the order the calls are read.
// Its body starts once every such call read before it has been answered, and the place passes
// when its own answer has been given. A call whose key is missing or not a string takes no place;
// its body refuses its arguments as usual.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "dispatch/command.hpp"
#include "dispatch/page_emitter.hpp"
#include "runtime/turns.hpp"

namespace veltrom::rt {
class Runtime;
}

namespace veltrom::dispatch {

class CommandTable;
struct ManagedState;

struct Call {
  std::string command;
  Payload payload;
  std::string window = "main";  // label of the calling window
  std::move_only_function<void(Answer)> reply;
};

// "Command <name> not found"
std::string not_found_text(std::string_view command);

class Dispatcher {
 public:
  // `shell` is null where no window toolkit exists (veltrom-ipc).
  Dispatcher(const CommandTable& table, ManagedState& state, rt::Runtime& runtime, PageEmitter& events,
             platform::Shell* shell = nullptr);

  // Takes the call when its name is a command, or a plugin command that the calling window may
  // not call, and returns true: by then it has been answered (the refusal "Command <name> not
  // allowed by ACL" for the latter) or handed to a task or the main thread that will answer it.
  // Returns false for any other name, leaving the call untouched and unanswered.
  bool invoke(Call& call);
  // As `invoke`, answering an unknown name with the not-found text.
  void handle(Call call);

  // Calls of the group with this key that hold their place now, waiting or running (for tests
  // and diagnostics).
  std::size_t places_held(std::string_view group, std::string_view key) const { return places_.held(group, key); }

 private:
  const CommandTable& table_;
  ManagedState& state_;
  rt::Runtime& runtime_;
  PageEmitter& events_;
  platform::Shell* shell_;
  rt::KeyedTurns places_;
};

}  // namespace veltrom::dispatch
