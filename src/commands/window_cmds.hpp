#pragma once

// The page's commands for the main window: hide, minimize, read its state, toggle maximization
// and end the splash phase. They act on the window labelled "main" whichever window calls them.
// Each answers one JSON text or a CommandError; `shell` is null where no desktop shell exists.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/command_error.hpp"

namespace veltrom::platform {
class Shell;
class Window;
}  // namespace veltrom::platform
namespace veltrom::dispatch {
class CommandTable;
}

namespace veltrom::commands {

inline constexpr std::string_view kMainLabel = "main";

// The window labelled "main", or null.
std::shared_ptr<platform::Window> main_window(platform::Shell& shell);

using WindowCommandResult = std::expected<std::string, core::CommandError>;

WindowCommandResult window_close(platform::Shell* shell);
WindowCommandResult window_minimize(platform::Shell* shell);
WindowCommandResult window_get_state(platform::Shell* shell);
WindowCommandResult window_maximize_toggle(platform::Shell* shell);
WindowCommandResult window_splash_done(platform::Shell* shell);

// Sizes of the main window after the splash phase, in logical pixels.
inline constexpr double kMinWidth = 900, kMinHeight = 620;
inline constexpr double kFullWidth = 1440, kFullHeight = 900;

void register_window_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
