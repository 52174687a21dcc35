/*
 * Keeps windows, trays, events and exit requests in plain public fields that a test can set
 * beforehand and read afterwards. Window operations pass through op and window queries through
 * query, which log the call and refuse it if its name is in `failing`. The shell finds windows
 * that add_window has registered. Work given to run_on_main waits in a queue until run_posted runs
 * it on the calling thread.
 */
#pragma once

// An in-memory desktop shell for unit tests of the logic around windows, the tray and events:
// windows record their state, failures can be switched on per operation, and work posted to the
// "main thread" runs when the test calls run_posted().

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace veltrom::test {

// Each method hands its own name to op or query, and that name is the key for both `calls` and
// `failing`. There is no lock, so use a window from one thread at a time.
class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  // Neither recorded nor able to fail, unlike the other queries.
  std::string label() const override { return label_; }

  std::expected<void, std::string> show() override {
    // The lambda runs inside op, and not at all when the operation is refused, so a failed show
    // leaves `visible` as it was.
    return op("show", [&] { visible = true; });
  }
  std::expected<void, std::string> hide() override {
    return op("hide", [&] { visible = false; });
  }
  std::expected<void, std::string> minimize() override {
    // The flags are independent: minimizing changes neither `visible` nor `focused`.
    return op("minimize", [&] { minimized = true; });
  }
  std::expected<void, std::string> unminimize() override {
    return op("unminimize", [&] { minimized = false; });
  }
  std::expected<void, std::string> maximize() override {
    return op("maximize", [&] { maximized = true; });
  }
  std::expected<void, std::string> unmaximize() override {
    return op("unmaximize", [&] { maximized = false; });
  }
  std::expected<void, std::string> set_focus() override {
    // No method here clears this again; a test that needs an unfocused window resets the field.
    return op("set_focus", [&] { focused = true; });
  }
  std::expected<void, std::string> move_to_current_workspace() override {
    // Changes no state; the entry in `calls` is its one trace. start_dragging works the same way.
    return op("move_to_current_workspace", [] {});
  }
  std::expected<void, std::string> set_always_on_top(bool on) override {
    // The argument is part of the name, so a test can refuse switching on while switching off
    // still works. A plain "set_always_on_top" in `failing` matches neither.
    return op(on ? "set_always_on_top(true)" : "set_always_on_top(false)", [&] { on_top = on; });
  }

  std::expected<bool, std::string> is_maximized() const override { return query("is_maximized", maximized); }
  std::expected<bool, std::string> is_minimized() const override { return query("is_minimized", minimized); }
  std::expected<bool, std::string> is_focused() const override { return query("is_focused", focused); }
  std::expected<bool, std::string> is_visible() const override { return query("is_visible", visible); }
  std::expected<bool, std::string> is_always_on_top() const override { return query("is_always_on_top", on_top); }
  std::expected<std::string, std::string> title() const override { return query("title", title_text); }

  std::expected<void, std::string> set_resizable(bool r) override {
    return op("set_resizable", [&] { resizable = r; });
  }
  std::expected<void, std::string> set_min_size(double w, double h) override {
    return op("set_min_size", [&] { min_size = {w, h}; });
  }
  std::expected<void, std::string> set_size(double w, double h) override {
    // Stored as given, without regard to `min_size`: a minimum of 400 by 300 does not enlarge a
    // size of 100 by 100.
    return op("set_size", [&] { size = {w, h}; });
  }
  std::expected<void, std::string> center() override {
    return op("center", [&] { centered = true; });
  }
  std::expected<void, std::string> set_position(double x, double y) override {
    return op("set_position", [&] { position = {x, y}; });
  }

  std::expected<void, std::string> close() override {
    // Closing just hides the window; it stays registered in the shell and can be shown again.
    return op("close", [&] { visible = false; });
  }
  std::expected<void, std::string> set_fullscreen(bool on) override {
    return op("set_fullscreen", [&] { fullscreen = on; });
  }
  std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override {
    // No query reports this flag, so a test reads the field.
    return op("set_ignore_cursor_events", [&] { ignores_cursor = ignore; });
  }
  std::expected<void, std::string> start_dragging() override {
    return op("start_dragging", [] {});
  }
  std::expected<void, std::string> toggle_devtools() override {
    // Flips the state, so two calls bring it back to where it began.
    return op("toggle_devtools", [&] { devtools_open = !devtools_open; });
  }

  std::expected<bool, std::string> is_fullscreen() const override { return query("is_fullscreen", fullscreen); }
  // No operation sets `decorated`; the test writes the field to change the answer.
  std::expected<bool, std::string> is_decorated() const override { return query("is_decorated", decorated); }
  std::expected<bool, std::string> is_resizable() const override { return query("is_resizable", resizable); }
  // A fixed answer with no field behind it, as for is_enabled and theme; it can still be made to
  // fail through `failing`.
  std::expected<bool, std::string> is_closable() const override { return query("is_closable", true); }
  std::expected<bool, std::string> is_enabled() const override { return query("is_enabled", true); }
  std::expected<platform::Theme, std::string> theme() const override { return query("theme", platform::Theme::Light); }

  // Geometry of a window at `position` and `size` on one monitor of scale 1, without a frame.
  std::expected<int, std::string> scale_factor() const override { return query("scale_factor", 1); }
  std::expected<platform::Position, std::string> inner_position() const override {
    return query("inner_position", place());
  }
  std::expected<platform::Position, std::string> outer_position() const override {
    return query("outer_position", place());
  }
  std::expected<platform::Size, std::string> inner_size() const override { return query("inner_size", extent()); }
  std::expected<platform::Size, std::string> outer_size() const override { return query("outer_size", extent()); }
  std::expected<platform::Position, std::string> webview_position() const override {
    return query("webview_position", platform::Position{});
  }
  std::expected<platform::Size, std::string> webview_size() const override { return query("webview_size", extent()); }
  std::expected<platform::Position, std::string> cursor_position() const override {
    return query("cursor_position", platform::Position{});
  }
  std::expected<std::optional<platform::Monitor>, std::string> current_monitor() const override {
    // The current, primary and listed monitors are all this one field, so changing it changes the
    // three answers together.
    return query("current_monitor", std::optional(monitor));
  }
  std::expected<std::optional<platform::Monitor>, std::string> primary_monitor() const override {
    return query("primary_monitor", std::optional(monitor));
  }
  std::expected<std::vector<platform::Monitor>, std::string> monitors() const override {
    return query("monitors", std::vector{monitor});
  }

  // A new window starts hidden, unfocused and not resizable; a test that needs another starting
  // state sets these directly.
  bool visible = false, minimized = false, maximized = false, focused = false, on_top = false;
  bool resizable = false, centered = false, fullscreen = false, decorated = false, ignores_cursor = false;
  bool devtools_open = false;
  std::pair<double, double> min_size{0, 0}, size{520, 360}, position{0, 0};
  platform::Monitor monitor{std::nullopt, {0, 0}, {1280, 800}, {0, 0}, {1280, 800}, 1};
  std::string title_text = "Veltrom";
  // Operations (by name as recorded in `calls`) that fail with "<name> refused by the fake".
  std::set<std::string> failing;
  // Holds queries as well as operations, in call order and including refused ones. It is mutable
  // because the const queries append to it.
  mutable std::vector<std::string> calls;

 private:
  template <typename F>
  std::expected<void, std::string> op(const std::string& name, F&& f) {
    // Logged before the refusal check, so a refused attempt shows up too. With "show" in
    // `failing`, show() adds "show" to `calls`, returns "show refused by the fake" and leaves
    // `visible` false on a new window.
    calls.push_back(name);
    if (failing.contains(name)) return std::unexpected(name + " refused by the fake");
    f();
    return {};
  }
  // T is deduced from the value passed, so callers must pass the payload type itself, such as an
  // optional for the monitor queries. The caller receives a copy.
  template <typename T>
  std::expected<T, std::string> query(const std::string& name, const T& value) const {
    calls.push_back(name);
    if (failing.contains(name)) return std::unexpected(name + " refused by the fake");
    return value;
  }

  // The cast drops the fraction, while extent rounds to the nearest integer: a position of 10.7
  // becomes 10, a size of 520.5 becomes 521.
  platform::Position place() const { return {static_cast<int>(position.first), static_cast<int>(position.second)}; }
  platform::Size extent() const {
    return {static_cast<int>(std::lround(size.first)), static_cast<int>(std::lround(size.second))};
  }

  std::string label_;
};

