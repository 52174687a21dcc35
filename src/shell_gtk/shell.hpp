#pragma once

// The desktop shell on GTK 3 + WebKitGTK: windows with one web view each, the app scheme that
// serves the front end, the page bridge (commands and events) and the tray icon. Every call of a
// page, a plugin command included, goes to the invoke handler (the back end's dispatcher).
// GTK and WebKit headers stay inside the .cpp files.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "assets/asset_provider.hpp"
#include "json/value.hpp"
#include "platform/shell.hpp"

namespace veltrom::shell_gtk {

// The scheme and origin of the application's own pages.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Target of the shell's own log events (outside the back end's module tree).
inline constexpr std::string_view kShellLogTarget = "veltrom_shell";

// Answer channel of one call from a page. Exactly one of resolve / reject takes effect; later
// calls are ignored. Callable from any thread.
class IpcReply {
 public:
  virtual ~IpcReply() = default;
  // Resolves the page's promise with one JSON text.
  virtual void resolve(std::string json) = 0;
  // Rejects the page's promise with this text (the page receives it as a string).
  virtual void reject(std::string text) = 0;
};

// One call from a page.
struct IpcCall {
  std::string command;
  std::string args_json;  // the arguments as one JSON text ("{}" when the page gave none)
  json::Value args;       // the same arguments as read from the page's message
  std::string window_label;
  std::shared_ptr<IpcReply> reply;
};

// Handles a call from a page. Returns false for an unknown name, without answering; the shell
// then rejects the call with "Command <name> not found".
using InvokeHandler = std::function<bool(const IpcCall& call)>;

// A window and its web view, as the application or a page asks for them.
struct WindowOptions {
  std::string label;
  std::string url = "index.html";  // a path of the app scheme
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height;
  std::optional<double> x, y;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool fullscreen = false;
  bool maximized = false;
};

// The main window of the application.
WindowOptions main_window_options();

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };
  Kind kind;
  bool prevent_close = false;  // set by the handler of a close request to keep the window
};

struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind;
  std::optional<int> code;
};

struct ShellOptions {
  std::shared_ptr<const assets::AssetProvider> assets;
  bool hardware_acceleration = true;
  // PNG of the default window icon; the shell drops it (with a warning) when it cannot be read.
  std::optional<std::string> window_icon_png;
  // Where the web views keep cookies, storage and cache; empty: nothing is kept on disk.
  std::string data_dir;
  std::string cache_dir;
  InvokeHandler invoke;
  std::function<void(platform::Window& window, WindowEvent& event)> on_window_event;
  std::function<void(const RunEvent& event)> on_run_event;
};

class GtkShell final : public platform::Shell {
 public:
  // Call on the main thread, after gtk_init.
  explicit GtkShell(ShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Creates a window with its web view, loading `options.url` from the app scheme.
  std::expected<std::shared_ptr<platform::Window>, std::string> create_window(const WindowOptions& options);

  // Runs `setup` once, then the event loop until the application exits; returns the exit code.
  // A failing setup ends with the program fault "Failed to setup app: <error>".
  int run(const std::function<std::expected<void, std::string>()>& setup);

  // Handles one call from a page of `window_label` as the bridge does after its checks: to the
  // invoke handler, or the not-found answer.
  void route(const IpcCall& call);

  // platform::Shell
  std::shared_ptr<platform::Window> main_window() override;
  std::shared_ptr<platform::Window> window(std::string_view label) override;
  std::expected<void, std::string> create_tray(platform::TraySpec tray_def) override;
  bool remove_tray(std::string_view id) override;
  void request_exit(int code) override;
  void run_on_main(std::function<void()> fn) override;
  bool on_main_thread() const override;
  void emit(std::string_view event, std::string payload_json) override;
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;

  // Event subscriptions of the page in a window (the event plugin keeps them). Main thread only.
  int listen(std::string_view label, std::string event) override;
  void unlisten(std::string_view label, std::string_view event, int id) override;

  // Test and diagnostic hooks.
  const ShellOptions& options() const;
  // Whether the tray with this id exists.
  bool has_tray(std::string_view id) const;
  // Triggers a tray menu item as a click would.
  void activate_tray_item(std::string_view tray_id, std::string_view item_id);

  struct Impl;
  // The shell's internal state, for the shell's own files and its tests.
  Impl& internals() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// The script that the shell injects into the top frame of every app page, with its token.
std::string bridge_script(std::string_view token);

}  // namespace veltrom::shell_gtk
