#pragma once

// The set-up step that finishes the start of the desktop application, the tray's handlers, and
// the lifecycle handlers: closing "main" hides it, an exit request is logged and exits.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/window_cmds.hpp"

namespace veltrom::core {
struct CoreState;
}

namespace veltrom::platform {
class Autostart;
class Shell;
class Window;
}  // namespace veltrom::platform

namespace veltrom::app {

inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kAutostartArg = "--autostart";

// Brings the main window to the person: moves it to the workspace they are on, shows, unminimizes
// and focuses it; failures are ignored. The tray's show and a second launch use it alike.
void show_main_window(platform::Shell& shell);

// A click on an item of the tray menu: "show" shows the main window, "quit" exits with code 0.
void on_tray_menu_event(platform::Shell& shell, std::string_view item_id);

// Whether one of the arguments (the program path included) is exactly "--autostart".
bool has_autostart_flag(std::span<const std::string> args);

struct SetupInputs {
  // The resolved app data directory; none when it could not be resolved.
  std::optional<std::filesystem::path> app_data_dir;
  // Starts the back end's background tasks (the okey runtime). Called at most once per process.
  std::function<void()> start_background_tasks;
  std::optional<std::string> tray_icon_png;
  platform::Autostart* autostart = nullptr;
  std::vector<std::string> args;  // the process's command line, program path first
  std::chrono::milliseconds topmost_period = std::chrono::seconds(3);
  // Waits out the always-on-top period on the thread that ends it; none: the thread sleeps. A
  // test's stand-in holds the period until the test ends it.
  std::function<void(std::chrono::milliseconds)> wait_topmost_period;
};

// The set-up step: runs on the main thread when the event loop starts. Fails only when the
// tray cannot be created.
std::expected<void, std::string> app_setup(platform::Shell& shell, SetupInputs& inputs);

// Body of the thread that ends the always-on-top period of an autostart launch: waits the period
// out (`wait`, or a sleep), then asks the shell to clear always-on-top of the window.
void autostart_topmost_reset(platform::Shell& shell, std::shared_ptr<platform::Window> window,
                             std::chrono::milliseconds period,
                             const std::function<void(std::chrono::milliseconds)>& wait = nullptr);

// A close request of a window: "main" is hidden and stays; answers whether the close is refused.
bool on_close_requested(platform::Window& window);
// The run events of the application.
void on_exit_requested(core::CoreState& core);
void on_exit(core::CoreState& core, platform::Shell& shell);

}  // namespace veltrom::app
