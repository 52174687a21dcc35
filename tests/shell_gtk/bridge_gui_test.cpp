// The page bridge in real WebKit web views: commands, answers, events, and the calls it refuses.

#include <atomic>
#include <initializer_list>
#include <map>
#include <thread>

#include "gui_harness.hpp"
#include "shell_gtk/desktop_plugins.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

using nlohmann::json;
using shell_gtk::GtkShell;
using shell_gtk::IpcCall;

// With crossorigin, WebKit fetches the script and the style sheet in CORS mode, so they load only
// if the app's own scheme allows that. ModuleScriptsAndStyleSheetsWithCrossoriginLoad depends on
// these attributes.
constexpr std::string_view kIndex = R"(<!doctype html>
<html lang="tr"><head><meta charset="utf-8"><title>Veltrom</title>
<script type="module" crossorigin src="/assets/app.js"></script>
<link rel="stylesheet" crossorigin href="/assets/app.css">
</head><body><div id="app"></div></body></html>)";

// Gives each test a shell of its own with the main window loaded. A call from a page goes to
// handle() first and, if that returns false, to the plugin dispatcher. The answer travels back
// through the reply object of the call, from whichever thread resolves it.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_gtk();
    write_text(dir_ / "index.html", kIndex);
    write_text(dir_ / "assets/app.js", "window.appLoaded = true;\n");
    write_text(dir_ / "assets/app.css", "body { color: rgb(1, 2, 3); }\n");
    // A frame of the app's own origin that runs the script it is given in its query.
    write_text(dir_ / "probe.html",
               "<!doctype html><script type=module>"
               "await (async () => {}).constructor(decodeURIComponent(location.search.slice(1)))();"
               "</script>");

    shell_gtk::ShellOptions options;
    options.assets = std::make_shared<assets::FolderAssetProvider>(dir_.path());
    // The dispatcher's callback is taken before any plugin is registered: registration needs the
    // shell, and the shell needs this callback to be built. Calls can arrive only once the window
    // exists, after the table is filled.
    options.invoke = [this, plugins = commands_.invoke()](const IpcCall& call) {
      return handle(call) || plugins(call);
    };
    shell_ = std::make_unique<GtkShell>(std::move(options));
    shell_gtk::register_desktop_plugins(commands_.table, *shell_, {});
    commands_.attach(*shell_);
    auto main = shell_gtk::main_window_options();
    main.visible = true;
    // A fatal failure in SetUp makes googletest skip the test body, so the tests can take a loaded
    // main window for granted.
    ASSERT_TRUE(shell_->create_window(main).has_value());
    ASSERT_TRUE(wait_loaded(*shell_, "main"));
  }

  // The workers use the shell, so they are joined before it is destroyed. A thread object
  // destroyed unjoined would also end the process.
  void TearDown() override {
    for (auto& t : threads_) t.join();
    shell_.reset();
  }

  // The test's own commands; every other name goes to the dispatcher.
  bool handle(const IpcCall& call) {
    // Plugin calls pass by uncounted. Any other name is counted, even an unknown one, so calls_
    // tells whether a call that should have been refused got this far.
    if (call.command.starts_with("plugin:")) return false;
    ++calls_;
    if (call.command == "echo") {
      call.reply->resolve(call.args_json);
    } else if (call.command == "fail") {
      call.reply->reject("internal: boom");
    } else if (call.command == "caller") {
      // resolve takes JSON text, so the label is dumped into a quoted string; reject above takes
      // plain text.
      call.reply->resolve(json(call.window_label).dump());
    } else if (call.command == "answer_from_worker") {
      // The call is a reference that may be gone when the thread runs, so the thread holds its own
      // copy of the reply pointer.
      threads_.emplace_back([reply = call.reply] { reply->resolve("{\"from\":\"worker\"}"); });
    } else if (call.command == "emit_from_worker") {
      // The arguments are parsed before the thread starts, for the same reason, and copied into
      // it.
      auto args = json::parse(call.args_json);
      threads_.emplace_back([this, args] {
        if (args.contains("to")) {
          shell_->emit_to(args["to"].get<std::string>(), "tick", args["payload"].dump());
        } else {
          shell_->emit("tick", args["payload"].dump());
        }
      });
      // The answer does not wait for the worker, so a page can have it before the event arrives.
      // Tests wait with ticks_reach or all() before they look.
      call.reply->resolve("null");
    } else {
      return false;
    }
    return true;
  }

  // Subscribes the page of `label` to "tick"; payloads collect in window.ticks. It also hears
  // "tock", the mark that all() sends.
  void listen_ticks(std::string_view label) {
    // Both subscriptions are awaited before the script returns, so an event sent after this call
    // finds its listener. stopTicks keeps the function that ends the tick subscription alone; the
    // tock listener stays.
    auto r = run_js(*shell_, label,
                    "window.ticks = []; window.stopTicks = await window.__VELTROM_IPC__.listen('tick', "
                    "e => window.ticks.push(e.payload)); window.tocks = 0; await window.__VELTROM_IPC__.listen("
                    "'tock', () => window.tocks++); return true;");
    ASSERT_EQ(r, "true");
  }

  // The ticks the page of `label` has seen, or the harness's text when it cannot tell.
  json ticks(std::string_view label) {
    // Parsing without exceptions turns text that is not JSON into a discarded value, which is
    // handed on as a JSON string and so shows up in a failed comparison.
    const std::string text = run_js(*shell_, label, "return window.ticks;");
    json seen = json::parse(text, nullptr, false);
    return seen.is_discarded() ? json(text) : seen;
  }

  // Turns the main loop until the page of `label` has seen `count` ticks.
  ::testing::AssertionResult ticks_reach(std::string_view label, std::size_t count) {
    json seen;
    // The condition stores what it saw in a local that the last lambda prints if the wait fails.
    // The count must match exactly, so an overshoot does not satisfy the wait.
    return pump_until(
        std::to_string(count) + " ticks at " + std::string(label),
        [&] {
          seen = ticks(label);
          return seen.is_array() && seen.size() == count;
        },
        [&] { return seen.dump(); });
  }

  // Turns the main loop until every event sent before, from the test's workers too, has reached
  // the listening pages of `labels`: a mark sent after them arrives after them.
  ::testing::AssertionResult all(std::initializer_list<std::string_view> labels) {
    // Joining first ensures that the workers have made their emits before the mark is sent;
    // otherwise a late tick could follow it.
    for (auto& t : threads_) t.join();
    // TearDown joins whatever is in the list, and joining a thread twice throws.
    threads_.clear();
    auto tocks = [&](std::string_view label) { return run_js(*shell_, label, "return window.tocks;"); };
    std::map<std::string_view, std::string> after;
    for (auto label : labels) {
      const json seen = json::parse(tocks(label), nullptr, false);
      // A page on which listen_ticks has not run has no counter, which is reported at once and not
      // waited for.
      if (!seen.is_number_integer())
        return ::testing::AssertionFailure() << label << " counts no marks: " << tocks(label);
      // The target is the page's present count plus one, so all() can be used more than once in a
      // test: a page at 0 waits for "1", the next time for "2".
      after[label] = std::to_string(seen.get<int>() + 1);
    }
    shell_->emit("tock", "null");
    for (auto label : labels) {
      auto arrived = becomes(
          "the marks seen at " + std::string(label), [&] { return tocks(label); }, after[label]);
      if (!arrived) return arrived;
    }
    return ::testing::AssertionSuccess();
  }

  // Members are destroyed in reverse order, so the page files and the dispatcher outlast the
  // shell, which serves the one and calls the other.
  TempDir dir_;
  ShellDispatch commands_;
  std::unique_ptr<GtkShell> shell_;
  std::vector<std::thread> threads_;
  std::atomic<int> calls_{0};
};

