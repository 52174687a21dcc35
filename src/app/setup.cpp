#include "app/setup.hpp"

#include <thread>

#include "core/lifecycle.hpp"
#include "core/logging.hpp"
#include "core/startup_trace.hpp"
#include "platform/autostart.hpp"
#include "platform/shell.hpp"

namespace veltrom::app {

namespace {

constexpr std::string_view kRootTarget = "veltrom_desktop_kesto_lib";
constexpr std::string_view kLifecycleTarget = "veltrom_desktop_kesto_lib::core::lifecycle";

}  // namespace

void show_main_window(platform::Shell& shell) {
  auto w = commands::main_window(shell);
  if (!w) return;
  // A window left on another workspace is brought to the one the person is on: a window manager
  // would only mark it as asking for attention there.
  (void)w->move_to_current_workspace();
  (void)w->show();
  (void)w->unminimize();
  (void)w->set_focus();
}

void on_tray_menu_event(platform::Shell& shell, std::string_view item_id) {
  if (item_id == "show") {
    show_main_window(shell);
  } else if (item_id == "quit") {
    shell.request_exit(0);
  }
}

bool has_autostart_flag(std::span<const std::string> args) {
  for (const auto& a : args) {
    if (a == kAutostartArg) return true;
  }
  return false;
}

std::expected<void, std::string> app_setup(platform::Shell& shell, SetupInputs& in) {
  // 1. App data directory (already exported to VELTROM_KESTO_APP_DATA before any thread began).
  if (in.app_data_dir) {
    VLOG_INFO(kRootTarget, "app data directory", core::field("path", in.app_data_dir->string()));
  }

  // 2. The back end's background tasks, once.
  if (auto start = std::exchange(in.start_background_tasks, nullptr)) start();

  // 3. Tray.
  platform::TraySpec tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = "Veltrom";
  tray.icon_png = in.tray_icon_png;
  tray.items = {{"show", "Veltrom'i aç"}, {"quit", "Çıkış"}};
  tray.click_item = "show";
  tray.on_menu_event = [&shell](const std::string& id) { on_tray_menu_event(shell, id); };
  if (auto made = shell.create_tray(std::move(tray)); !made) return std::unexpected(made.error());
  core::trace_startup("tray");

  // 4. An enabled autostart entry is written again for the executable running now.
  if (in.autostart != nullptr) {
    auto enabled = in.autostart->is_enabled();
    if (enabled && *enabled) {
      if (auto r = in.autostart->enable(); !r) {
        VLOG_WARN(kRootTarget, "autostart path refresh failed", core::field("error", r.error()));
      }
    }
  }

  // 5.-7. Show the main window; an autostart launch keeps it on top for a while.
  bool autostart = has_autostart_flag(in.args);
  show_main_window(shell);
  if (autostart) {
    if (auto w = commands::main_window(shell)) {
      (void)w->set_always_on_top(true);
      std::thread(autostart_topmost_reset, std::ref(shell), std::move(w), in.topmost_period, in.wait_topmost_period)
          .detach();
    }
  }

  VLOG_INFO(kRootTarget, "setup complete \u2014 session manager ready", core::field("autostart", autostart));
  return {};
}

void autostart_topmost_reset(platform::Shell& shell, std::shared_ptr<platform::Window> window,
                             std::chrono::milliseconds period,
                             const std::function<void(std::chrono::milliseconds)>& wait) {
  if (wait) {
    wait(period);
  } else {
    std::this_thread::sleep_for(period);
  }
  shell.run_on_main([w = std::move(window)] { (void)w->set_always_on_top(false); });
}

bool on_close_requested(platform::Window& window) {
  if (window.label() != commands::kMainLabel) return false;
  (void)window.hide();
  return true;
}

void on_exit_requested(core::CoreState& core) {
  core.set_shutting_down();
  VLOG_INFO(kLifecycleTarget, "graceful shutdown started");
}

void on_exit(core::CoreState& core, platform::Shell& shell) {
  shell.remove_tray(kTrayId);
  VLOG_INFO(kRootTarget, "application exited cleanly", core::field("uptime_ms", core.uptime_ms()));
}

}  // namespace veltrom::app
