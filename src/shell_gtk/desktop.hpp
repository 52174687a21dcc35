#pragma once

// The start-up of veltrom-desktop: the back end, the GTK shell with the main window, the set-up
// step and the event loop.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "assets/asset_provider.hpp"
#include "shell_gtk/shell.hpp"

namespace veltrom::shell_gtk {

// What the shell is given when the application is built: the main window, the front end and
// its serving, the window icon and the plugin access decision.
struct DesktopContext {
  WindowOptions main_window;
  std::shared_ptr<const assets::AssetProvider> assets;
  std::optional<std::string> window_icon_png;
  PluginAccess plugin_access = default_plugin_access;
};

// The context of this build.
DesktopContext generated_context();

// Runs `build` on a new thread with an 8 MiB stack while the calling thread waits. An exception
// that escapes `build` is logged as an uncaught panic and reported on standard error; the caller
// then gets it back.
std::expected<DesktopContext, std::exception_ptr> build_context_on_thread(std::function<DesktopContext()> build);

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// The whole run of the application; returns the exit code.
int run(int argc, char** argv);

}  // namespace veltrom::shell_gtk
