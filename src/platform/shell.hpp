#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrom::platform {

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
};

}  // namespace veltrom::platform
