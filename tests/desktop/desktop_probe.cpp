// veltrom-desktop as the desktop tests start it when they need more than a user can do from
// outside: the same run, with what its environment asks for added.
//
//   VELTROM_PROBE_PAGE=<JSON array>  once set up, the main window's page makes these calls
//                                    through the dispatcher, each once the one before is
//                                    answered: [{"cmd": "plugin:updater|check"},
//                                    {"cmd": "plugin:updater|download", "args": {"rid": "$rid"}}];
//                                    an argument "$rid" is the `rid` of the last answer that
//                                    carried one (the updater's offer), as the page passes it on.
//                                    A rejected call ends them.
//   VELTROM_PROBE_RESTART=1          then the page asks for a restart (plugin:process|restart),
//                                    as it does after an update
//   VELTROM_PROBE_NEXT_PAGE=<JSON>   the calls of the instance that the restart starts
//   VELTROM_PROBE_UPDATE_FEED=<url>, VELTROM_PROBE_UPDATE_PUBKEY=<base64>,
//   VELTROM_PROBE_CA_FILE=<PEM file> the updater's feed, the key of its packages and the roots it
//                                    trusts, in place of the service's
//   VELTROM_PROBE_HOLD_END_MS=<ms>   the end of the run is held that long before the program
//                                    gives its id and app data folder up, as a slow shut-down;
//                                    meanwhile it still answers on the session bus
//
// Standard error gets, from a probe with page calls, the policy of the main window's web view
// ("probe <pid>: web view acceleration <always|never|on demand>") and the answer of each call
// ("probe <pid>: <cmd> answered <JSON>" or "probe <pid>: <cmd> rejected: <text>").
//
// All are taken out of the environment at once, so that the instance a restart starts runs
// without them (but for the calls given to it).

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/backend.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "platform/name_resolver.hpp"
#include "session/http/endpoint.hpp"
#include "shell_gtk/desktop.hpp"

namespace {

using veltrom::json::Value;

// Takes `name` out of the environment; its value, or "".
std::string take_variable(const char* name) {
  const char* value = std::getenv(name);
  std::string out = value != nullptr ? value : "";
  ::unsetenv(name);
  return out;
}

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr, "probe: %s\n", why.c_str());
  std::exit(2);
}

// A line on standard error, that names this instance.
void say(const std::string& text) {
  std::fprintf(stderr, "probe %d: %s\n", static_cast<int>(::getpid()), text.c_str());
}

// The page's calls, made one after the other on the main thread.
class PageCalls : public std::enable_shared_from_this<PageCalls> {
 public:
  PageCalls(std::vector<Value> calls, veltrom::shell_gtk::InvokeHandler invoke)
      : calls_(std::move(calls)), invoke_(std::move(invoke)) {}

  void next() {
    if (next_ == calls_.size()) return;
    const Value& entry = calls_[next_++];
    veltrom::shell_gtk::IpcCall call;
    call.command = entry.find("cmd")->as_string();
    call.args = entry.find("args") != nullptr ? *entry.find("args") : Value::object();
    for (auto& member : call.args.as_object()) {
      if (member.value.is_string() && member.value.as_string() == "$rid") member.value = rid_;
    }
    call.args_json = veltrom::json::to_compact(call.args);
    call.window_label = "main";
    call.reply = std::make_shared<Reply>(shared_from_this(), call.command);
    if (!invoke_(call)) say(call.command + " not found");
  }

 private:
  // An answer: told, and the next call made on the main thread (an answer may come on any).
  class Reply : public veltrom::shell_gtk::IpcReply {
   public:
    Reply(std::shared_ptr<PageCalls> calls, std::string command)
        : calls_(std::move(calls)), command_(std::move(command)) {}
    void resolve(std::string json) override {
      say(command_ + " answered " + json);
      auto answer = veltrom::json::parse(json);
      if (answer && answer->is_object() && answer->find("rid") != nullptr) calls_->rid_ = *answer->find("rid");
      auto* calls = new std::shared_ptr<PageCalls>(calls_);
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<PageCalls>*>(data))->next();
            return G_SOURCE_REMOVE;
          },
          calls, [](gpointer data) { delete static_cast<std::shared_ptr<PageCalls>*>(data); });
    }
    void reject(std::string text) override { say(command_ + " rejected: " + text); }

   private:
    std::shared_ptr<PageCalls> calls_;
    std::string command_;
  };

  std::vector<Value> calls_;
  std::size_t next_ = 0;
  Value rid_;
  veltrom::shell_gtk::InvokeHandler invoke_;
};

