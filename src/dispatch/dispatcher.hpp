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

#include <functional>
#include <string>
#include <string_view>

#include "dispatch/command.hpp"
#include "dispatch/page_emitter.hpp"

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

 private:
  const CommandTable& table_;
  ManagedState& state_;
  rt::Runtime& runtime_;
  PageEmitter& events_;
  platform::Shell* shell_;
};

}  // namespace veltrom::dispatch
