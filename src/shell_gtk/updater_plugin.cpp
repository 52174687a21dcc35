/*
 * Exposes the updater commands on the GTK shell, running each as a blocking job that settles the
 * call's reply.
 */
#include "shell_gtk/updater_plugin.hpp"

#include "app/updater.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"

namespace veltrom::shell_gtk {

void add_updater_plugin(GtkShell& shell, const std::shared_ptr<app::Updater>& updater, rt::Runtime& runtime) {
  for (std::string_view name : app::kUpdaterCommands) {
    // The runtime is captured by reference, so it must outlive these handlers.
    shell.add_plugin_command(std::string(name), [updater, &runtime](GtkShell&, const IpcCall& call) {
      // Copies call because the reference may dangle once the handler returns.
      runtime.post_blocking([updater, call] {
        auto args = json::parse(call.args_json);
        // Arguments that fail to parse become an empty object, not a rejection.
        auto answer = app::run_updater_command(*updater, call.command, args ? *args : json::Value::object());
        if (answer) {
          call.reply->resolve(std::move(*answer));
        } else {
          call.reply->reject(std::move(answer.error()));
        }
      });
    });
  }
}

}  // namespace veltrom::shell_gtk
