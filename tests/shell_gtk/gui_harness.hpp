#pragma once

// Helpers for tests that run the real GTK shell with WebKit web views (under Xvfb).

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/plugins.hpp"
#include "app/state.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "runtime/runtime.hpp"
#include "shell_gtk/desktop.hpp"
#include "shell_gtk/shell.hpp"
#include "shell_gtk/shell_internal.hpp"
#include "waits.hpp"

namespace veltrom::test {

// The pages' calls through a dispatcher of the test's own, as the back end of veltrom-desktop runs
// them: the access check, then the rows of `table` (the portable plugins are there from the
// start; a test adds the shell's plugins and commands of its own).
//
//   test::ShellDispatch commands;
//   options.invoke = commands.invoke();
//   auto shell = std::make_unique<shell_gtk::GtkShell>(std::move(options));
//   commands.attach(*shell);
class ShellDispatch {
 public:
  ShellDispatch() { app::register_portable_plugins(table); }

  dispatch::CommandTable table;

  shell_gtk::InvokeHandler invoke() {
    return [this](const shell_gtk::IpcCall& call) { return dispatcher_ != nullptr && handler_(call); };
  }
  // After the table is complete; `shell` delivers the events and serves the window commands.
  void attach(shell_gtk::GtkShell& shell) {
    dispatcher_ = std::make_unique<dispatch::Dispatcher>(table, state_, runtime_, shell, &shell);
    handler_ = shell_gtk::dispatcher_invoke_handler(*dispatcher_);
  }
  rt::Runtime& runtime() { return runtime_; }

 private:
  app::ManagedState state_;
  rt::Runtime runtime_{{.workers = 2}};
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
  shell_gtk::InvokeHandler handler_;
};

inline void ensure_gtk() {
  static bool done = [] {
    g_setenv("NO_AT_BRIDGE", "1", TRUE);
    int argc = 0;
    char** argv = nullptr;
    if (!gtk_init_check(&argc, &argv)) throw std::runtime_error("no display: run the gui tests under Xvfb");
    return true;
  }();
  (void)done;
}

inline void write_text(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What the web view of `label` shows of its loading.
inline std::string load_state(shell_gtk::GtkShell& shell, std::string_view label) {
  auto* e = shell_gtk::find_view(shell, label);
  if (e == nullptr) return "no window " + std::string(label);
  const char* uri = webkit_web_view_get_uri(e->view);
  return std::string("uri ") + (uri != nullptr ? uri : "none") +
         (webkit_web_view_is_loading(e->view) ? ", loading" : ", not loading") + ", progress " +
         std::to_string(webkit_web_view_get_estimated_load_progress(e->view));
}

// Runs `body` (the body of an async JavaScript function) in the page of `label` and answers the
// JSON text of what it returns, or "error: <message>" when it throws or no answer comes.
inline std::string run_js(shell_gtk::GtkShell& shell, std::string_view label, const std::string& body) {
  auto* e = shell_gtk::find_view(shell, label);
  if (e == nullptr) return "error: no window " + std::string(label);
  // Shared with the callback, which may come after a wait that gave up.
  struct Result {
    bool done = false;
    std::string text;
  };
  auto result = std::make_shared<Result>();
  webkit_web_view_call_async_javascript_function(
      e->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (value == nullptr) {
          (*r)->text = std::string("error: ") + (error ? error->message : "unknown");
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          (*r)->text = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        }
        (*r)->done = true;
      },
      new std::shared_ptr<Result>(result));
  const std::string at = load_state(shell, label);
  auto answered = pump_until(
      "the page of window " + std::string(label) + " (" + at + ") to answer the script " + body.substr(0, 200),
      [&] { return result->done; });
  if (!answered) return std::string("error: ") + answered.message();
  return result->text;
}

// Waits until the web view of `label` has finished loading an app page. The view's own loading
// state can read "done" for a moment before a new window's first load has begun, so the page
// itself must say its document is complete (its module scripts have run by then).
inline ::testing::AssertionResult wait_loaded(shell_gtk::GtkShell& shell, std::string_view label) {
  std::string last;
  return pump_until(
      "the page of window " + std::string(label) + " to load",
      [&] {
        last = load_state(shell, label);
        auto* e = shell_gtk::find_view(shell, label);
        if (e == nullptr || webkit_web_view_get_uri(e->view) == nullptr || webkit_web_view_is_loading(e->view) ||
            webkit_web_view_get_estimated_load_progress(e->view) < 1.0) {
          return false;
        }
        const std::string page = run_js(shell, label, "return [document.readyState, location.href];");
        last += ", document " + page;
        auto seen = nlohmann::json::parse(page, nullptr, false);
        return seen.is_array() && seen.size() == 2 && seen[0] == "complete" && seen[1] != "about:blank";
      },
      [&] { return last; });
}

// Calls a command through the page's bridge; answers {"ok": result} or {"err": rejection}.
inline nlohmann::json page_invoke(shell_gtk::GtkShell& shell, std::string_view label, const std::string& cmd,
                                  const nlohmann::json& args = nlohmann::json::object()) {
  std::string body = "try { return JSON.stringify({ok: await window.__VELTROM_IPC__.invoke(" +
                     nlohmann::json(cmd).dump() + ", " + args.dump() +
                     ")}); } catch (e) { return JSON.stringify({err: e}); }";
  std::string text = run_js(shell, label, body);
  auto outer = nlohmann::json::parse(text, nullptr, false);
  if (!outer.is_string()) return nlohmann::json{{"harness", text}};
  auto inner = nlohmann::json::parse(outer.get<std::string>(), nullptr, false);
  if (inner.is_object() && !inner.contains("ok") && !inner.contains("err")) inner["ok"] = nullptr;
  return inner;
}

}  // namespace veltrom::test
