// The window and web-view plugin commands: each acts on a window through its platform::Window
// handle.

#include "shell_gtk/plugin_support.hpp"

namespace veltrom::shell_gtk {

namespace {

using platform::Window;

// The overloads of to_json have to stand above the answer template. Its call is resolved by what
// is visible at that point, plus the namespaces of the argument's type, which are those of std and
// platform and not this one, so an overload added further down would not be found.
json::Value to_json(bool b) { return json::Value(b); }
// Needs a real std::string. A string literal would pick the bool overload instead, because turning
// a pointer into bool is a built-in conversion and ranks above building a string.
json::Value to_json(const std::string& s) { return json::Value(s); }
json::Value to_json(platform::Position p) { return json::obj({{"x", p.x}, {"y", p.y}}); }
json::Value to_json(platform::Size s) { return json::obj({{"width", s.width}, {"height", s.height}}); }
// Every theme other than Dark reads as "light".
json::Value to_json(platform::Theme t) { return json::Value(t == platform::Theme::Dark ? "dark" : "light"); }
json::Value to_json(const platform::Monitor& m) {
  return json::obj(
      {{"name", m.name},
       {"size", to_json(m.size)},
       {"position", to_json(m.position)},
       {"workArea", json::obj({{"position", to_json(m.work_area_position)}, {"size", to_json(m.work_area_size)}})},
       {"scaleFactor", static_cast<double>(m.scale_factor)}});
}
// Having no monitor is a valid answer and becomes null; a failed query does not get this far,
// since answer returns its error text first.
json::Value to_json(const std::optional<platform::Monitor>& m) { return m ? to_json(*m) : json::Value(nullptr); }
// An empty list gives an empty array, not null.
json::Value to_json(const std::vector<platform::Monitor>& list) {
  json::Value out = json::Value::array();
  for (const auto& m : list) out.push_back(to_json(m));
  return out;
}

// A request's answer: null once done, or the window's error text.
PluginResult done(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return json::Value(nullptr);
}

// A query's answer as JSON, or the window's error text.
template <typename T>
PluginResult answer(std::expected<T, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return to_json(*r);
}

// A position or size argument: {"Logical": {...}} or {"Physical": {...}}, read into logical
// pixels of the window.
std::expected<std::pair<double, double>, std::string> dimension_arg(const PluginInvocation& call, const Window& w,
                                                                    const char* first, const char* second) {
  // Carries the unit along with the two numbers, so that the window is asked for its scale only
  // after the argument has been read, and only when the unit calls for it.
  struct Dimension {
    bool physical;
    double a, b;
  };
  // Each mismatch in shape gives the same text, built from the two field names. For set_position
  // it names x and y, for set_size width and height.
  auto d = call.args.read("value", [&](const json::Value& v) -> std::expected<Dimension, std::string> {
    const std::string expected = std::string("{\"Logical\"|\"Physical\": {") + first + ", " + second + "}}";
    // The size check has to come before front(), which is undefined on an empty object. It also
    // refuses a value that holds both units at once.
    if (!v.is_object() || v.as_object().size() != 1) return std::unexpected("expected " + expected);
    const auto& member = v.as_object().front();
    bool physical = member.key == "Physical";
    if (!physical && member.key != "Logical") return std::unexpected("expected " + expected);
    // find is called only when the member's value is an object. Any other value leaves both
    // pointers null and meets the same error as a missing field.
    const json::Value* a = member.value.is_object() ? member.value.find(first) : nullptr;
    const json::Value* b = member.value.is_object() ? member.value.find(second) : nullptr;
    if (a == nullptr || b == nullptr || !a->is_number() || !b->is_number())
      return std::unexpected("expected " + expected);
    return Dimension{physical, a->number_as_f64(), b->number_as_f64()};
  });
  // Logical values pass through unchanged and cannot fail on the scale. Physical ones are divided
  // by it: a width of 1600 and a height of 900 at scale 2 become 800 and 450.
  if (!d.physical) return std::pair(d.a, d.b);
  auto scale = w.scale_factor();
  if (!scale) return std::unexpected(std::move(scale.error()));
  double s = *scale;
  return std::pair(d.a / s, d.b / s);
}

bool flag_arg(const PluginInvocation& call) { return call.args.boolean("value"); }

// Asks for the current state first and then requests the opposite. If the state cannot be read,
// the window is left as it is and the error text is returned.
PluginResult toggle_maximize(Window& w) {
  auto maximized = w.is_maximized();
  if (!maximized) return std::unexpected(std::move(maximized.error()));
  return done(*maximized ? w.unmaximize() : w.maximize());
}

// A command on one window: the one its `label` argument names, else the caller's.
using WindowBody = PluginResult (*)(Window& w, const PluginInvocation& call);

// The body is a plain function pointer, which lets the whole table be constexpr. Lambdas placed in
// it must therefore capture nothing and take all they need from the window and the call.
struct WindowCommand {
  std::string_view name;
  std::string_view keys;  // every one reads "label?" first
  WindowBody body;
};

constexpr WindowCommand kWindowCommands[] = {
    {"plugin:window|show", "label?", [](Window& w, const PluginInvocation&) { return done(w.show()); }},
    {"plugin:window|hide", "label?", [](Window& w, const PluginInvocation&) { return done(w.hide()); }},
    // As the user's close: the application's close handling decides (the main window only hides).
    {"plugin:window|close", "label?", [](Window& w, const PluginInvocation&) { return done(w.close()); }},
    {"plugin:window|set_focus", "label?", [](Window& w, const PluginInvocation&) { return done(w.set_focus()); }},
    {"plugin:window|minimize", "label?", [](Window& w, const PluginInvocation&) { return done(w.minimize()); }},
    {"plugin:window|unminimize", "label?", [](Window& w, const PluginInvocation&) { return done(w.unminimize()); }},
    {"plugin:window|maximize", "label?", [](Window& w, const PluginInvocation&) { return done(w.maximize()); }},
    {"plugin:window|unmaximize", "label?", [](Window& w, const PluginInvocation&) { return done(w.unmaximize()); }},
    {"plugin:window|toggle_maximize", "label?", [](Window& w, const PluginInvocation&) { return toggle_maximize(w); }},
    // The title bar's double click: only a window the user may resize changes.
    {"plugin:window|internal_toggle_maximize", "label?",
     [](Window& w, const PluginInvocation&) {
       auto resizable = w.is_resizable();
       // The explicit PluginResult gives each return statement of the lambda the same type. Return
       // type deduction needs that, and so does the conversion to WindowBody. The longer lambdas
       // below follow the same rule.
       if (!resizable) return PluginResult(std::unexpected(std::move(resizable.error())));
       // done({}) is a finished request with nothing to do, so a window that cannot be resized
       // answers null, just as a successful toggle does, and not an error.
       return *resizable ? toggle_maximize(w) : done({});
     }},
    {"plugin:window|start_dragging", "label?",
     [](Window& w, const PluginInvocation&) { return done(w.start_dragging()); }},
    {"plugin:window|set_position", "label? value",
     [](Window& w, const PluginInvocation& call) {
       auto xy = dimension_arg(call, w, "x", "y");
       if (!xy) return PluginResult(std::unexpected(std::move(xy.error())));
       return done(w.set_position(xy->first, xy->second));
     }},
    {"plugin:window|set_size", "label? value",
     [](Window& w, const PluginInvocation& call) {
       auto size = dimension_arg(call, w, "width", "height");
       if (!size) return PluginResult(std::unexpected(std::move(size.error())));
       auto [width, height] = *size;
       // The limit applies to logical pixels, after scaling: a physical width of 1 at scale 2
       // arrives as 0.5 and is refused. Positions have no such check, as negative coordinates are
       // valid on a desktop with several monitors.
       if (width < 1 || height < 1) return PluginResult(std::unexpected(std::string("window sizes must be positive")));
       return done(w.set_size(width, height));
     }},
    {"plugin:window|set_always_on_top", "label? value",
     [](Window& w, const PluginInvocation& call) { return done(w.set_always_on_top(flag_arg(call))); }},
    {"plugin:window|set_ignore_cursor_events", "label? value",
     [](Window& w, const PluginInvocation& call) { return done(w.set_ignore_cursor_events(flag_arg(call))); }},
    {"plugin:window|set_fullscreen", "label? value",
     [](Window& w, const PluginInvocation& call) { return done(w.set_fullscreen(flag_arg(call))); }},

    {"plugin:window|is_fullscreen", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.is_fullscreen()); }},
    {"plugin:window|is_maximized", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.is_maximized()); }},
    {"plugin:window|is_minimized", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.is_minimized()); }},
    {"plugin:window|is_focused", "label?", [](Window& w, const PluginInvocation&) { return answer(w.is_focused()); }},
    {"plugin:window|is_decorated", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.is_decorated()); }},
    {"plugin:window|is_resizable", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.is_resizable()); }},
    // GTK windows can always be asked to maximize and minimize.
    {"plugin:window|is_maximizable", "label?",
     [](Window&, const PluginInvocation&) { return PluginResult(json::Value(true)); }},
    {"plugin:window|is_minimizable", "label?",
     [](Window&, const PluginInvocation&) { return PluginResult(json::Value(true)); }},
    {"plugin:window|is_closable", "label?", [](Window& w, const PluginInvocation&) { return answer(w.is_closable()); }},
    {"plugin:window|is_visible", "label?", [](Window& w, const PluginInvocation&) { return answer(w.is_visible()); }},
    {"plugin:window|is_enabled", "label?", [](Window& w, const PluginInvocation&) { return answer(w.is_enabled()); }},
    {"plugin:window|is_always_on_top", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.is_always_on_top()); }},

    {"plugin:window|inner_position", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.inner_position()); }},
    {"plugin:window|outer_position", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.outer_position()); }},
    {"plugin:window|inner_size", "label?", [](Window& w, const PluginInvocation&) { return answer(w.inner_size()); }},
    {"plugin:window|outer_size", "label?", [](Window& w, const PluginInvocation&) { return answer(w.outer_size()); }},
    {"plugin:window|scale_factor", "label?",
     [](Window& w, const PluginInvocation&) {
       // Converted by hand because to_json has no overload for plain numbers. A number passed to
       // answer would turn into a bool, and a scale of 2 would reach the page as true.
       auto s = w.scale_factor();
       if (!s) return PluginResult(std::unexpected(std::move(s.error())));
       return PluginResult(json::Value(static_cast<double>(*s)));
     }},
    {"plugin:window|current_monitor", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.current_monitor()); }},
    {"plugin:window|primary_monitor", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.primary_monitor()); }},
    {"plugin:window|available_monitors", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.monitors()); }},
    // The point is in physical pixels of the desktop.
    {"plugin:window|monitor_from_point", "label? x y",
     [](Window& w, const PluginInvocation& call) {
       double x = call.args.read("x", json::read_f64);
       double y = call.args.read("y", json::read_f64);
       auto monitors = w.monitors();
       if (!monitors) return PluginResult(std::unexpected(std::move(monitors.error())));
       // The right and bottom edges are exclusive, so neighbouring monitors do not both claim a
       // point. With two monitors 1920 wide side by side, x = 1919 lies on the first and x = 1920
       // on the second. Where monitors overlap, the first in the list wins, and a point outside
       // them all gives null.
       for (const auto& m : *monitors) {
         if (x >= m.position.x && x < m.position.x + m.size.width && y >= m.position.y &&
             y < m.position.y + m.size.height) {
           return PluginResult(to_json(m));
         }
       }
       return PluginResult(json::Value(nullptr));
     }},
    {"plugin:window|cursor_position", "label?",
     [](Window& w, const PluginInvocation&) {
       auto p = w.cursor_position();
       if (!p) return PluginResult(std::unexpected(std::move(p.error())));
       return PluginResult(json::obj({{"x", static_cast<double>(p->x)}, {"y", static_cast<double>(p->y)}}));
     }},
    {"plugin:window|title", "label?", [](Window& w, const PluginInvocation&) { return answer(w.title()); }},
    {"plugin:window|theme", "label?", [](Window& w, const PluginInvocation&) { return answer(w.theme()); }},

    // One web view fills each window.
    {"plugin:webview|webview_position", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.webview_position()); }},
    {"plugin:webview|webview_size", "label?",
     [](Window& w, const PluginInvocation&) { return answer(w.webview_size()); }},
    // The inspector exists only where the web view's developer extras are on.
    {"plugin:webview|internal_toggle_devtools", "label?",
     [](Window& w, const PluginInvocation&) { return done(w.toggle_devtools()); }},
};

