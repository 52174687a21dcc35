#pragma once

#include <string_view>

namespace veltrom::shell_gtk {

// PNG bytes of the application's window and tray icon, built into the executable.
std::string_view window_icon_png();

}  // namespace veltrom::shell_gtk
