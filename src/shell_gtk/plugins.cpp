// The shell's own plugin commands: events between the back end and the pages, and windows that
// a page opens.

#include <nlohmann/json.hpp>

#include "shell_gtk/shell.hpp"

namespace veltrom::shell_gtk {

using nlohmann::json;

namespace {

// Arguments of a plugin command as an object; none when they are not one.
std::optional<json> object_args(const IpcCall& call) {
  json args = json::parse(call.args_json, nullptr, false);
  if (!args.is_object()) {
    call.reply->reject("invalid args for command " + call.command + ": expected an object");
    return std::nullopt;
  }
  return args;
}

// Event names are kept to letters, digits and - / : _ so they read the same everywhere.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> event_arg(const IpcCall& call, const json& args) {
  auto it = args.find("event");
  if (it == args.end() || !it->is_string() || !valid_event_name(it->get<std::string>())) {
    call.reply->reject("invalid args `event` for command `" + call.command +
                       "`: event names may hold only letters, digits and - / : _");
    return std::nullopt;
  }
  return it->get<std::string>();
}

std::string payload_of(const json& args) {
  auto it = args.find("payload");
  return it == args.end() ? std::string("null") : it->dump();
}

// Reads window options as the page sends them (camelCase keys).
std::expected<WindowOptions, std::string> read_window_options(const json& o) {
  if (!o.is_object()) return std::unexpected(std::string("options must be an object"));
  WindowOptions w;
  auto text = [&](const char* key, std::string& out) -> bool {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, auto& out) -> bool {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
  };
  auto flag = [&](const char* key, bool& out) -> bool {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  bool ok = text("label", w.label) && text("url", w.url) && text("title", w.title) && number("width", w.width) &&
            number("height", w.height) && number("minWidth", w.min_width) && number("minHeight", w.min_height) &&
            number("x", w.x) && number("y", w.y) && flag("center", w.center) && flag("resizable", w.resizable) &&
            flag("decorations", w.decorations) && flag("visible", w.visible) && flag("focus", w.focus) &&
            flag("alwaysOnTop", w.always_on_top) && flag("skipTaskbar", w.skip_taskbar) &&
            flag("fullscreen", w.fullscreen) && flag("maximized", w.maximized);
  if (!ok) return std::unexpected(std::string("a window option has the wrong type"));
  if (w.label.empty()) return std::unexpected(std::string("a window needs a label"));
  if (w.width <= 0 || w.height <= 0) return std::unexpected(std::string("window sizes must be positive"));
  return w;
}

void create_window_command(GtkShell& shell, const IpcCall& call) {
  auto args = object_args(call);
  if (!args) return;
  auto it = args->find("options");
  auto options = read_window_options(it == args->end() ? json() : *it);
  if (!options) {
    call.reply->reject(options.error());
    return;
  }
  auto created = shell.create_window(*options);
  if (!created) {
    call.reply->reject(created.error());
    return;
  }
  call.reply->resolve("null");
}

}  // namespace

void add_core_plugins(GtkShell& shell) {
  shell.add_plugin_command("plugin:event|listen", [](GtkShell& s, const IpcCall& call) {
    auto args = object_args(call);
    if (!args) return;
    auto event = event_arg(call, *args);
    if (!event) return;
    int id = s.listen(call.window_label, *event);
    call.reply->resolve(std::to_string(id));
  });

  shell.add_plugin_command("plugin:event|unlisten", [](GtkShell& s, const IpcCall& call) {
    auto args = object_args(call);
    if (!args) return;
    auto event = event_arg(call, *args);
    if (!event) return;
    auto id = args->find("eventId");
    if (id == args->end() || !id->is_number_integer()) {
      call.reply->reject("invalid args `eventId` for command `" + call.command + "`: expected an integer");
      return;
    }
    s.unlisten(call.window_label, *event, id->get<int>());
    call.reply->resolve("null");
  });

  shell.add_plugin_command("plugin:event|emit", [](GtkShell& s, const IpcCall& call) {
    auto args = object_args(call);
    if (!args) return;
    auto event = event_arg(call, *args);
    if (!event) return;
    s.emit(*event, payload_of(*args));
    call.reply->resolve("null");
  });

  shell.add_plugin_command("plugin:event|emit_to", [](GtkShell& s, const IpcCall& call) {
    auto args = object_args(call);
    if (!args) return;
    auto event = event_arg(call, *args);
    if (!event) return;
    // The target is a window label, or an object that names one ({kind, label}).
    std::string label;
    auto target = args->find("target");
    if (target != args->end() && target->is_string()) {
      label = target->get<std::string>();
    } else if (target != args->end() && target->is_object() && target->contains("label") &&
               (*target)["label"].is_string()) {
      label = (*target)["label"].get<std::string>();
    } else {
      call.reply->reject("invalid args `target` for command `" + call.command + "`: expected a window label");
      return;
    }
    s.emit_to(label, *event, payload_of(*args));
    call.reply->resolve("null");
  });

  shell.add_plugin_command("plugin:window|create", create_window_command);
  shell.add_plugin_command("plugin:webview|create_webview_window", create_window_command);
}

}  // namespace veltrom::shell_gtk
