#include "shell_gtk/desktop.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/backend.hpp"
#include "app/context_thread.hpp"
#include "app/setup.hpp"
#include "assets/serve.hpp"
#include "core/app_data.hpp"
#include "core/exit_signals.hpp"
#include "core/fault.hpp"
#include "core/identity.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/startup_trace.hpp"
#include "json/parse.hpp"
#include "platform/autostart.hpp"
#include "shell_gtk/desktop_plugins.hpp"
#include "shell_gtk/icon.hpp"
#include "shell_gtk/shell_internal.hpp"

namespace veltrom::shell_gtk {

namespace {

// Where the web views keep their storage and cache.
std::string web_data_dir(const char* base) { return std::string(base) + "/tr.veltrom.desktop.kesto/webview"; }

// The first of the exit signals (also one that came during start-up) asks the application to
// exit as the tray's quit item does.
void watch_exit_signals(GtkShell& shell) {
  const int fd = core::exit_request_fd();
  if (fd < 0) return;
  g_unix_fd_add(
      fd, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        char drained[16];
        while (::read(fd, drained, sizeof drained) > 0) {
        }
        static_cast<GtkShell*>(data)->request_exit(0);
        return G_SOURCE_REMOVE;
      },
      &shell);
}

// The program's registration on the session bus under the application's id, kept for the run.
struct Instance {
  GApplication* application = nullptr;
  std::string refusal;  // why the bus refused the registration; the program then runs on its own
};

// The action a later launch asks the running program for, with what its launcher gave it to
// end the launch's startup notification and to let the window take the focus: the startup id
// (X11) or the activation token (Wayland), or "".
constexpr char kShowAction[] = "show-window";

std::string launch_startup_id() {
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    const char* id = g_getenv(name);
    if (id != nullptr && *id != '\0' && g_utf8_validate(id, -1, nullptr)) return id;
  }
  return {};
}

// Shows, unminimizes and focuses the main window, as the tray's "show" item does. The launch's
// startup id is given to the window once it is shown: GTK then ends the launch's startup
// notification and takes the launch's time for the focus.
void bring_forward(GtkShell& shell, const std::string& startup_id) {
  if (ViewEntry* main = find_view(shell, "main"); main != nullptr && !startup_id.empty()) {
    gtk_widget_show(main->window);
    gtk_window_set_startup_id(GTK_WINDOW(main->window), startup_id.c_str());
  }
  app::show_main_window(shell);
}

// Registers the program under `app_id`. Nothing is returned when a running program holds the id
// already: it is asked to bring its main window forward (not by an autostart launch, a login
// while it runs), and this launch is to end. The running program takes such a request (and
// GApplication's own activation, as `gapplication launch` sends it) while its main loop runs,
// through `shell`.
std::optional<Instance> register_instance(const std::string& app_id, bool autostart, std::shared_ptr<GtkShell>& shell) {
  Instance instance;
  instance.application = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GSimpleAction* show = g_simple_action_new(kShowAction, G_VARIANT_TYPE_STRING);
  g_signal_connect(show, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* startup_id, gpointer data) {
                     auto& running = *static_cast<std::shared_ptr<GtkShell>*>(data);
                     if (running) bring_forward(*running, g_variant_get_string(startup_id, nullptr));
                   }),
                   &shell);
  g_action_map_add_action(G_ACTION_MAP(instance.application), G_ACTION(show));
  g_object_unref(show);
  g_signal_connect(instance.application, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto& running = *static_cast<std::shared_ptr<GtkShell>*>(data);
                     if (running) bring_forward(*running, {});
                   }),
                   &shell);
  GError* error = nullptr;
  // Without a session bus the registration succeeds for this program alone.
  if (!g_application_register(instance.application, nullptr, &error)) {
    instance.refusal = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return instance;
  }
  if (!g_application_get_is_remote(instance.application)) return instance;
  if (!autostart) {
    auto* running = G_ACTION_GROUP(instance.application);
    if (g_action_group_has_action(running, kShowAction)) {
      g_action_group_activate_action(running, kShowAction, g_variant_new_string(launch_startup_id().c_str()));
    } else {
      g_application_activate(instance.application);
    }
  }
  // The request is sent before the process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(instance.application)) {
    (void)g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(instance.application);
  return std::nullopt;
}

}  // namespace

DesktopContext generated_context() {
  DesktopContext c;
  c.main_window = main_window_options();
  c.assets = assets::embedded_asset_provider();
  c.window_icon_png = std::string(window_icon_png());
  return c;
}

namespace {

bool dispatch_call(dispatch::Dispatcher& dispatcher, const IpcCall& ipc) {
  dispatch::Call call;
  call.command = ipc.command;
  call.payload = ipc.args;
  call.window = ipc.window_label;
  call.reply = [reply = ipc.reply](dispatch::Answer answer) {
    if (answer) {
      reply->resolve(std::move(*answer));
    } else {
      reply->reject(std::move(answer.error()));
    }
  };
  return dispatcher.invoke(call);
}

}  // namespace

