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

namespace veltrom::app {
class Backend;
struct BackendOptions;
}  // namespace veltrom::app
namespace veltrom::dispatch {
class Dispatcher;
}

namespace veltrom::shell_gtk {

// Hands the page's calls to the back end's dispatcher.
InvokeHandler backend_invoke_handler(app::Backend& backend);
// The same for a dispatcher of its own (tests).
InvokeHandler dispatcher_invoke_handler(dispatch::Dispatcher& dispatcher);

// What the shell is given when the application is built: the main window, the front end and
// its serving and the window icon.
struct DesktopContext {
  WindowOptions main_window;
  std::shared_ptr<const assets::AssetProvider> assets;
  std::optional<std::string> window_icon_png;
};

// The context of this build.
DesktopContext generated_context();

// What a test's own build of the program adds to a run; the application adds nothing. The back
// end's options that only tests set (another update feed, its key and roots), a step once the
// set-up is done, given the path by which the pages' calls reach the back end, and a step at the
// end of the run, before the program gives its id on the session bus and its app data folder up.
struct RunHooks {
  std::function<void(app::BackendOptions& options)> backend_options;
  std::function<void(const InvokeHandler& invoke)> after_setup;
  std::function<void()> before_release;
};

// The whole run of the application; returns the exit code.
int run(int argc, char** argv, const RunHooks& hooks = {});

}  // namespace veltrom::shell_gtk
