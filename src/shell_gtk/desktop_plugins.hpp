#pragma once

// The shell's plugin commands on Linux: window and web-view control, autostart, desktop
// notifications (libnotify), global shortcuts (X11 key grabs), process restart, images, resources
// and tray icons. They are rows of the back end's command table beside the portable plugins
// (app/plugins.hpp); which page may call which of them is decided by the dispatcher's access
// check before any of them runs.

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "dispatch/command_table.hpp"
#include "platform/autostart.hpp"
#include "shell_gtk/shell.hpp"

namespace veltrom::shell_gtk {

// Set in the environment of the instance that a restart starts, to restart_mark(): that instance
// waits for the one that started it to end, instead of handing its launch over to it.
inline constexpr char kRestartedVariable[] = "VELTROM_RESTARTED";

// This process as the instance a restart starts knows it: its id and start time ("<pid>:<ticks>"),
// which name it alone while it runs.
std::string restart_mark();

struct DesktopPluginDeps {
  // The autostart entry of the application; without one the autostart commands fail.
  platform::Autostart* autostart = nullptr;
  // Starts a new instance of the application with these arguments (argv[0] first). By default
  // the running executable is started with the arguments it was given, marked as a restart's.
  std::function<std::expected<void, std::string>(const std::vector<std::string>& argv)> spawn;
  // The arguments a restart gives the new instance; by default those of this process.
  std::vector<std::string> argv;
  // The application name that notifications carry.
  std::string notification_app_name = "Veltrom";
};

// Adds the shell's plugin commands to the back end's command table, before the back end starts;
// each runs on the main thread over `shell`, which outlives the table's use.
void register_desktop_plugins(dispatch::CommandTable& table, GtkShell& shell, DesktopPluginDeps deps);

// The arguments of this process, from /proc/self/cmdline.
std::vector<std::string> current_arguments();

}  // namespace veltrom::shell_gtk
