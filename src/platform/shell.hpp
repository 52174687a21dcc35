#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrom::platform {

// Places and sizes on the desktop, in physical pixels.
struct Position {
  int x = 0, y = 0;
};

struct Size {
  int width = 0, height = 0;
};

// One monitor of the display, in physical pixels.
struct Monitor {
  std::optional<std::string> name;
  Position position;
  Size size;
  // The part of the monitor that panels and docks leave to windows.
  Position work_area_position;
  Size work_area_size;
  int scale_factor = 1;
};

enum class Theme { Light, Dark };

// One native window of the desktop shell. Every call is a request carried out on the shell's
// event loop (the main thread); failures come back as the shell's error text.
class Window {
 public:
  virtual ~Window() = default;

  virtual std::string label() const = 0;

  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> minimize() = 0;
  virtual std::expected<void, std::string> unminimize() = 0;
  virtual std::expected<void, std::string> maximize() = 0;
  virtual std::expected<void, std::string> unmaximize() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  // Moves the window to the workspace the person is on, where the window manager has workspaces;
  // a window not yet shown is left as it is (it appears there when shown).
  virtual std::expected<void, std::string> move_to_current_workspace() = 0;
  virtual std::expected<void, std::string> set_always_on_top(bool on) = 0;

  virtual std::expected<bool, std::string> is_maximized() const = 0;
  virtual std::expected<bool, std::string> is_minimized() const = 0;
  virtual std::expected<bool, std::string> is_focused() const = 0;
  virtual std::expected<bool, std::string> is_visible() const = 0;
  virtual std::expected<bool, std::string> is_always_on_top() const = 0;
  virtual std::expected<std::string, std::string> title() const = 0;

  // Sizes are logical (device-independent) pixels; the shell scales them by the monitor's
  // scale factor.
  virtual std::expected<void, std::string> set_resizable(bool resizable) = 0;
  virtual std::expected<void, std::string> set_min_size(double width, double height) = 0;
  virtual std::expected<void, std::string> set_size(double width, double height) = 0;
  virtual std::expected<void, std::string> center() = 0;
  virtual std::expected<void, std::string> set_position(double x, double y) = 0;

  // As the user's close: the application's close handling decides.
  virtual std::expected<void, std::string> close() = 0;
  // Full screen by the window manager where it offers it; without one the window is laid over
  // its monitor and given back its place and size afterwards.
  virtual std::expected<void, std::string> set_fullscreen(bool on) = 0;
  // Mouse input passes through the window while it ignores the cursor.
  virtual std::expected<void, std::string> set_ignore_cursor_events(bool ignore) = 0;
  // Moves the window with the mouse from where the pointer is, as a drag of its title bar.
  virtual std::expected<void, std::string> start_dragging() = 0;
  // Opens the web view's inspector, or closes it when open; nothing where the web view has no
  // developer extras.
  virtual std::expected<void, std::string> toggle_devtools() = 0;

  virtual std::expected<bool, std::string> is_fullscreen() const = 0;
  virtual std::expected<bool, std::string> is_decorated() const = 0;
  virtual std::expected<bool, std::string> is_resizable() const = 0;
  virtual std::expected<bool, std::string> is_closable() const = 0;
  virtual std::expected<bool, std::string> is_enabled() const = 0;
  virtual std::expected<Theme, std::string> theme() const = 0;

  // Geometry in physical pixels. The inner rectangle is the window's content, the outer one
  // includes the frame.
  virtual std::expected<int, std::string> scale_factor() const = 0;
  virtual std::expected<Position, std::string> inner_position() const = 0;
  virtual std::expected<Position, std::string> outer_position() const = 0;
  virtual std::expected<Size, std::string> inner_size() const = 0;
  virtual std::expected<Size, std::string> outer_size() const = 0;
  // The web view inside the window, relative to the window.
  virtual std::expected<Position, std::string> webview_position() const = 0;
  virtual std::expected<Size, std::string> webview_size() const = 0;
  // The pointer on the desktop.
  virtual std::expected<Position, std::string> cursor_position() const = 0;

  // Monitors of the window's display: the one the window is on (none before it is shown), the
  // primary one (the first where none is marked so), all of them.
  virtual std::expected<std::optional<Monitor>, std::string> current_monitor() const = 0;
  virtual std::expected<std::optional<Monitor>, std::string> primary_monitor() const = 0;
  virtual std::expected<std::vector<Monitor>, std::string> monitors() const = 0;
};

// Sends events to the pages of the open windows. Callable from any thread: the shell carries
// the delivery out on its event loop. The payload is one JSON text.
class PageEmitter {
 public:
  virtual ~PageEmitter() = default;
  // To every window whose page listens for the event.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // To the window with this label only.
  virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;

  // A page's subscription to an event, by the id that `unlisten` takes back. A host that hands
  // every event to its one reader (veltrom-ipc) keeps no list and only numbers the subscriptions;
  // the desktop shell delivers an event only to the windows that listen for it.
  virtual int listen(std::string_view label, std::string event);
  virtual void unlisten(std::string_view label, std::string_view event, int id);

 private:
  std::atomic<int> next_listener_id_{0};
};

// Drops every event; for hosts and tests without a page.
class NullEmitter final : public PageEmitter {
 public:
  void emit(std::string_view, std::string) override {}
  void emit_to(std::string_view, std::string_view, std::string) override {}
};

// Tray icon of the notification area.
struct TrayMenuItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::optional<std::string> icon_png;  // PNG bytes; none gives an icon without an image
  std::vector<TrayMenuItem> items;
  std::function<void(const std::string& item_id)> on_menu_event;
  // The menu item that a click on the icon itself chooses, where the tray host reports such
  // clicks; empty for none.
  std::string click_item;
};

// What the back end needs of the desktop shell. Unless said otherwise, calls are made on the
// shell's event loop (the main thread).
class Shell : public PageEmitter {
 public:
  // The window labelled "main", or null when there is none.
  virtual std::shared_ptr<Window> main_window() = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;

  virtual std::expected<void, std::string> create_tray(TraySpec tray_def) = 0;
  // Removes the tray icon with this id; false when there is none.
  virtual bool remove_tray(std::string_view id) = 0;

  // Asks the application to exit with this code. Callable from any thread.
  virtual void request_exit(int code) = 0;

  // Runs `fn` on the event loop. Callable from any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Whether the caller runs on the shell's event loop.
  virtual bool on_main_thread() const { return true; }
};

}  // namespace veltrom::platform
