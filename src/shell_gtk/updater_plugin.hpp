#pragma once

#include <memory>

#include "shell_gtk/shell.hpp"

namespace veltrom::app {
class Updater;
}
namespace veltrom::rt {
class Runtime;
}

namespace veltrom::shell_gtk {

// The updater plugin: plugin:updater|check, download, install and download_and_install. Each
// call runs on a blocking thread of `runtime`, away from the event loop, and answers from there.
void add_updater_plugin(GtkShell& shell, const std::shared_ptr<app::Updater>& updater, rt::Runtime& runtime);

}  // namespace veltrom::shell_gtk
