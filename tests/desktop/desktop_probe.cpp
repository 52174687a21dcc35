// veltrom-desktop as the desktop tests start it when they need more than a user can do from
// outside: the same run, with two additions that its environment asks for.
//
//   VELTROM_PROBE_RESTART=1          once set up, the main window's page asks for a restart
//                                    (plugin:process|restart), as the page does after an update
//   VELTROM_PROBE_HOLD_END_MS=<ms>   the end of the run is held that long before the program
//                                    gives its id and app data folder up, as a slow shut-down;
//                                    meanwhile it still answers on the session bus
//
// Both are taken out of the environment at once, so that the instance a restart starts runs
// without them.

#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/name_resolver.hpp"
#include "shell_gtk/desktop.hpp"

namespace {

// Takes `name` out of the environment; its value, or "".
std::string take_variable(const char* name) {
  const char* value = std::getenv(name);
  std::string out = value != nullptr ? value : "";
  ::unsetenv(name);
  return out;
}

// What the page would be answered, on standard error.
class PrintedReply : public veltrom::shell_gtk::IpcReply {
 public:
  void resolve(std::string json) override { std::fprintf(stderr, "restart answered %s\n", json.c_str()); }
  void reject(std::string text) override { std::fprintf(stderr, "restart rejected: %s\n", text.c_str()); }
};

}  // namespace

int main(int argc, char** argv) {
  veltrom::platform::install_resolver_ending_lookups_on_close();
  const bool restart = take_variable("VELTROM_PROBE_RESTART") == "1";
  const std::string hold = take_variable("VELTROM_PROBE_HOLD_END_MS");
  veltrom::shell_gtk::RunHooks hooks;
  if (restart) {
    hooks.after_setup = [](const veltrom::shell_gtk::InvokeHandler& invoke) {
      veltrom::shell_gtk::IpcCall call;
      call.command = "plugin:process|restart";
      call.args_json = "{}";
      call.args = veltrom::json::Value(veltrom::json::Object{});
      call.window_label = "main";
      call.reply = std::make_shared<PrintedReply>();
      if (!invoke(call)) std::fprintf(stderr, "restart not found\n");
    };
  }
  if (!hold.empty()) {
    hooks.before_release = [ms = std::stoi(hold)] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      const guint tick = g_timeout_add(
          10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
      while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
      g_source_remove(tick);
    };
  }
  return veltrom::shell_gtk::run(argc, argv, hooks);
}