// `mu_` covers posted work, exit requests and emitted events, so these may be produced on several
// threads. The window and tray maps are used without it; keep them to one thread.
class FakeShell final : public platform::Shell {
 public:
  // Returns the concrete type so that the test can reach its fields. A second window with the same
  // label replaces the first in the map, while pointers to the first stay valid.
  std::shared_ptr<FakeWindow> add_window(const std::string& label) {
    auto w = std::make_shared<FakeWindow>(label);
    windows[label] = w;
    return w;
  }

  // Null until the test has added a window labelled "main".
  std::shared_ptr<platform::Window> main_window() override { return window("main"); }
  std::shared_ptr<platform::Window> window(std::string_view label) override {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }

  std::expected<void, std::string> create_tray(platform::TraySpec tray_def) override {
    // A non-empty `tray_error` makes creation fail with that text and stores nothing.
    if (!tray_error.empty()) return std::unexpected(tray_error);
    // Stored under its own id, so a second tray with the same id replaces the first.
    trays[tray_def.id] = std::move(tray_def);
    return {};
  }
  // True when a tray with that id existed, so removing it twice gives true, then false.
  bool remove_tray(std::string_view id) override { return trays.erase(std::string(id)) > 0; }

  void request_exit(int code) override {
    std::lock_guard lock(mu_);
    // Notes the code and lets the program run on, so a test can check several requests in order.
    exit_requests.push_back(code);
  }
  void run_on_main(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    // Queues even when called from the thread that runs posted work; nothing runs before
    // run_posted.
    posted_.push_back(std::move(fn));
  }
  // Runs what was posted so far; answers how many ran.
  int run_posted() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      // The queue is taken out under the lock and run without it, because posted work may itself
      // call run_on_main or emit. What it posts waits for the next call: if the first of two
      // functions posts a third, this answers 2 and the third stays queued.
      now.swap(posted_);
    }
    for (auto& f : now) f();
    return static_cast<int>(now.size());
  }

  void emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    // An empty target marks an event sent to all windows; emit_to stores the label instead.
    events.push_back({"", std::string(event), std::move(payload_json)});
  }
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events.push_back({std::string(label), std::string(event), std::move(payload_json)});
  }

  struct Event {
    std::string target, name, payload;
    // Compares the payload as text, so key order and spacing in the JSON count.
    bool operator==(const Event&) const = default;
  };

  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
  std::map<std::string, platform::TraySpec> trays;
  std::string tray_error;
  std::vector<int> exit_requests;
  // In order of emission. The test reads it without the lock, so threads that emit must have
  // finished by then.
  std::vector<Event> events;

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace veltrom::test
