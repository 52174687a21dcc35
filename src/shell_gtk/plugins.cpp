// Windows that a page opens: plugin:window|create and plugin:webview|create_webview_window.

#include "shell_gtk/plugin_support.hpp"

namespace veltrom::shell_gtk {

namespace {

// Reads window options as the page sends them (camelCase keys); absent and null keep the default.
std::expected<WindowOptions, std::string> read_window_options(const json::Value& o) {
  // A call without options arrives here as JSON null, so it is refused by this test like a number
  // or a string would be.
  if (!o.is_object()) return std::unexpected(std::string("options must be an object"));
  WindowOptions w;
  // The readers return true when the field was left alone or filled, and false only for a value of
  // the wrong type.
  auto text = [&](const char* key, std::string& out) -> bool {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->as_string();
    return true;
  };
  // The generic parameter lets one reader fill plain numbers as well as the optional fields such
  // as x and min_width, which stay empty when the page sends nothing.
  auto number = [&](const char* key, auto& out) -> bool {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_number()) return false;
    out = v->number_as_f64();
    return true;
  };
  auto flag = [&](const char* key, bool& out) -> bool {
    const json::Value* v = o.find(key);
    if (v == nullptr || v->is_null()) return true;
    if (!v->is_bool()) return false;
    out = v->as_bool();
    return true;
  };
  // The chain stops at the first field of the wrong type. The partly filled options are then
  // dropped, so a caller gets either a full set or an error.
  bool ok = text("label", w.label) && text("url", w.url) && text("title", w.title) && number("width", w.width) &&
            number("height", w.height) && number("minWidth", w.min_width) && number("minHeight", w.min_height) &&
            number("x", w.x) && number("y", w.y) && flag("center", w.center) && flag("resizable", w.resizable) &&
            flag("decorations", w.decorations) && flag("visible", w.visible) && flag("focus", w.focus) &&
            flag("alwaysOnTop", w.always_on_top) && flag("skipTaskbar", w.skip_taskbar) &&
            flag("fullscreen", w.fullscreen) && flag("maximized", w.maximized);
  if (!ok) return std::unexpected(std::string("a window option has the wrong type"));
  if (w.label.empty()) return std::unexpected(std::string("a window needs a label"));
  // Zero is refused too. The minimum sizes are not tested here.
  if (w.width <= 0 || w.height <= 0) return std::unexpected(std::string("window sizes must be positive"));
  return w;
}

// The page gets null on success. The new handle can be dropped here because the shell's own map
// keeps the window.
PluginResult create_window(GtkShell& shell, const PluginInvocation& call) {
  const json::Value* given = call.args.find_optional("options");
  auto options = read_window_options(given != nullptr ? *given : json::Value(nullptr));
  if (!options) return std::unexpected(std::move(options.error()));
  auto created = shell.create_window(*options);
  if (!created) return std::unexpected(std::move(created.error()));
  return json::Value(nullptr);
}

}  // namespace

void add_window_creation_plugins(dispatch::CommandTable& table, GtkShell& shell) {
  // Both command names end in the same handler, so a change to it affects both.
  add_shell_plugin(table, shell, "plugin:window|create", "options?", create_window);
  add_shell_plugin(table, shell, "plugin:webview|create_webview_window", "options?", create_window);
}

}  // namespace veltrom::shell_gtk