// The labels of the open windows, in label order.
std::vector<std::string> window_labels(GtkShell& shell) {
  std::vector<std::string> labels;
  for (const auto& [label, entry] : shell.internals().views) {
    // An entry in views can be without a window, and such an entry is left out. The labels are
    // copied, so the list does not depend on the map afterwards.
    if (entry->window != nullptr) labels.push_back(label);
  }
  return labels;
}

}  // namespace

// Registers each table row behind one shared wrapper that finds the window, so the bodies never
// deal with labels. The commands that ask about the shell as a whole are added separately, since
// they have no window to act on.
void add_window_plugins(dispatch::CommandTable& table, GtkShell& shell) {
  for (const auto& command : kWindowCommands) {
    add_shell_plugin(table, shell, command.name, command.keys,
                     [body = command.body](GtkShell& s, const PluginInvocation& call) {
                       auto label = call.args.optional_string("label");
                       // A missing label means the window the call came from. The view points into
                       // label, a local that lives until the body has returned.
                       auto window = s.window(label ? std::string_view(*label) : call.window);
                       // A label can name a window that is no longer there, so this check must
                       // come before the handle is dereferenced for the body.
                       if (!window) return PluginResult(std::unexpected(std::string("window not found")));
                       return body(*window, call);
                     });
  }

  add_shell_plugin(table, shell, "plugin:window|get_all_windows", "", [](GtkShell& s, const PluginInvocation&) {
    json::Value list = json::Value::array();
    // window_labels returns its own vector, which the loop keeps alive, so the strings can be
    // moved out of it.
    for (auto& label : window_labels(s)) list.push_back(json::Value(std::move(label)));
    return PluginResult(std::move(list));
  });
  // One web view fills each window and carries the window's label.
  add_shell_plugin(table, shell, "plugin:webview|get_all_webviews", "", [](GtkShell& s, const PluginInvocation&) {
    json::Value list = json::Value::array();
    // Each label is used twice, as the web view's name and as its window's, so it is copied here
    // and not moved.
    for (const auto& label : window_labels(s)) list.push_back(json::obj({{"label", label}, {"windowLabel", label}}));
    return PluginResult(std::move(list));
  });
}

}  // namespace veltrom::shell_gtk
