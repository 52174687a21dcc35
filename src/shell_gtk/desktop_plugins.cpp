/*
 * Registers the shell's commands in the back end's command table and holds the adapter that the
 * plugins are built on. A command enters through the table on the main thread, passes
 * add_shell_plugin, which hands it the shell and turns a plain error text into a command error,
 * and then reaches its own body. Autostart and process restart are written out here, while
 * windows, notifications, shortcuts, images and trays come from their own functions. Restart
 * starts a second process first and asks this one to exit only once that has worked.
 */
#include "shell_gtk/desktop_plugins.hpp"

#include <fstream>
#include <sstream>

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
  // argv[0] gives way to the resolved executable path. The strings are all in place before their
  // addresses are taken, because `args` only points into `program` and `rest`, and growing `rest`
  // later could leave those pointers dangling.
  std::vector<std::string> rest(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  for (auto& a : rest) args.push_back(a.data());
  args.push_back(nullptr);
  // g_environ_setenv takes over the copied environment and returns the one to use, so a single
  // g_strfreev frees it. This process's own environment stays unmarked.
  gchar** env = g_environ_setenv(g_get_environ(), kRestartedVariable, restart_mark().c_str(), TRUE);
  GError* error = nullptr;
  GPid pid = 0;
  const bool spawned = g_spawn_async(nullptr, args.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, &error);
  g_strfreev(env);
  if (!spawned) {
    std::string why = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected("failed to restart the application: " + why);
  }
  g_spawn_close_pid(pid);
  return {};
}

void add_autostart_plugin(dispatch::CommandTable& table, GtkShell& shell, platform::Autostart* autostart) {
  // The commands exist even without an autostart entry, so a page gets an error text instead of an
  // unknown command.
  auto unavailable = [] { return PluginResult(std::unexpected(std::string("autostart is not available"))); };
  add_shell_plugin(table, shell, "plugin:autostart|enable", "", [=](GtkShell&, const PluginInvocation&) {
    if (autostart == nullptr) return unavailable();
    auto r = autostart->enable();
    return r ? PluginResult(json::Value(nullptr)) : PluginResult(std::unexpected(r.error()));
  });
  add_shell_plugin(table, shell, "plugin:autostart|disable", "", [=](GtkShell&, const PluginInvocation&) {
    if (autostart == nullptr) return unavailable();
    auto r = autostart->disable();
    return r ? PluginResult(json::Value(nullptr)) : PluginResult(std::unexpected(r.error()));
  });
  add_shell_plugin(table, shell, "plugin:autostart|is_enabled", "", [=](GtkShell&, const PluginInvocation&) {
    if (autostart == nullptr) return unavailable();
    auto r = autostart->is_enabled();
    return r ? PluginResult(json::Value(*r)) : PluginResult(std::unexpected(r.error()));
  });
}

void add_process_plugin(dispatch::CommandTable& table, GtkShell& shell, DesktopPluginDeps& deps) {
  auto spawn = deps.spawn ? deps.spawn : spawn_instance;
  // Both values are settled at registration and copied into the command, since `deps` is gone by
  // the time a page calls it.
  auto argv = deps.argv.empty() ? current_arguments() : deps.argv;
  // A new instance is started, then this one exits as the tray's quit item would.
  add_shell_plugin(table, shell, "plugin:process|restart", "", [spawn, argv](GtkShell& s, const PluginInvocation&) {
    auto started = spawn(argv);
    if (!started) return PluginResult(std::unexpected(started.error()));
    s.request_exit(0);
    return PluginResult(json::Value(nullptr));
  });
}

}  // namespace

void add_shell_plugin(dispatch::CommandTable& table, GtkShell& shell, std::string_view name, std::string_view keys,
                      ShellPlugin plugin) {
  // The table keeps `shell` by reference, but owns the plugin.
  table.add_main(name, keys,
                 [&shell, plugin = std::move(plugin)](dispatch::Invocation& call) -> dispatch::CommandResult {
                   auto result = plugin(shell, call);
                   if (!result) return std::unexpected(core::CommandError::plain(std::move(result.error())));
                   return std::move(*result);
                 });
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
    // Each argument ends with a zero byte: "app\0--x\0" gives "app" (0 to 3), then "--x" (4 to 7),
    // and stops at 8. Empty arguments between two zero bytes are kept.
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void register_desktop_plugins(dispatch::CommandTable& table, GtkShell& shell, DesktopPluginDeps deps) {
  add_window_creation_plugins(table, shell);
  add_window_plugins(table, shell);
  add_autostart_plugin(table, shell, deps.autostart);
  add_notification_plugin(table, shell, deps.notification_app_name);
  add_global_shortcut_plugin(table, shell);
  add_process_plugin(table, shell, deps);
  // Image and tray commands share this one resource table, which lets a tray icon be named by an
  // image's id.
  add_image_tray_plugins(table, shell, std::make_shared<Resources>());
}

}  // namespace veltrom::shell_gtk
