#pragma once

// The shell's plugin commands ("plugin:<plugin>|<command>") that need no window toolkit, as rows
// of the one command table: the app and path plugins, the event plugin, the updater and the
// commands this platform does not offer. The dispatcher tests every call of a plugin command
// against the command access table for the calling window before any argument is read; the
// desktop shell adds its window-bound plugins to the same table.
//
//   dispatch::CommandTable table;
//   app::register_portable_plugins(table);
//   app::register_updater_plugin(table, std::make_shared<app::Updater>(settings));

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "dispatch/command_table.hpp"

namespace veltrom::app {

class Updater;

// "not supported on this platform: <command>"
std::string unsupported_text(std::string_view command);

// The granted commands that this platform does not offer (menus, and commands of other
// platforms); each answers unsupported_text at once.
std::span<const std::string_view> unsupported_plugin_commands();

// The app, path and event plugins and the unsupported commands. The event plugin sends through
// the host's page emitter (listen and unlisten keep the desktop shell's subscriptions; veltrom-ipc
// only numbers them).
void register_portable_plugins(dispatch::CommandTable& table);

// The event plugin alone (a part of the portable plugins).
void register_event_plugin(dispatch::CommandTable& table);

// The updater's commands: plugin:updater|check, download, install, download_and_install. Each
// runs on the runtime's blocking pool, so a stalled feed holds up nothing else.
void register_updater_plugin(dispatch::CommandTable& table, const std::shared_ptr<Updater>& updater);

// The version of the desktop shell, answered by plugin:app|kesto_version.
inline constexpr std::string_view kShellVersion = "2.0.0";

}  // namespace veltrom::app