// The hardware-acceleration policy of the main window's web view.
void tell_web_view_acceleration() {
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
    if (title == nullptr || std::string(title) != "Veltrom" || child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) {
      continue;
    }
    switch (webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)))) {
      case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
        say("web view acceleration never");
        break;
      case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
        say("web view acceleration always");
        break;
      default:
        say("web view acceleration on demand");
    }
  }
  g_list_free(windows);
}

// The calls of `text`, a JSON array of {"cmd": <text>, "args": <object>}; none when empty.
std::vector<Value> page_calls(const std::string& name, const std::string& text) {
  if (text.empty()) return {};
  auto parsed = veltrom::json::parse(text);
  if (!parsed || !parsed->is_array()) refuse(name + " is not a JSON array of calls");
  for (const Value& call : parsed->as_array()) {
    const Value* cmd = call.is_object() ? call.find("cmd") : nullptr;
    const Value* args = call.is_object() ? call.find("args") : nullptr;
    if (cmd == nullptr || !cmd->is_string() || (args != nullptr && !args->is_object())) {
      refuse(name + " holds a call that is not {\"cmd\": <text>, \"args\": <object>}");
    }
  }
  return parsed->as_array();
}

}  // namespace

int main(int argc, char** argv) {
  veltrom::platform::install_resolver_ending_lookups_on_close();
  std::vector<Value> calls = page_calls("VELTROM_PROBE_PAGE", take_variable("VELTROM_PROBE_PAGE"));
  const std::string next_page = take_variable("VELTROM_PROBE_NEXT_PAGE");
  (void)page_calls("VELTROM_PROBE_NEXT_PAGE", next_page);
  if (take_variable("VELTROM_PROBE_RESTART") == "1") {
    calls.push_back(Value::object());
    calls.back().add("cmd", "plugin:process|restart");
  }
  // The instance a restart starts finds its calls where this one found its own.
  if (!next_page.empty()) ::setenv("VELTROM_PROBE_PAGE", next_page.c_str(), 1);
  const std::string hold = take_variable("VELTROM_PROBE_HOLD_END_MS");

  veltrom::app::BackendOptions options;
  if (auto feed = take_variable("VELTROM_PROBE_UPDATE_FEED"); !feed.empty()) options.update_feed = feed;
  if (auto key = take_variable("VELTROM_PROBE_UPDATE_PUBKEY"); !key.empty()) options.update_pubkey = key;
  if (auto ca = take_variable("VELTROM_PROBE_CA_FILE"); !ca.empty()) {
    auto anchors = veltrom::session::http::read_trust_anchor_file(ca);
    if (!anchors) refuse("VELTROM_PROBE_CA_FILE: " + anchors.error());
    options.trust_anchors = *anchors;
  }

  veltrom::shell_gtk::RunHooks hooks;
  hooks.backend_options = [options](veltrom::app::BackendOptions& o) { o = options; };
  if (!calls.empty()) {
    hooks.after_setup = [calls = std::move(calls)](const veltrom::shell_gtk::InvokeHandler& invoke) {
      tell_web_view_acceleration();
      std::make_shared<PageCalls>(calls, invoke)->next();
    };
  }
  if (!hold.empty()) {
    hooks.before_release = [ms = std::stoi(hold)] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      const guint tick = g_timeout_add(
          10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
      while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, TRUE);
      g_source_remove(tick);
    };
  }
  return veltrom::shell_gtk::run(argc, argv, hooks);
}
