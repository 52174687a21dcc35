// The window and web-view plugin commands on GTK windows.

#include <algorithm>
#include <cctype>

#include "shell_gtk/plugin_support.hpp"

// X11 last: its macros stay out of the headers above.
#include <gdk/gdkx.h>

namespace veltrom::shell_gtk {

namespace {

using app::PluginInvocation;
using app::PluginResult;

PluginResult ok() { return json::Value(nullptr); }

int scale_of(ViewEntry& e) { return gtk_widget_get_scale_factor(e.window); }

json::Value position(double x, double y) { return json::obj({{"x", x}, {"y", y}}); }
json::Value position(int x, int y) { return json::obj({{"x", x}, {"y", y}}); }
json::Value size(int w, int h) { return json::obj({{"width", w}, {"height", h}}); }

json::Value monitor_json(GdkMonitor* m) {
  if (m == nullptr) return json::Value(nullptr);
  int s = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  const char* model = gdk_monitor_get_model(m);
  return json::obj(
      {{"name", model ? json::Value(model) : json::Value(nullptr)},
       {"size", size(g.width * s, g.height * s)},
       {"position", position(g.x * s, g.y * s)},
       {"workArea", json::obj({{"position", position(w.x * s, w.y * s)}, {"size", size(w.width * s, w.height * s)}})},
       {"scaleFactor", static_cast<double>(s)}});
}

GdkMonitor* monitor_of(ViewEntry& e) {
  GdkDisplay* d = gtk_widget_get_display(e.window);
  GdkWindow* w = gtk_widget_get_window(e.window);
  return w != nullptr ? gdk_display_get_monitor_at_window(d, w) : nullptr;
}

GdkMonitor* primary_monitor(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // A display that marks no monitor as primary has its first one as such.
  return m != nullptr ? m : gdk_display_get_monitor(d, 0);
}

// A position or size argument: {"Logical": {...}} or {"Physical": {...}}, read into logical
// pixels of the window.
std::pair<double, double> dimension_arg(const PluginInvocation& call, ViewEntry& e, const char* first,
                                        const char* second) {
  return call.args.read("value", [&](const json::Value& v) -> std::expected<std::pair<double, double>, std::string> {
    const std::string expected = std::string("{\"Logical\"|\"Physical\": {") + first + ", " + second + "}}";
    if (!v.is_object() || v.as_object().size() != 1) return std::unexpected("expected " + expected);
    const auto& member = v.as_object().front();
    bool physical = member.key == "Physical";
    if (!physical && member.key != "Logical") return std::unexpected("expected " + expected);
    const json::Value* a = member.value.is_object() ? member.value.find(first) : nullptr;
    const json::Value* b = member.value.is_object() ? member.value.find(second) : nullptr;
    if (a == nullptr || b == nullptr || !a->is_number() || !b->is_number())
      return std::unexpected("expected " + expected);
    double s = physical ? scale_of(e) : 1.0;
    return std::pair<double, double>(a->number_as_f64() / s, b->number_as_f64() / s);
  });
}

bool flag_arg(const PluginInvocation& call) { return call.args.boolean("value"); }

bool gdk_state_has(ViewEntry& e, GdkWindowState bit) {
  GdkWindow* w = gtk_widget_get_window(e.window);
  return w != nullptr && (gdk_window_get_state(w) & bit) != 0;
}

// Full screen by the window manager where it offers it; without one the window is placed over
// its monitor and given back its place afterwards.
struct FullscreenState {
  bool emulated = false;
  int x = 0, y = 0, width = 0, height = 0;
};

struct WindowPluginState {
  std::map<std::uint64_t, FullscreenState> fullscreen;
};

bool wm_offers_fullscreen(ViewEntry& e) {
  GdkDisplay* d = gtk_widget_get_display(e.window);
  if (!GDK_IS_X11_DISPLAY(d)) return true;
  return gdk_x11_screen_supports_net_wm_hint(gtk_widget_get_screen(e.window),
                                             gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN")) != FALSE;
}

bool is_fullscreen(WindowPluginState& st, ViewEntry& e) {
  auto it = st.fullscreen.find(e.id);
  if (it != st.fullscreen.end() && it->second.emulated) return true;
  return gdk_state_has(e, GDK_WINDOW_STATE_FULLSCREEN);
}

void set_fullscreen(WindowPluginState& st, ViewEntry& e, bool on) {
  auto& fs = st.fullscreen[e.id];
  if (on) {
    if (fs.emulated) return;
    if (wm_offers_fullscreen(e)) {
      gtk_window_fullscreen(GTK_WINDOW(e.window));
      return;
    }
    GdkMonitor* m = monitor_of(e);
    if (m == nullptr) m = primary_monitor(gtk_widget_get_display(e.window));
    if (m == nullptr) return;
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    gtk_window_get_position(GTK_WINDOW(e.window), &fs.x, &fs.y);
    fs.width = e.width;
    fs.height = e.height;
    fs.emulated = true;
    gtk_widget_set_size_request(e.window, -1, -1);
    gtk_window_move(GTK_WINDOW(e.window), g.x, g.y);
    gtk_window_resize(GTK_WINDOW(e.window), g.width, g.height);
    if (!e.resizable) gtk_widget_set_size_request(e.window, g.width, g.height);
  } else if (fs.emulated) {
    fs.emulated = false;
    e.width = fs.width;
    e.height = fs.height;
    apply_size_request(e);
    gtk_window_resize(GTK_WINDOW(e.window), fs.width, fs.height);
    gtk_window_move(GTK_WINDOW(e.window), fs.x, fs.y);
  } else {
    gtk_window_unfullscreen(GTK_WINDOW(e.window));
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string theme_of(ViewEntry& e) {
  GtkSettings* settings = gtk_settings_get_for_screen(gtk_widget_get_screen(e.window));
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? lower(name) : std::string();
  g_free(name);
  bool dark = prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark");
  return dark ? "dark" : "light";
}

// Window commands: the target window, then the body.
using WindowBody = std::function<PluginResult(ViewEntry& e, const PluginInvocation& call)>;

void add_window_command(GtkShell& shell, std::string name, WindowBody body) {
  add_shell_plugin(shell, std::move(name), [body = std::move(body)](GtkShell& s, const PluginInvocation& call) {
    auto e = target_view(s, call);
    if (!e) return PluginResult(std::unexpected(e.error()));
    return body(**e, call);
  });
}

void add_state_query(GtkShell& shell, std::string name, std::function<bool(ViewEntry&)> query) {
  add_window_command(shell, std::move(name), [query = std::move(query)](ViewEntry& e, const PluginInvocation&) {
    return PluginResult(json::Value(query(e)));
  });
}

}  // namespace

void add_window_plugins(GtkShell& shell) {
  auto st = std::make_shared<WindowPluginState>();
  const std::string w = "plugin:window|";

  add_window_command(shell, w + "show", [](ViewEntry& e, const PluginInvocation&) {
    gtk_widget_show(e.window);
    return ok();
  });
  add_window_command(shell, w + "hide", [](ViewEntry& e, const PluginInvocation&) {
    gtk_widget_hide(e.window);
    return ok();
  });
  // As the user's close: the application's close handling decides (the main window only hides).
  add_window_command(shell, w + "close", [](ViewEntry& e, const PluginInvocation&) {
    gtk_window_close(GTK_WINDOW(e.window));
    return ok();
  });
  add_window_command(shell, w + "set_focus", [](ViewEntry& e, const PluginInvocation&) {
    gtk_window_present(GTK_WINDOW(e.window));
    gtk_widget_grab_focus(GTK_WIDGET(e.view));
    return ok();
  });
  add_window_command(shell, w + "minimize", [](ViewEntry& e, const PluginInvocation&) {
    gtk_window_iconify(GTK_WINDOW(e.window));
    return ok();
  });
  add_window_command(shell, w + "unminimize", [](ViewEntry& e, const PluginInvocation&) {
    gtk_window_deiconify(GTK_WINDOW(e.window));
    return ok();
  });
  add_window_command(shell, w + "maximize", [](ViewEntry& e, const PluginInvocation&) {
    gtk_window_maximize(GTK_WINDOW(e.window));
    return ok();
  });
  add_window_command(shell, w + "unmaximize", [](ViewEntry& e, const PluginInvocation&) {
    gtk_window_unmaximize(GTK_WINDOW(e.window));
    return ok();
  });
  auto toggle = [](ViewEntry& e) {
    if (gtk_window_is_maximized(GTK_WINDOW(e.window))) {
      gtk_window_unmaximize(GTK_WINDOW(e.window));
    } else {
      gtk_window_maximize(GTK_WINDOW(e.window));
    }
  };
  add_window_command(shell, w + "toggle_maximize", [toggle](ViewEntry& e, const PluginInvocation&) {
    toggle(e);
    return ok();
  });
  // The title bar's double click: only a window the user may resize changes.
  add_window_command(shell, w + "internal_toggle_maximize", [toggle](ViewEntry& e, const PluginInvocation&) {
    if (gtk_window_get_resizable(GTK_WINDOW(e.window))) toggle(e);
    return ok();
  });
  add_window_command(shell, w + "start_dragging", [](ViewEntry& e, const PluginInvocation&) {
    GdkDisplay* d = gtk_widget_get_display(e.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    int x = 0, y = 0;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(e.window), 1, x, y, GDK_CURRENT_TIME);
    return ok();
  });
  add_window_command(shell, w + "set_position", [](ViewEntry& e, const PluginInvocation& call) {
    auto [x, y] = dimension_arg(call, e, "x", "y");
    gtk_window_move(GTK_WINDOW(e.window), static_cast<int>(x), static_cast<int>(y));
    return ok();
  });
  add_window_command(shell, w + "set_size", [](ViewEntry& e, const PluginInvocation& call) {
    auto [width, height] = dimension_arg(call, e, "width", "height");
    if (width < 1 || height < 1) return PluginResult(std::unexpected(std::string("window sizes must be positive")));
    e.width = static_cast<int>(width + 0.5);
    e.height = static_cast<int>(height + 0.5);
    apply_size_request(e);
    gtk_window_resize(GTK_WINDOW(e.window), e.width, e.height);
    return ok();
  });
  add_window_command(shell, w + "set_always_on_top", [](ViewEntry& e, const PluginInvocation& call) {
    bool on = flag_arg(call);
    e.keep_above = on;
    gtk_window_set_keep_above(GTK_WINDOW(e.window), on);
    return ok();
  });
  // Mouse input passes through the window while its input shape is empty.
  add_window_command(shell, w + "set_ignore_cursor_events", [](ViewEntry& e, const PluginInvocation& call) {
    bool ignore = flag_arg(call);
    if (ignore) {
      cairo_region_t* empty = cairo_region_create();
      gtk_widget_input_shape_combine_region(e.window, empty);
      cairo_region_destroy(empty);
    } else {
      gtk_widget_input_shape_combine_region(e.window, nullptr);
    }
    return ok();
  });
  add_window_command(shell, w + "set_fullscreen", [st](ViewEntry& e, const PluginInvocation& call) {
    set_fullscreen(*st, e, flag_arg(call));
    return ok();
  });

  add_state_query(shell, w + "is_fullscreen", [st](ViewEntry& e) { return is_fullscreen(*st, e); });
  add_state_query(shell, w + "is_maximized",
                  [](ViewEntry& e) { return gtk_window_is_maximized(GTK_WINDOW(e.window)) != FALSE; });
  add_state_query(shell, w + "is_minimized", [](ViewEntry& e) { return gdk_state_has(e, GDK_WINDOW_STATE_ICONIFIED); });
  add_state_query(shell, w + "is_focused",
                  [](ViewEntry& e) { return gtk_window_is_active(GTK_WINDOW(e.window)) != FALSE; });
  add_state_query(shell, w + "is_decorated",
                  [](ViewEntry& e) { return gtk_window_get_decorated(GTK_WINDOW(e.window)) != FALSE; });
  add_state_query(shell, w + "is_resizable",
                  [](ViewEntry& e) { return gtk_window_get_resizable(GTK_WINDOW(e.window)) != FALSE; });
  // GTK windows can always be asked to maximize and minimize.
  add_state_query(shell, w + "is_maximizable", [](ViewEntry&) { return true; });
  add_state_query(shell, w + "is_minimizable", [](ViewEntry&) { return true; });
  add_state_query(shell, w + "is_closable",
                  [](ViewEntry& e) { return gtk_window_get_deletable(GTK_WINDOW(e.window)) != FALSE; });
  add_state_query(shell, w + "is_visible", [](ViewEntry& e) { return gtk_widget_get_visible(e.window) != FALSE; });
  add_state_query(shell, w + "is_enabled", [](ViewEntry& e) { return gtk_widget_get_sensitive(e.window) != FALSE; });
  add_state_query(shell, w + "is_always_on_top", [](ViewEntry& e) { return e.keep_above; });

  add_window_command(shell, w + "inner_position", [](ViewEntry& e, const PluginInvocation&) {
    int s = scale_of(e), x = 0, y = 0;
    if (GdkWindow* g = gtk_widget_get_window(e.window)) {
      gdk_window_get_origin(g, &x, &y);
    } else {
      gtk_window_get_position(GTK_WINDOW(e.window), &x, &y);
    }
    return PluginResult(position(x * s, y * s));
  });
  add_window_command(shell, w + "outer_position", [](ViewEntry& e, const PluginInvocation&) {
    int s = scale_of(e);
    GdkRectangle r{};
    if (GdkWindow* g = gtk_widget_get_window(e.window)) {
      gdk_window_get_frame_extents(g, &r);
    } else {
      gtk_window_get_position(GTK_WINDOW(e.window), &r.x, &r.y);
    }
    return PluginResult(position(r.x * s, r.y * s));
  });
  add_window_command(shell, w + "inner_size", [](ViewEntry& e, const PluginInvocation&) {
    int s = scale_of(e), width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(e.window), &width, &height);
    return PluginResult(size(width * s, height * s));
  });
  add_window_command(shell, w + "outer_size", [](ViewEntry& e, const PluginInvocation&) {
    int s = scale_of(e);
    GdkRectangle r{};
    if (GdkWindow* g = gtk_widget_get_window(e.window)) {
      gdk_window_get_frame_extents(g, &r);
    } else {
      gtk_window_get_size(GTK_WINDOW(e.window), &r.width, &r.height);
    }
    return PluginResult(size(r.width * s, r.height * s));
  });
  add_window_command(shell, w + "scale_factor", [](ViewEntry& e, const PluginInvocation&) {
    return PluginResult(json::Value(static_cast<double>(scale_of(e))));
  });
  add_window_command(shell, w + "current_monitor",
                     [](ViewEntry& e, const PluginInvocation&) { return PluginResult(monitor_json(monitor_of(e))); });
  add_window_command(shell, w + "primary_monitor", [](ViewEntry& e, const PluginInvocation&) {
    return PluginResult(monitor_json(primary_monitor(gtk_widget_get_display(e.window))));
  });
  add_window_command(shell, w + "available_monitors", [](ViewEntry& e, const PluginInvocation&) {
    GdkDisplay* d = gtk_widget_get_display(e.window);
    json::Value list = json::Value::array();
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return PluginResult(std::move(list));
  });
  // The point is in physical pixels of the desktop.
  add_window_command(shell, w + "monitor_from_point", [](ViewEntry& e, const PluginInvocation& call) {
    double x = call.args.read("x", json::read_f64);
    double y = call.args.read("y", json::read_f64);
    GdkDisplay* d = gtk_widget_get_display(e.window);
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      int s = gdk_monitor_get_scale_factor(m);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s) {
        return PluginResult(monitor_json(m));
      }
    }
    return PluginResult(json::Value(nullptr));
  });
  add_window_command(shell, w + "cursor_position", [](ViewEntry& e, const PluginInvocation&) {
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(e.window)));
    int x = 0, y = 0;
    if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
    double s = scale_of(e);
    return PluginResult(position(x * s, y * s));
  });
  add_window_command(shell, w + "title", [](ViewEntry& e, const PluginInvocation&) {
    const char* t = gtk_window_get_title(GTK_WINDOW(e.window));
    return PluginResult(json::Value(t ? t : ""));
  });
  add_window_command(shell, w + "theme",
                     [](ViewEntry& e, const PluginInvocation&) { return PluginResult(json::Value(theme_of(e))); });
  add_shell_plugin(shell, w + "get_all_windows", [](GtkShell& s, const PluginInvocation&) {
    json::Value list = json::Value::array();
    for (const auto& [label, entry] : s.internals().views) {
      if (entry->window != nullptr) list.push_back(json::Value(label));
    }
    return PluginResult(std::move(list));
  });

  const std::string v = "plugin:webview|";
  // One web view fills each window and carries the window's label.
  add_shell_plugin(shell, v + "get_all_webviews", [](GtkShell& s, const PluginInvocation&) {
    json::Value list = json::Value::array();
    for (const auto& [label, entry] : s.internals().views) {
      if (entry->window != nullptr) list.push_back(json::obj({{"label", label}, {"windowLabel", label}}));
    }
    return PluginResult(std::move(list));
  });
  auto view_allocation = [](ViewEntry& e) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(e.view), &a);
    return a;
  };
  add_window_command(shell, v + "webview_position", [view_allocation](ViewEntry& e, const PluginInvocation&) {
    auto a = view_allocation(e);
    int s = scale_of(e);
    return PluginResult(position(std::max(a.x, 0) * s, std::max(a.y, 0) * s));
  });
  add_window_command(shell, v + "webview_size", [view_allocation](ViewEntry& e, const PluginInvocation&) {
    auto a = view_allocation(e);
    int s = scale_of(e);
    return PluginResult(size(std::max(a.width, 0) * s, std::max(a.height, 0) * s));
  });
  // The inspector exists only where the web view's developer extras are on.
  add_window_command(shell, v + "internal_toggle_devtools", [](ViewEntry& e, const PluginInvocation&) {
    WebKitSettings* settings = webkit_web_view_get_settings(e.view);
    if (!webkit_settings_get_enable_developer_extras(settings)) return ok();
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(e.view);
    if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector) != nullptr) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return ok();
  });
}

}  // namespace veltrom::shell_gtk
