// Window handles of the GTK shell: platform::Window on a GTK window and the web view it holds.

#include <algorithm>
#include <cmath>

#include "shell_gtk/shell_internal.hpp"
#include "text/unicode.hpp"

// X11 last: its macros stay out of the headers above.
#include <gdk/gdkx.h>

namespace veltrom::shell_gtk {

namespace {

int scale_of(const ViewEntry& e) { return gtk_widget_get_scale_factor(e.window); }

platform::Monitor monitor_of(GdkMonitor* m) {
  int s = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, w;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &w);
  platform::Monitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.position = {g.x * s, g.y * s};
  out.size = {g.width * s, g.height * s};
  out.work_area_position = {w.x * s, w.y * s};
  out.work_area_size = {w.width * s, w.height * s};
  out.scale_factor = s;
  return out;
}

GdkMonitor* window_monitor(const ViewEntry& e) {
  GdkDisplay* d = gtk_widget_get_display(e.window);
  GdkWindow* w = gtk_widget_get_window(e.window);
  return w != nullptr ? gdk_display_get_monitor_at_window(d, w) : nullptr;
}

GdkMonitor* primary_monitor_of(GdkDisplay* d) {
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // A display that marks no monitor as primary has its first one as such.
  return m != nullptr ? m : gdk_display_get_monitor(d, 0);
}

bool gdk_state_has(const ViewEntry& e, GdkWindowState bit) {
  GdkWindow* w = gtk_widget_get_window(e.window);
  return w != nullptr && (gdk_window_get_state(w) & bit) != 0;
}

bool wm_offers_fullscreen(const ViewEntry& e) {
  GdkDisplay* d = gtk_widget_get_display(e.window);
  if (!GDK_IS_X11_DISPLAY(d)) return true;
  return gdk_x11_screen_supports_net_wm_hint(gtk_widget_get_screen(e.window),
                                             gdk_atom_intern_static_string("_NET_WM_STATE_FULLSCREEN")) != FALSE;
}

void set_fullscreen_of(ViewEntry& e, bool on) {
  auto& fs = e.fullscreen;
  if (on) {
    if (fs.emulated) return;
    if (wm_offers_fullscreen(e)) {
      gtk_window_fullscreen(GTK_WINDOW(e.window));
      return;
    }
    GdkMonitor* m = window_monitor(e);
    if (m == nullptr) m = primary_monitor_of(gtk_widget_get_display(e.window));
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

platform::Theme theme_of(const ViewEntry& e) {
  GtkSettings* settings = gtk_settings_get_for_screen(gtk_widget_get_screen(e.window));
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name ? text::ascii_lower(name) : std::string();
  g_free(name);
  bool dark = prefer_dark || theme.ends_with("-dark") || theme.ends_with(":dark");
  return dark ? platform::Theme::Dark : platform::Theme::Light;
}

// The pointer of the display's default seat, in logical pixels of the desktop.
platform::Position pointer_position(const ViewEntry& e) {
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(e.window)));
  platform::Position p;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &p.x, &p.y);
  return p;
}

// The frame of the window on the desktop, or its place and size before it has one.
GdkRectangle frame_of(const ViewEntry& e) {
  GdkRectangle r{};
  if (GdkWindow* g = gtk_widget_get_window(e.window)) {
    gdk_window_get_frame_extents(g, &r);
  } else {
    gtk_window_get_position(GTK_WINDOW(e.window), &r.x, &r.y);
    gtk_window_get_size(GTK_WINDOW(e.window), &r.width, &r.height);
  }
  return r;
}

GtkAllocation view_allocation(const ViewEntry& e) {
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(e.view), &a);
  return a;
}

class ShellWindow final : public platform::Window {
 public:
  ShellWindow(std::weak_ptr<GtkShell::Impl> impl, std::string label, uint64_t id)
      : impl_(std::move(impl)), label_(std::move(label)), id_(id) {}

  std::string label() const override { return label_; }