TEST_F(BridgeTest, CallsAreAnsweredAsTheCommandAnswers) {
  struct Case {
    std::string cmd;
    json args;
    json expected;
  };
  // page_invoke gives {"ok": value} or {"err": text}. Names are taken as sent: "dm_fetch " keeps
  // its trailing space, hence the two spaces in its message. The plugin command that is refused
  // gets an ACL message, while the unknown plain one is reported as not found.
  const Case cases[] = {
      {"echo", {{"matchId", "m1"}, {"n", 7}}, {{"ok", {{"matchId", "m1"}, {"n", 7}}}}},
      {"echo", json::object(), {{"ok", json::object()}}},
      {"fail", json::object(), {{"err", "internal: boom"}}},
      {"answer_from_worker", json::object(), {{"ok", {{"from", "worker"}}}}},
      {"caller", json::object(), {{"ok", "main"}}},
      {"dm_fetch ", json::object(), {{"err", "Command dm_fetch  not found"}}},
      {"plugin:window|set_title", json::object(), {{"err", "Command plugin:window|set_title not allowed by ACL"}}},
      {"plugin:event|listen",
       json::array(),
       {{"err",
         "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required key "
         "event"}}},
      {"plugin:event|listen",
       {{"event", "a b"}},
       {{"err",
         "invalid args `event` for command `plugin:event|listen`: event names may hold only letters, digits and - / "
         ": _"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(page_invoke(*shell_, "main", c.cmd, c.args), c.expected) << c.cmd;
  }
  // Arguments nested deeper than the message reader goes reach no command.
  int before = calls_;
  // The loop wraps 1 in 200 arrays. The error text is that of an unreadable message, and the count
  // below shows that echo was not reached. The inner quotes are there because run_js returns the
  // result as JSON text.
  EXPECT_EQ(run_js(*shell_, "main",
                   "let a = 1; for (let i = 0; i < 200; i++) a = [a];"
                   "return window.__VELTROM_IPC__.invoke('echo', {a}).then(() => 'answered', e => String(e));"),
            "\"Error: invalid IPC message\"");
  EXPECT_EQ(calls_, before);
}

TEST_F(BridgeTest, ModuleScriptsAndStyleSheetsWithCrossoriginLoad) {
  EXPECT_EQ(run_js(*shell_, "main", "return window.appLoaded === true;"), "true");
  // The colour can come only from the linked sheet, so it shows that the sheet was applied and not
  // merely requested.
  EXPECT_EQ(run_js(*shell_, "main", "return getComputedStyle(document.body).color;"), "\"rgb(1, 2, 3)\"");
  EXPECT_EQ(run_js(*shell_, "main", "return location.href;"), "\"app://localhost/index.html\"");
}

TEST_F(BridgeTest, EventsFromAWorkerThreadReachTheListeningPages) {
  listen_ticks("main");
  EXPECT_EQ(page_invoke(*shell_, "main", "emit_from_worker", {{"payload", {{"n", 1}}}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(ticks_reach("main", 1));
  EXPECT_EQ(ticks("main"), json::parse(R"([{"n":1}])"));

  // The page's own emit reaches every listening page, itself included.
  EXPECT_EQ(page_invoke(*shell_, "main", "plugin:event|emit", {{"event", "tick"}, {"payload", "x\"y"}}),
            json({{"ok", nullptr}}));
  EXPECT_TRUE(ticks_reach("main", 2));
  // The quote inside the payload has to survive every encoding between the page, the shell and the
  // listener.
  EXPECT_EQ(ticks("main")[1], "x\"y");

  // After unlisten nothing more arrives.
  ASSERT_EQ(run_js(*shell_, "main", "await window.stopTicks(); return true;"), "true");
  page_invoke(*shell_, "main", "emit_from_worker", {{"payload", 3}});
  // That nothing arrived can be judged only after something sent later has. The mark does this,
  // since its listener is still in place after stopTicks.
  ASSERT_TRUE(all({"main"}));
  EXPECT_EQ(ticks("main").size(), 2u);
}

TEST_F(BridgeTest, EmitToReachesOnlyTheNamedWindow) {
  EXPECT_EQ(page_invoke(*shell_, "main", "plugin:window|create",
                        {{"options", {{"label", "okey-game"}, {"url", "index.html?view=okey"}, {"width", 400}}}}),
            json({{"ok", nullptr}}));
  // The new page must be loaded before listen_ticks runs its script there.
  ASSERT_TRUE(wait_loaded(*shell_, "okey-game"));
  listen_ticks("main");
  listen_ticks("okey-game");

  // Both directions are tried: from a worker through the shell's emit_to, then from a page through
  // the plugin command with a target.
  page_invoke(*shell_, "main", "emit_from_worker", {{"to", "okey-game"}, {"payload", "only-okey"}});
  EXPECT_TRUE(ticks_reach("okey-game", 1));
  page_invoke(*shell_, "okey-game", "plugin:event|emit_to",
              {{"target", {{"kind", "WebviewWindow"}, {"label", "main"}}}, {"event", "tick"}, {"payload", 2}});
  EXPECT_TRUE(ticks_reach("main", 1));
  // Each window already has its own tick. The mark gives one sent to the wrong window time to show
  // up in the arrays compared next.
  ASSERT_TRUE(all({"main", "okey-game"}));
  EXPECT_EQ(ticks("main"), json::parse("[2]"));
  EXPECT_EQ(ticks("okey-game"), json::parse(R"(["only-okey"])"));
}

TEST_F(BridgeTest, PageOpensWindowsShowingTheSamePage) {
  for (const char* label : {"okey-game", "notify-popup", "voice-overlay"}) {
    EXPECT_EQ(page_invoke(*shell_, "main", "plugin:webview|create_webview_window",
                          {{"options", {{"label", label}, {"url", "/"}, {"title", label}}}}),
              json({{"ok", nullptr}}))
        << label;
    ASSERT_TRUE(wait_loaded(*shell_, label));
    EXPECT_EQ(run_js(*shell_, label, "return window.appLoaded === true;"), "true");
    // The label comes from the shell and not from the page's arguments, so this shows that a call
    // is attributed to the window it was made in.
    EXPECT_EQ(page_invoke(*shell_, label, "caller"), json({{"ok", label}}));
  }
  struct Case {
    std::string from;
    json options;
    std::string err;
  };
  // The okey-game window opened by the loop above serves twice: as a caller that may not create
  // windows, and as the label that is already taken. The remaining rows, all from main, fail on
  // the address, the missing label and a width that is not a number.
  const Case refused[] = {
      {"okey-game", {{"label", "x"}}, "Command plugin:window|create not allowed by ACL"},
      {"main", {{"label", "okey-game"}}, "a window with label `okey-game` already exists"},
      {"main",
       {{"label", "web"}, {"url", "https://example.com/"}},
       "windows show the application's own pages only: https://example.com/"},
      {"main", {{"title", "no label"}}, "a window needs a label"},
      {"main", {{"label", "y"}, {"width", "wide"}}, "a window option has the wrong type"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(page_invoke(*shell_, c.from, "plugin:window|create", {{"options", c.options}}), json({{"err", c.err}}))
        << c.options;
  }

  // Closing a window that the page opened destroys it; the label is free again.
  gtk_window_close(GTK_WINDOW(shell_gtk::find_view(*shell_, "okey-game")->window));
  // The window goes while the main loop runs, so the test turns the loop until the shell no longer
  // knows the label. Creating it again would otherwise meet the "already exists" refusal above.
  EXPECT_TRUE(pump_until("window okey-game to go", [&] { return shell_->window("okey-game") == nullptr; }));
  EXPECT_EQ(page_invoke(*shell_, "main", "plugin:window|create", {{"options", {{"label", "okey-game"}}}}),
            json({{"ok", nullptr}}));
}

// Both frames run the same probe, which posts a message without a token, one with a wrong token
// and a bare number. Each frame reports to the main page, which matches a report to its frame by
// the source of the message event.
TEST_F(BridgeTest, CallsFromFramesAreRefused) {
  int before = calls_;
  // A frame from another origin and a frame of the app's own origin post to the channel
  // directly; neither has the bridge or the token.
  std::string body = R"JS(
    const results = {};
    const probe = `
      const r = {bridge: typeof window.__VELTROM_IPC__};
      const post = (t) => window.webkit.messageHandlers.veltrom.postMessage(t)
        .then(v => 'answered: ' + v, e => 'refused: ' + e);
      r.noToken = await post(JSON.stringify({cmd: 'echo', args: {}}));
      r.badToken = await post(JSON.stringify({token: 'guess', cmd: 'echo', args: {}}));
      r.notJson = await post(42);
      parent.postMessage(JSON.stringify(r), '*');`;
    const frame = (src) => new Promise((resolve) => {
      const f = document.createElement('iframe');
      window.addEventListener('message', function h(e) {
        if (e.source === f.contentWindow) { window.removeEventListener('message', h); resolve(JSON.parse(e.data)); }
      });
      f.src = src;
      document.body.appendChild(f);
    });
    results.foreign = await frame('data:text/html,<script type=module>' + encodeURIComponent(probe) + '</script>');
    results.own = await frame('/probe.html?' + encodeURIComponent(probe));
    return results;
  )JS";
  auto results = json::parse(run_js(*shell_, "main", body));
  // A missing token makes the message unreadable, the same answer as for a number. A wrong token
  // is read and then refused by the ACL, with the command named. The frame of the app's own origin
  // fares no better than the foreign one.
  json refused = {{"bridge", "undefined"},
                  {"noToken", "refused: Error: invalid IPC message"},
                  {"badToken", "refused: Error: Command echo not allowed by ACL"},
                  {"notJson", "refused: Error: invalid IPC message"}};
  EXPECT_EQ(results["foreign"], refused);
  EXPECT_EQ(results["own"], refused);
  EXPECT_EQ(calls_, before);
}

TEST_F(BridgeTest, CallsFromAPageThatIsNotAnAppPageAreRefused) {
  auto* entry = shell_gtk::find_view(*shell_, "main");
  // Copied while the app's page is still loaded, so the foreign page presents a token that was
  // valid for this very view.
  std::string token = entry->token;
  // A page from elsewhere that even holds the right token is refused. (The shell does not let
  // the view go to such a page; its guard is set aside here to put one there.)
  g_signal_handlers_block_matched(entry->view, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, entry);
  std::string html =
      "<!doctype html><script>window.webkit.messageHandlers.veltrom.postMessage(JSON.stringify("
      "{token: '" +
      token +
      "', cmd: 'echo', args: {}})).then(v => document.title = 'answered: ' + v,"
      " e => document.title = 'refused: ' + e);</script>";
  // The base address gives the page a foreign origin without any network access.
  webkit_web_view_load_html(entry->view, html.c_str(), "https://example.invalid/");
  // The page has no bridge to report through, so it writes the outcome into its title. The title
  // can be null until then, and any text other than the two outcomes keeps the wait going.
  EXPECT_TRUE(pump_until(
      "the page of elsewhere to title itself with its call's outcome",
      [&] {
        const char* title = webkit_web_view_get_title(entry->view);
        std::string_view t = title != nullptr ? title : "";
        return t.starts_with("refused") || t.starts_with("answered");
      },
      [&] { return load_state(*shell_, "main"); }));
  // The same text as for a wrong token in a frame, although this token is right: the page's origin
  // decides.
  EXPECT_EQ(std::string(webkit_web_view_get_title(entry->view)), "refused: Error: Command echo not allowed by ACL");
  EXPECT_EQ(run_js(*shell_, "main", "return typeof window.__VELTROM_IPC__;"), "\"undefined\"");
  // Compared with zero because the fixture is new and no counted command has run in this test.
  EXPECT_EQ(calls_, 0);
}

}  // namespace
}  // namespace veltrom::test
