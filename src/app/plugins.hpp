#pragma once

// The shell's plugin commands ("plugin:<plugin>|<command>") that pages call, and their routing:
// every call is first tested against the command access table for the calling window, then goes
// to its plugin.
//
//   app::PluginRegistry plugins;
//   app::add_portable_plugins(plugins);           // app, path, and the unsupported commands
//   Answer a = app::route_plugin_call(plugins, "plugin:app|version", "main", payload);
//
// Handlers read their arguments with dispatch::Args (argument errors answer with the dispatcher's
// argument-error text) and answer a JSON result or a plain error text.

#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "dispatch/command.hpp"

namespace veltrom::app {

// Everything a plugin command is given.
struct PluginInvocation {
  std::string_view command;
  std::string_view window;  // label of the calling window
  const dispatch::Args& args;
};

using PluginResult = std::expected<dispatch::JsonText, std::string>;
using PluginHandler = std::function<PluginResult(const PluginInvocation&)>;

class PluginRegistry {
 public:
  // Adds or replaces the handler of a command key.
  void add(std::string command, PluginHandler handler);
  const PluginHandler* find(std::string_view command) const;
  const std::map<std::string, PluginHandler, std::less<>>& handlers() const { return handlers_; }

 private:
  std::map<std::string, PluginHandler, std::less<>> handlers_;
};

// Runs a handler over the call's payload; argument errors and faults become the answer's text.
dispatch::Answer run_plugin(const PluginHandler& handler, std::string_view command, std::string_view window,
                            const dispatch::Payload& payload);

// One call from the application's own page in `window`: the refusal text unless the table
// grants it, before any argument is read; a granted command without a handler answers
// "Command <name> not found".
dispatch::Answer route_plugin_call(const PluginRegistry& plugins, std::string_view command, std::string_view window,
                                   const dispatch::Payload& payload);

// "not supported on this platform: <command>"
std::string unsupported_text(std::string_view command);

// The granted commands that this platform does not offer (menus, and commands of other
// platforms); each answers unsupported_text at once.
std::span<const std::string_view> unsupported_plugin_commands();

// The plugin commands that need no window toolkit: the app and path plugins and the
// unsupported commands.
void add_portable_plugins(PluginRegistry& plugins);

// The event plugin for a host whose every event goes through `events` (veltrom-ipc): emit and
// emit_to send, listen and unlisten answer as the shell does.
void add_event_plugin(PluginRegistry& plugins, dispatch::PageEmitter& events);

// The version of the desktop shell, answered by plugin:app|kesto_version.
inline constexpr std::string_view kShellVersion = "2.0.0";

}  // namespace veltrom::app