  std::expected<void, std::string> show() override {
    return with([](ViewEntry& e) { gtk_widget_show(e.window); });
  }
  std::expected<void, std::string> hide() override {
    return with([](ViewEntry& e) { gtk_widget_hide(e.window); });
  }
  std::expected<void, std::string> minimize() override {
    return with([](ViewEntry& e) { gtk_window_iconify(GTK_WINDOW(e.window)); });
  }
  std::expected<void, std::string> unminimize() override {
    return with([](ViewEntry& e) { gtk_window_deiconify(GTK_WINDOW(e.window)); });
  }
  std::expected<void, std::string> maximize() override {
    return with([](ViewEntry& e) { gtk_window_maximize(GTK_WINDOW(e.window)); });
  }
  std::expected<void, std::string> unmaximize() override {
    return with([](ViewEntry& e) { gtk_window_unmaximize(GTK_WINDOW(e.window)); });
  }
  std::expected<void, std::string> set_focus() override {
    return with([](ViewEntry& e) {
      gtk_window_present(GTK_WINDOW(e.window));
      gtk_widget_grab_focus(GTK_WIDGET(e.view));
    });
  }
  std::expected<void, std::string> move_to_current_workspace() override {
    return with([](ViewEntry& e) {
      GdkWindow* window = gtk_widget_get_window(e.window);
      if (window != nullptr && GDK_IS_X11_WINDOW(window)) gdk_x11_window_move_to_current_desktop(window);
    });
  }
  std::expected<void, std::string> set_always_on_top(bool on) override {
    return with([on](ViewEntry& e) {
      e.keep_above = on;
      gtk_window_set_keep_above(GTK_WINDOW(e.window), on);
    });
  }

  std::expected<bool, std::string> is_maximized() const override {
    return query([](ViewEntry& e) { return gtk_window_is_maximized(GTK_WINDOW(e.window)) != FALSE; });
  }
  std::expected<bool, std::string> is_minimized() const override {
    return query([](ViewEntry& e) { return gdk_state_has(e, GDK_WINDOW_STATE_ICONIFIED); });
  }
  std::expected<bool, std::string> is_focused() const override {
    return query([](ViewEntry& e) { return gtk_window_is_active(GTK_WINDOW(e.window)) != FALSE; });
  }
  std::expected<bool, std::string> is_visible() const override {
    return query([](ViewEntry& e) { return gtk_widget_get_visible(e.window) != FALSE; });
  }
  std::expected<bool, std::string> is_always_on_top() const override {
    return query([](ViewEntry& e) { return e.keep_above; });
  }
  std::expected<std::string, std::string> title() const override {
    return query([](ViewEntry& e) {
      const char* t = gtk_window_get_title(GTK_WINDOW(e.window));
      return std::string(t ? t : "");
    });
  }

