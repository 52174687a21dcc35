/*
 * Runs the page's window commands against the main window. Each command looks the window up anew,
 * calls the shell and answers JSON text or an error; registration wraps these plain functions into
 * the handler form of the command table. No state is kept here between calls.
 */
#include "commands/window_cmds.hpp"

#include "dispatch/command_table.hpp"
#include "json/write.hpp"
#include "platform/shell.hpp"

namespace veltrom::commands {

std::shared_ptr<platform::Window> main_window(platform::Shell& shell) { return shell.window(kMainLabel); }

namespace {

// Null stands both for no shell and for no main window, so the commands need a single test.
std::shared_ptr<platform::Window> find_main(platform::Shell* shell) {
  return shell == nullptr ? nullptr : main_window(*shell);
}

core::CommandError failed(std::string_view prefix, const std::string& shell_text) {
  return core::CommandError::internal(std::string(prefix) + shell_text);
}

}  // namespace

// Hides the window and does not destroy it. Unlike the other commands, it answers success when
// there is no window.
WindowCommandResult window_close(platform::Shell* shell) {
  auto w = find_main(shell);
  if (!w) return "null";
  if (auto r = w->hide(); !r) return std::unexpected(failed("hide failed: ", r.error()));
  return "null";
}

WindowCommandResult window_minimize(platform::Shell* shell) {
  auto w = find_main(shell);
  if (!w) return std::unexpected(core::CommandError::window_unavailable());
  if (auto r = w->minimize(); !r) return std::unexpected(failed("minimize failed: ", r.error()));
  return "null";
}

// Fails only when the window is missing. Since a failed query reads as false, a false in the
// answer does not prove that state.
WindowCommandResult window_get_state(platform::Shell* shell) {
  auto w = find_main(shell);
  if (!w) return std::unexpected(core::CommandError::window_unavailable());
  // Read in this order; a failed query gives false or the empty title.
  std::string label = w->label();
  bool maximized = w->is_maximized().value_or(false);
  bool minimized = w->is_minimized().value_or(false);
  bool focused = w->is_focused().value_or(false);
  bool visible = w->is_visible().value_or(false);
  std::string title = w->title().value_or(std::string());
  std::string out;
  json::Writer(out)
      .begin_object()
      .member("label", label)
      .member("maximized", maximized)
      .member("minimized", minimized)
      .member("focused", focused)
      .member("visible", visible)
      .member("title", title)
      .end_object();
  return out;
}

// The direction comes from the window's present state. If that query fails, the window counts as
// not maximized and is asked to maximize.
WindowCommandResult window_maximize_toggle(platform::Shell* shell) {
  auto w = find_main(shell);
  if (!w) return std::unexpected(core::CommandError::window_unavailable());
  bool maximized = w->is_maximized().value_or(false);
  auto r = maximized ? w->unmaximize() : w->maximize();
  if (!r) return std::unexpected(failed("maximize toggle failed: ", r.error()));
  return "null";
}

// Answers success whenever the window exists, whatever its steps returned. Centring comes last,
// after the full size has been requested.
WindowCommandResult window_splash_done(platform::Shell* shell) {
  auto w = find_main(shell);
  if (!w) return std::unexpected(core::CommandError::window_unavailable());
  // Each step's failure is skipped; the following steps still run.
  (void)w->set_resizable(true);
  (void)w->set_min_size(kMinWidth, kMinHeight);
  (void)w->set_size(kFullWidth, kFullHeight);
  (void)w->center();
  return "null";
}

void register_window_commands(dispatch::CommandTable& table) {
  auto wrap = [](WindowCommandResult (*body)(platform::Shell*)) {
    // `body` is captured by value because the handler is called after this function has returned.
    return [body](dispatch::Invocation& call) -> dispatch::CommandResult {
      auto r = body(call.shell);
      if (!r) return std::unexpected(std::move(r.error()));
      // The text is already JSON, so it is passed on raw and not encoded as a string again.
      return dispatch::JsonText::raw(std::move(*r));
    };
  };
  table.add_inline("window_get_state", "", wrap(window_get_state));
  table.add_inline("window_maximize_toggle", "", wrap(window_maximize_toggle));
  table.add_inline("window_splash_done", "", wrap(window_splash_done));
  table.add_sync("window_close", "", wrap(window_close));
  table.add_sync("window_minimize", "", wrap(window_minimize));
}

}  // namespace veltrom::commands
