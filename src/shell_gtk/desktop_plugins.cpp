#include "shell_gtk/desktop_plugins.hpp"

#include <fstream>
#include <sstream>

#include "json/parse.hpp"
#include "shell_gtk/plugin_support.hpp"

namespace veltrom::shell_gtk {

namespace {

// The running executable with `argv`, as a new process of its own.
std::expected<void, std::string> spawn_instance(const std::vector<std::string>& argv) {
  auto exe = platform::current_executable();
  if (!exe) return std::unexpected(exe.error());
  std::vector<char*> args;
  std::string program = exe->string();
  args.push_back(program.data());
  std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  for (auto& a : rest) args.push_back(a.data());
  args.push_back(nullptr);
  GError* error = nullptr;
  GPid pid = 0;
  if (!g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, &error)) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("failed to restart the application: " + why);
  }
  g_spawn_close_pid(pid);
  return {};
}

void add_autostart_plugin(GtkShell& shell, platform::Autostart* autostart) {
  auto unavailable = [] { return app::PluginResult(std::unexpected(std::string("autostart is not available"))); };
  add_shell_plugin(shell, "plugin:autostart|enable", [=](GtkShell&, const app::PluginInvocation&) {
    if (autostart == nullptr) return unavailable();
    auto r = autostart->enable();
    return r ? app::PluginResult(json::Value(nullptr)) : app::PluginResult(std::unexpected(r.error()));
  });
  add_shell_plugin(shell, "plugin:autostart|disable", [=](GtkShell&, const app::PluginInvocation&) {
    if (autostart == nullptr) return unavailable();
    auto r = autostart->disable();
    return r ? app::PluginResult(json::Value(nullptr)) : app::PluginResult(std::unexpected(r.error()));
  });
  add_shell_plugin(shell, "plugin:autostart|is_enabled", [=](GtkShell&, const app::PluginInvocation&) {
    if (autostart == nullptr) return unavailable();
    auto r = autostart->is_enabled();
    return r ? app::PluginResult(json::Value(*r)) : app::PluginResult(std::unexpected(r.error()));
  });
}

void add_process_plugin(GtkShell& shell, DesktopPluginDeps& deps) {
  auto spawn = deps.spawn ? deps.spawn : spawn_instance;
  auto argv = deps.argv.empty() ? current_arguments() : deps.argv;
  // A new instance is started, then this one exits as the tray's quit item would.
  add_shell_plugin(shell, "plugin:process|restart", [spawn, argv](GtkShell& s, const app::PluginInvocation&) {
    auto started = spawn(argv);
    if (!started) return app::PluginResult(std::unexpected(started.error()));
    s.request_exit(0);
    return app::PluginResult(json::Value(nullptr));
  });
}

}  // namespace

void add_shell_plugin(GtkShell& shell, std::string name, ShellPlugin plugin) {
  shell.add_plugin_command(std::move(name), [plugin = std::move(plugin)](GtkShell& s, const IpcCall& call) {
    auto parsed = json::parse(call.args_json);
    dispatch::Payload payload = parsed ? std::move(*parsed) : json::Value::object();
    app::PluginHandler handler = [&](const app::PluginInvocation& inv) { return plugin(s, inv); };
    auto answer = app::run_plugin(handler, call.command, call.window_label, payload);
    if (answer) {
      call.reply->resolve(std::move(*answer));
    } else {
      call.reply->reject(std::move(answer.error()));
    }
  });
}

void add_registry_plugins(GtkShell& shell, const app::PluginRegistry& plugins) {
  for (const auto& [name, handler] : plugins.handlers()) {
    add_shell_plugin(shell, name, [handler](GtkShell&, const app::PluginInvocation& call) { return handler(call); });
  }
}

std::uint32_t rid_arg(const dispatch::Args& args, std::string_view key) {
  return static_cast<std::uint32_t>(
      args.read(key, [](const json::Value& v) { return json::read_unsigned(v, UINT32_MAX, "u32"); }));
}

std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  std::string all = s.str();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void add_desktop_plugins(GtkShell& shell, DesktopPluginDeps deps) {
  app::PluginRegistry portable;
  app::add_portable_plugins(portable);
  add_registry_plugins(shell, portable);
  add_window_plugins(shell);
  add_autostart_plugin(shell, deps.autostart);
  add_notification_plugin(shell, deps.notification_app_name);
  add_global_shortcut_plugin(shell);
  add_process_plugin(shell, deps);
  add_image_tray_plugins(shell, std::make_shared<Resources>());
}

}  // namespace veltrom::shell_gtk