  std::expected<void, std::string> set_resizable(bool resizable) override {
    return with([resizable](ViewEntry& e) {
      gtk_window_set_resizable(GTK_WINDOW(e.window), resizable);
      e.resizable = resizable;
      apply_size_request(e);
    });
  }
  std::expected<void, std::string> set_min_size(double width, double height) override {
    return with([width, height](ViewEntry& e) {
      e.min_width = static_cast<int>(std::lround(width));
      e.min_height = static_cast<int>(std::lround(height));
      GdkGeometry hints{};
      hints.min_width = e.min_width;
      hints.min_height = e.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(e.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
      apply_size_request(e);
    });
  }
  std::expected<void, std::string> set_size(double width, double height) override {
    return with([width, height](ViewEntry& e) {
      e.width = static_cast<int>(std::lround(width));
      e.height = static_cast<int>(std::lround(height));
      apply_size_request(e);
      gtk_window_resize(GTK_WINDOW(e.window), e.width, e.height);
    });
  }
  std::expected<void, std::string> center() override {
    return with([](ViewEntry& e) { center_window(e); });
  }
  std::expected<void, std::string> set_position(double x, double y) override {
    return with(
        [x, y](ViewEntry& e) { gtk_window_move(GTK_WINDOW(e.window), static_cast<int>(x), static_cast<int>(y)); });
  }

  std::expected<void, std::string> close() override {
    return with([](ViewEntry& e) { gtk_window_close(GTK_WINDOW(e.window)); });
  }
  std::expected<void, std::string> set_fullscreen(bool on) override {
    return with([on](ViewEntry& e) { set_fullscreen_of(e, on); });
  }
  // An empty input shape lets every click through.
  std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
    return with([ignore](ViewEntry& e) {
      if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(e.window, empty);
        cairo_region_destroy(empty);
      } else {
        gtk_widget_input_shape_combine_region(e.window, nullptr);
      }
    });
  }
  std::expected<void, std::string> start_dragging() override {
    return with([](ViewEntry& e) {
      platform::Position p = pointer_position(e);
      gtk_window_begin_move_drag(GTK_WINDOW(e.window), 1, p.x, p.y, GDK_CURRENT_TIME);
    });
  }
  std::expected<void, std::string> toggle_devtools() override {
    return with([](ViewEntry& e) {
      WebKitSettings* settings = webkit_web_view_get_settings(e.view);
      if (!webkit_settings_get_enable_developer_extras(settings)) return;
      WebKitWebInspector* inspector = webkit_web_view_get_inspector(e.view);
      if (webkit_web_inspector_is_attached(inspector) || webkit_web_inspector_get_web_view(inspector) != nullptr) {
        webkit_web_inspector_close(inspector);
      } else {
        webkit_web_inspector_show(inspector);
      }
    });
  }

  std::expected<bool, std::string> is_fullscreen() const override {
    return query([](ViewEntry& e) { return e.fullscreen.emulated || gdk_state_has(e, GDK_WINDOW_STATE_FULLSCREEN); });
  }
  std::expected<bool, std::string> is_decorated() const override {
    return query([](ViewEntry& e) { return gtk_window_get_decorated(GTK_WINDOW(e.window)) != FALSE; });
  }
  std::expected<bool, std::string> is_resizable() const override {
    return query([](ViewEntry& e) { return gtk_window_get_resizable(GTK_WINDOW(e.window)) != FALSE; });
  }
  std::expected<bool, std::string> is_closable() const override {
    return query([](ViewEntry& e) { return gtk_window_get_deletable(GTK_WINDOW(e.window)) != FALSE; });
  }
  std::expected<bool, std::string> is_enabled() const override {
    return query([](ViewEntry& e) { return gtk_widget_get_sensitive(e.window) != FALSE; });
  }
  std::expected<platform::Theme, std::string> theme() const override {
    return query([](ViewEntry& e) { return theme_of(e); });
  }

  std::expected<int, std::string> scale_factor() const override {
    return query([](ViewEntry& e) { return scale_of(e); });
  }
  std::expected<platform::Position, std::string> inner_position() const override {
    return query([](ViewEntry& e) {
      int s = scale_of(e), x = 0, y = 0;
      if (GdkWindow* g = gtk_widget_get_window(e.window)) {
        gdk_window_get_origin(g, &x, &y);
      } else {
        gtk_window_get_position(GTK_WINDOW(e.window), &x, &y);
      }
      return platform::Position{x * s, y * s};
    });
  }
  std::expected<platform::Position, std::string> outer_position() const override {
    return query([](ViewEntry& e) {
      int s = scale_of(e);
      GdkRectangle r = frame_of(e);
      return platform::Position{r.x * s, r.y * s};
    });
  }
  std::expected<platform::Size, std::string> inner_size() const override {
    return query([](ViewEntry& e) {
      int s = scale_of(e), width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(e.window), &width, &height);
      return platform::Size{width * s, height * s};
    });
  }
  std::expected<platform::Size, std::string> outer_size() const override {
    return query([](ViewEntry& e) {
      int s = scale_of(e);
      GdkRectangle r = frame_of(e);
      return platform::Size{r.width * s, r.height * s};
    });
  }
  std::expected<platform::Position, std::string> webview_position() const override {
    return query([](ViewEntry& e) {
      GtkAllocation a = view_allocation(e);
      int s = scale_of(e);
      return platform::Position{std::max(a.x, 0) * s, std::max(a.y, 0) * s};
    });
  }
  std::expected<platform::Size, std::string> webview_size() const override {
    return query([](ViewEntry& e) {
      GtkAllocation a = view_allocation(e);
      int s = scale_of(e);
      return platform::Size{std::max(a.width, 0) * s, std::max(a.height, 0) * s};
    });
  }
  std::expected<platform::Position, std::string> cursor_position() const override {
    return query([](ViewEntry& e) {
      platform::Position p = pointer_position(e);
      int s = scale_of(e);
      return platform::Position{p.x * s, p.y * s};
    });
  }

  std::expected<std::optional<platform::Monitor>, std::string> current_monitor() const override {
    return query([](ViewEntry& e) { return monitor_or_none(window_monitor(e)); });
  }
  std::expected<std::optional<platform::Monitor>, std::string> primary_monitor() const override {
    return query([](ViewEntry& e) { return monitor_or_none(primary_monitor_of(gtk_widget_get_display(e.window))); });
  }
  std::expected<std::vector<platform::Monitor>, std::string> monitors() const override {
    return query([](ViewEntry& e) {
      GdkDisplay* d = gtk_widget_get_display(e.window);
      const int count = gdk_display_get_n_monitors(d);
      std::vector<platform::Monitor> list;
      list.reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) list.push_back(monitor_of(gdk_display_get_monitor(d, i)));
      return list;
    });
  }

 private:
  static std::optional<platform::Monitor> monitor_or_none(GdkMonitor* m) {
    if (m == nullptr) return std::nullopt;
    return monitor_of(m);
  }
  template <typename F>
  std::expected<void, std::string> with(F&& f) const {
    ViewEntry* e = entry();
    if (e == nullptr) return std::unexpected(std::string("window not found"));
    f(*e);
    return {};
  }
  template <typename F>
  auto query(F&& f) const -> std::expected<decltype(f(std::declval<ViewEntry&>())), std::string> {
    ViewEntry* e = entry();
    if (e == nullptr) return std::unexpected(std::string("window not found"));
    return f(*e);
  }
  ViewEntry* entry() const {
    auto impl = impl_.lock();
    if (!impl) return nullptr;
    auto it = impl->views.find(label_);
    if (it == impl->views.end() || it->second->id != id_ || it->second->window == nullptr) return nullptr;
    return it->second.get();
  }

  std::weak_ptr<GtkShell::Impl> impl_;
  std::string label_;
  uint64_t id_;
};

}  // namespace

std::shared_ptr<platform::Window> window_handle(const std::shared_ptr<GtkShell::Impl>& impl, const ViewEntry& e) {
  return std::make_shared<ShellWindow>(impl, e.label, e.id);
}

// A window that the user may not resize keeps exactly its size; a resizable one may not be made
// smaller than its minimum size.
void apply_size_request(ViewEntry& e) {
  if (!e.resizable) {
    gtk_widget_set_size_request(e.window, e.width, e.height);
  } else {
    gtk_widget_set_size_request(e.window, e.min_width > 0 ? e.min_width : -1, e.min_height > 0 ? e.min_height : -1);
  }
}

void center_window(ViewEntry& e) {
  GdkDisplay* display = gtk_widget_get_display(e.window);
  GdkWindow* gdk_window = gtk_widget_get_window(e.window);
  GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                              : gdk_display_get_primary_monitor(display);
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  int x = area.x + (area.width - e.width) / 2;
  int y = area.y + (area.height - e.height) / 2;
  gtk_window_move(GTK_WINDOW(e.window), x < area.x ? area.x : x, y < area.y ? area.y : y);
}

}  // namespace veltrom::shell_gtk