InvokeHandler backend_invoke_handler(app::Backend& backend) {
  return [&backend](const IpcCall& ipc) { return dispatch_call(backend.dispatcher(), ipc); };
}

InvokeHandler dispatcher_invoke_handler(dispatch::Dispatcher& dispatcher) {
  return [&dispatcher](const IpcCall& ipc) { return dispatch_call(dispatcher, ipc); };
}

int run(int argc, char** argv) {
  // A signal that asks the program to exit is kept from here on, before there is anything to
  // give back; the main loop takes it up once it runs.
  core::catch_exit_signals();
  std::vector<std::string> args(argv, argv + argc);

  // The environment is changed here, before any other thread exists, and further on only while
  // the one other thread is GDBus's, which the registration below starts and which reads none.
  auto data_dir = core::app_data_dir();
  if (data_dir) ::setenv("VELTROM_KESTO_APP_DATA", data_dir->c_str(), 1);

  // One program per session: a launch that finds the application's id taken on the session bus
  // hands its launch to the running program and ends, before it opens the log, the settings or
  // the session. Without a session bus every launch runs on its own.
  const std::string app_id(core::kIdentifier);
  std::shared_ptr<GtkShell> shell;
  auto instance = register_instance(app_id, app::has_autostart_flag(args), shell);
  if (!instance) return 0;

  // Logging and the panic hook, the hardware-acceleration flag and its environment variable,
  // the start-up event and the managed state.
  app::Backend backend;
  // A refusal to unblock the exit signals, before main or just above, is told now that there is
  // a log.
  core::log_exit_signals_refusal();
  if (!instance->refusal.empty()) {
    VLOG_WARN(kShellLogTarget, "running without the session bus's single instance",
              core::field("error", instance->refusal));
  }
  core::trace_startup("back end");

  // The autostart entry launches this executable with "--autostart".
  auto exe = platform::current_executable();
  platform::XdgAutostart autostart("Veltrom", exe ? *exe : std::filesystem::path(args.front()), {"--autostart"},
                                   platform::XdgAutostart::default_dir());

  // The windows' class (WM_CLASS, both its parts) and their Wayland app id are the application
  // id, which names the desktop entry: desktop shells tie the windows to their launcher and icon
  // by it. GTK takes the program name as it starts (else the executable's name) and sets the class
  // from it, capitalised; the class is set again once GTK is up, before any window exists.
  g_set_prgname(app_id.c_str());
  if (!gtk_init_check(&argc, &argv)) core::fault("error while building kesto application: cannot open the display");
  gdk_set_program_class(app_id.c_str());
  core::trace_startup("gtk");

  std::optional<DesktopContext> context;
  if (app::run_on_context_thread([&] { context = generated_context(); })) {
    static constexpr char kText[] = "the generated Kesto `Context` panicked during creation\n";
    (void)!::write(2, kText, sizeof kText - 1);
    std::_Exit(101);
  }
  core::trace_startup("context");

  std::shared_ptr<core::CoreState> core_state = backend.state().core;
  ShellOptions options;
  options.assets = context->assets;
  options.window_icon_png = context->window_icon_png;
  options.hardware_acceleration = core::HARDWARE_ACCELERATION_ACTIVE.load();
  options.data_dir = web_data_dir(g_get_user_data_dir());
  options.cache_dir = web_data_dir(g_get_user_cache_dir());
  options.invoke = backend_invoke_handler(backend);
  options.on_window_event = [](platform::Window& window, WindowEvent& event) {
    if (event.kind == WindowEvent::Kind::CloseRequested) event.prevent_close = app::on_close_requested(window);
  };
  options.on_run_event = [core_state, &shell](const RunEvent& event) {
    if (event.kind == RunEvent::Kind::ExitRequested) {
      app::on_exit_requested(*core_state);
    } else if (shell) {
      app::on_exit(*core_state, *shell);
    }
  };

  shell = std::make_shared<GtkShell>(std::move(options));
  watch_exit_signals(*shell);
  DesktopPluginDeps plugin_deps;
  plugin_deps.autostart = &autostart;
  plugin_deps.argv = args;
  register_desktop_plugins(backend.commands(), *shell, std::move(plugin_deps));
  backend.start(shell, shell.get());
  core::trace_startup("plugins");
  if (auto made = shell->create_window(context->main_window); !made) {
    core::fault("error while building kesto application: " + made.error());
  }
  core::trace_startup("window");

  app::SetupInputs inputs;
  inputs.app_data_dir = data_dir;
  inputs.start_background_tasks = [&backend] { backend.setup(); };
  inputs.tray_icon_png = shell->options().window_icon_png;
  inputs.autostart = &autostart;
  inputs.args = std::move(args);
  int code = shell->run([&] {
    core::trace_startup("setup");
    auto done = app::app_setup(*shell, inputs);
    core::trace_startup("setup complete");
    return done;
  });

  // Tasks and threads end with the process.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace veltrom::shell_gtk
