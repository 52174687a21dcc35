// The shell's plugin commands from real pages in real windows: the command access table decides
// per window label, and the granted commands act on GTK windows, the autostart entry, the
// notification server, the X server's key grabs and the tray.

#include "assets/serve.hpp"
#include "config/expected_grants.hpp"
#include "core/exit_signals.hpp"
#include "notification_server.hpp"
#include "shell_gtk/desktop_plugins.hpp"
#include "shell_gtk/gui_harness.hpp"
#include "shell_gtk/private_bus.hpp"
#include "support/temp_dir.hpp"

#include <signal.h>

#include <chrono>
#include <initializer_list>
#include <thread>

// X11 last: its macros (None, Status) stay out of the headers above.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace veltrom::test {
namespace {

using nlohmann::json;
using shell_gtk::GtkShell;
using shell_gtk::IpcCall;

// Runs plugin commands from JavaScript in real GTK web views and checks both the answers and what
// they change. SetUp builds a GtkShell, registers the plugins in the command table, attaches it
// and opens "main". A test may open further windows with open(), then sends commands with call()
// and compares the JSON answer with ok() or err(). Effects that need the main loop to run are
// waited for with becomes() or pump_until(). The commands and the test share the fixture's
// members: a restart lands in spawned_, and the autostart entry lies under the temporary config
// folder.
class PluginsTest : public ::testing::Test {
 protected:
  // Runs once before the first SetUp, so the private bus is in place before GTK starts or a test
  // brings up a notification server.
  static void SetUpTestSuite() { private_session_bus(); }

  // The steps build on each other: GTK before the shell, the shell before the plugins that take
  // it, and the plugins before the first page that could call them. A failed ASSERT here keeps the
  // test's body from running, so tests may count on a loaded "main".
  void SetUp() override {
    ensure_gtk();
    shell_gtk::ShellOptions options;
    options.assets = assets::embedded_asset_provider();
    // The handler is taken from commands_ before the plugins are registered; they must be in the
    // table by the time a page calls. Only get_platform is answered here, and returning true marks
    // the call as handled.
    options.invoke = [plugins = commands_.invoke()](const IpcCall& call) {
      if (call.command != "get_platform") return plugins(call);
      call.reply->resolve(R"({"os":"linux"})");
      return true;
    };
    shell_ = std::make_unique<GtkShell>(std::move(options));
    shell_gtk::DesktopPluginDeps deps;
    deps.autostart = &autostart_;
    deps.argv = {"veltrom-desktop", "--autostart"};
    // Records the command line instead of starting a process and reports success, so the restart
    // test can compare what would have been started.
    deps.spawn = [this](const std::vector<std::string>& argv) -> std::expected<void, std::string> {
      spawned_.push_back(argv);
      return {};
    };
    shell_gtk::register_desktop_plugins(commands_.table, *shell_, deps);
    commands_.attach(*shell_);
    // The tests query "main" as a window on screen, for example is_visible and its outer position,
    // so it is shown from the start.
    auto main = shell_gtk::main_window_options();
    main.visible = true;
    ASSERT_TRUE(shell_->create_window(main).has_value());
    ASSERT_TRUE(wait_loaded(*shell_, "main"));
  }

  // Opens a 400 x 300 window of the app page under each label; the pages load side by side.
  void open(std::initializer_list<std::string> labels) {
    for (const auto& label : labels) {
      shell_gtk::WindowOptions o;
      o.label = label;
      o.width = 400;
      o.height = 300;
      ASSERT_TRUE(shell_->create_window(o).has_value()) << label;
    }
    for (const auto& label : labels) ASSERT_TRUE(wait_loaded(*shell_, label));
  }

  // Runs the command inside the page of `label`, which makes that window the caller for the access
  // check. A "label" inside args is something else: it names the window the command acts on.
  // Without one the window commands act on the caller.
  json call(std::string_view label, const std::string& cmd, const json& args = json::object()) {
    return page_invoke(*shell_, label, cmd, args);
  }
  // Braces decide the JSON type here: ok({"main"}) is {"ok":["main"]}, while ok({{"x", 40}, {"y",
  // 30}}) is {"ok":{"x":40,"y":30}}. A command with nothing to return answers ok(nullptr).
  json ok(const json& v) { return json{{"ok", v}}; }
  json err(const std::string& text) { return json{{"err", text}}; }

  // The autostart entry goes where the desktop looks for it: under a temporary XDG_CONFIG_HOME.
  TempDir config_;
  // Must stand between config_, whose path it exports, and autostart_, whose default_dir() looks
  // up the variable when the member is built. In another order the entry would go to the real
  // config folder of whoever runs the test.
  ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.path().c_str()};
  platform::XdgAutostart autostart_{
      "Veltrom", "/opt/veltrom/veltrom-desktop", {"--autostart"}, platform::XdgAutostart::default_dir()};
  std::vector<std::vector<std::string>> spawned_;
  ShellDispatch commands_;
  // Declared last and so destroyed first, while the command table, spawned_ and autostart_, which
  // its commands point to, still exist.
  std::unique_ptr<GtkShell> shell_;
};

// Compares two views of each command and window: whether the expected grants hold the window's
// letter, and whether the page got the refusal text. Both directions count, so a missing grant
// fails the test as well as one too many.
TEST_F(PluginsTest, EachWindowMayCallExactlyItsGrants) {
  open({"okey-game", "notify-popup", "voice-overlay", "Main"});
  auto grants = expected_grants();
  json commands = json::array();
  for (const auto& [command, windows] : grants) commands.push_back(command);
  // These commands get an empty string of letters, so a refusal is expected from each window. The
  // names are split at white space: plugin "p" with commands "a b" gives "plugin:p|a" and
  // "plugin:p|b".
  for (const auto& g : kUngranted) {
    std::istringstream words(g.commands);
    for (std::string c; words >> c;) {
      commands.push_back("plugin:" + g.plugin + "|" + c);
      grants["plugin:" + g.plugin + "|" + c] = "";
    }
  }
  // Every call names a window that does not exist, so the granted window commands change nothing.
  // The calls go in batches, each well inside the harness's time limit on a loaded machine.
  auto answers_from = [&](const std::string& label) {
    json answers = json::array();
    for (std::size_t at = 0; at < commands.size(); at += 40) {
      // std::min keeps the last batch inside the array: 95 commands would go as 40, 40 and 15.
      json batch(commands.begin() + at, commands.begin() + std::min(at + 40, commands.size()));
      // The try block is inside the loop, so a failed command does not end the batch. Each command
      // pushes one entry, an empty string or its error text, which keeps the answers in step with
      // the commands.
      std::string body = "const out = []; for (const c of " + batch.dump() +
                         ") { try { await window.__VELTROM_IPC__.invoke(c, {label: 'no-such-window'}); "
                         "out.push(''); } catch (e) { out.push(String(e)); } } return out;";
      json part = json::parse(run_js(*shell_, label, body), nullptr, false);
      // Parsing without exceptions gives a discarded value for text that is not JSON. The null
      // returned here then fails the caller's is_array() check, which names the window.
      if (!part.is_array()) return json();
      for (auto& a : part) answers.push_back(a);
    }
    return answers;
  };
  // "Main" differs from "main" in case alone and has a letter of its own, so the test shows that
  // labels are compared exactly.
  for (const auto& [letter, label] : std::map<char, std::string>{
           {'M', "main"}, {'O', "okey-game"}, {'N', "notify-popup"}, {'V', "voice-overlay"}, {'x', "Main"}}) {
    json answers = answers_from(label);
    ASSERT_TRUE(answers.is_array()) << label;
    ASSERT_EQ(answers.size(), commands.size());
    for (std::size_t i = 0; i < commands.size(); ++i) {
      std::string command = commands[i];
      // With the letters "MO" a command is allowed from "main" and "okey-game" and must be refused
      // from the other three.
      bool allowed = grants[command].find(letter) != std::string::npos;
      // Just this exact text counts as a refusal. Another error, such as one about the missing
      // window, means that the call passed the access check.
      bool refused = answers[i] == "Command " + command + " not allowed by ACL";
      EXPECT_EQ(refused, !allowed) << command << " from " << label << ": " << answers[i];
    }
    // The program's own commands and the channel command are not tested for the app's pages.
    EXPECT_EQ(call(label, "get_platform"), ok({{"os", "linux"}})) << label;
    // Any answer but the refusal will do, since what the command itself makes of a call without
    // proper arguments is not the point.
    EXPECT_NE(call(label, "plugin:__KESTO_CHANNEL__|fetch"),
              err("Command plugin:__KESTO_CHANNEL__|fetch not allowed by ACL"));
  }
}

// Follows one window through its life: "main" creates it by command, its own page switches full
// screen on and off, and "main" closes it.
TEST_F(PluginsTest, OkeyGameWindowGoesFullScreenAndBack) {
  EXPECT_EQ(call("main", "plugin:window|create",
                 {{"options", {{"label", "okey-game"}, {"url", "index.html"}, {"width", 400}, {"height", 300}}}}),
            ok(nullptr));
  ASSERT_TRUE(wait_loaded(*shell_, "okey-game"));
  // Kept for its size, which the window's inner size must reach in full screen.
  json monitor = call("okey-game", "plugin:window|primary_monitor")["ok"];
  ASSERT_TRUE(monitor.is_object()) << monitor;

  // The grant goes by the calling window, not by the label in the arguments: "main" may not put
  // okey-game into full screen, though it may ask for its state further down.
  EXPECT_EQ(call("main", "plugin:window|set_fullscreen", {{"label", "okey-game"}, {"value", true}}),
            err("Command plugin:window|set_fullscreen not allowed by ACL"));
  EXPECT_EQ(call("okey-game", "plugin:window|is_fullscreen"), ok(false));
  EXPECT_EQ(call("okey-game", "plugin:window|set_fullscreen", {{"value", true}}), ok(nullptr));
  EXPECT_EQ(call("okey-game", "plugin:window|is_fullscreen"), ok(true));
  EXPECT_EQ(call("main", "plugin:window|is_fullscreen", {{"label", "okey-game"}}), ok(true));
  // is_fullscreen changes with the request, but the new size comes later with the window's events,
  // so it is polled.
  EXPECT_TRUE(becomes(
      "okey-game's inner size", [&] { return call("okey-game", "plugin:window|inner_size"); }, ok(monitor["size"])));
  EXPECT_EQ(call("okey-game", "plugin:window|set_fullscreen", {{"value", false}}), ok(nullptr));
  EXPECT_EQ(call("okey-game", "plugin:window|is_fullscreen"), ok(false));
  // Leaving full screen must bring back the 400 x 300 the window was created with.
  EXPECT_TRUE(becomes(
      "okey-game's inner size", [&] { return call("okey-game", "plugin:window|inner_size"); },
      ok({{"width", 400}, {"height", 300}})));

  // The okey window may close itself; then it is gone.
  EXPECT_EQ(call("okey-game", "plugin:window|set_size", {{"value", {{"Logical", {{"width", 10}, {"height", 10}}}}}}),
            err("Command plugin:window|set_size not allowed by ACL"));
  // The label makes "main" close another window than itself. The answer may come before the window
  // is gone, so the shell is pumped until it no longer knows the label; after that the same query
  // that worked above answers "window not found".
  EXPECT_EQ(call("main", "plugin:window|close", {{"label", "okey-game"}}), ok(nullptr));
  EXPECT_TRUE(pump_until("window okey-game to go", [&] { return shell_->window("okey-game") == nullptr; }));
  EXPECT_EQ(call("main", "plugin:window|is_fullscreen", {{"label", "okey-game"}}), err("window not found"));
}

// Reads the state "main" starts with first, then changes size, position and stacking, so the
// expected start values hold only while the queries stay ahead of the setters.
TEST_F(PluginsTest, WindowAndWebviewQueriesAndSettings) {
  EXPECT_EQ(call("main", "plugin:window|title"), ok("Veltrom"));
  EXPECT_EQ(call("main", "plugin:window|scale_factor"), ok(1.0));
  EXPECT_EQ(call("main", "plugin:window|is_decorated"), ok(false));
  EXPECT_EQ(call("main", "plugin:window|is_resizable"), ok(false));
  EXPECT_EQ(call("main", "plugin:window|is_visible"), ok(true));
  EXPECT_EQ(call("main", "plugin:window|get_all_windows"), ok({"main"}));
  // The outer braces make a list holding one object, as the command answers with a list even for a
  // single web view.
  EXPECT_EQ(call("main", "plugin:webview|get_all_webviews"), ok({{{"label", "main"}, {"windowLabel", "main"}}}));
  json theme = call("main", "plugin:window|theme")["ok"];
  EXPECT_TRUE(theme == "light" || theme == "dark") << theme;
  EXPECT_EQ(call("main", "plugin:window|inner_size"), ok({{"width", 520}, {"height", 360}}));

  // is_resizable was false above, yet the command still changes the size. At the scale factor 1.0
  // checked above, 600 x 420 logical pixels are also the numbers that inner_size reports.
  EXPECT_EQ(call("main", "plugin:window|set_size", {{"value", {{"Logical", {{"width", 600}, {"height", 420}}}}}}),
            ok(nullptr));
  EXPECT_TRUE(becomes(
      "main's inner size and its web view's size",
      [&] {
        // Both sizes are asked in the same round, so the wait ends when the window and its web
        // view agree, not when each was right at some moment.
        return json::array({call("main", "plugin:window|inner_size"), call("main", "plugin:webview|webview_size")});
      },
      json::array({ok({{"width", 600}, {"height", 420}}), ok({{"width", 600}, {"height", 420}})})));
  EXPECT_EQ(call("main", "plugin:window|set_position", {{"value", {{"Physical", {{"x", 40}, {"y", 30}}}}}}),
            ok(nullptr));
  EXPECT_TRUE(becomes(
      "main's outer position", [&] { return call("main", "plugin:window|outer_position"); },
      ok({{"x", 40}, {"y", 30}})));
  EXPECT_EQ(call("main", "plugin:window|set_always_on_top", {{"value", true}}), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:window|is_always_on_top"), ok(true));
  EXPECT_EQ(call("main", "plugin:window|set_ignore_cursor_events", {{"value", true}}), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:window|set_ignore_cursor_events", {{"value", false}}), ok(nullptr));

  json monitors = call("main", "plugin:window|available_monitors")["ok"];
  // The checks below rely on a single monitor: with a second one, the current monitor or the one
  // at (5, 5) need not be monitors[0].
  ASSERT_EQ(monitors.size(), 1u) << monitors;
  EXPECT_EQ(call("main", "plugin:window|current_monitor")["ok"], monitors[0]);
  EXPECT_EQ(call("main", "plugin:window|monitor_from_point", {{"x", 5}, {"y", 5}})["ok"], monitors[0]);
  // A point far to the left of the screen lies on no monitor; that is a null result, not an error.
  EXPECT_EQ(call("main", "plugin:window|monitor_from_point", {{"x", -50000}, {"y", 5}}), ok(nullptr));
  EXPECT_TRUE(call("main", "plugin:window|cursor_position")["ok"].contains("x"));

  struct Case {
    std::string cmd;
    json args, expected;
  };
  // "main" holds the grants for these commands, so the errors come from behind the access check.
  // In order: a width of 0, an unknown unit, a missing value, and a label that no window has.
  const Case errors[] = {
      {"plugin:window|set_size",
       {{"value", {{"Logical", {{"width", 0}, {"height", 5}}}}}},
       err("window sizes must be positive")},
      {"plugin:window|set_size",
       {{"value", {{"Pixels", {{"width", 1}, {"height", 5}}}}}},
       err("invalid args `value` for command `plugin:window|set_size`: expected {\"Logical\"|\"Physical\": {width, "
           "height}}")},
      {"plugin:window|set_always_on_top", json::object(),
       err("invalid args `value` for command `plugin:window|set_always_on_top`: command "
           "plugin:window|set_always_on_top missing required key value")},
      {"plugin:window|minimize", {{"label", "nobody"}}, err("window not found")},
  };
  for (const auto& c : errors) EXPECT_EQ(call("main", c.cmd, c.args), c.expected) << c.cmd;

  // Minimize and maximize requests reach the window; closing "main" only hides it where the
  // application says so, and here (no handler) destroys it.
  EXPECT_EQ(call("main", "plugin:window|hide"), ok(nullptr));
  // Asks the shell directly, so the check does not depend on what the page is told.
  EXPECT_TRUE(pump_until("main to be hidden", [&] { return shell_->window("main")->is_visible() == false; }));
  // The page of a hidden window keeps running, so "main" can show itself again.
  EXPECT_EQ(call("main", "plugin:window|show"), ok(nullptr));
  EXPECT_EQ(shell_->window("main")->is_visible(), true);
}

// The requests and queries the other cases leave out. Xvfb runs no window manager: a shown
// window's maximize and minimize requests wait for one, while on a hidden window GDK takes them
// at once, in order.
TEST_F(PluginsTest, WindowStateRequestsAndFrameQueries) {
  struct Case {
    std::string cmd;
    json expected;
  };
  // is_maximizable is true although "main" is not resizable. The two do not follow each other, and
  // the double click further down goes by the latter.
  const Case queries[] = {
      {"plugin:window|is_closable", ok(true)},
      {"plugin:window|is_enabled", ok(true)},
      {"plugin:window|is_maximizable", ok(true)},
      {"plugin:window|is_minimizable", ok(true)},
      {"plugin:window|is_maximized", ok(false)},
      {"plugin:window|is_minimized", ok(false)},
      {"plugin:webview|webview_position", ok({{"x", 0}, {"y", 0}})},
      // The web view has no developer extras, so there is no inspector to open.
      {"plugin:webview|internal_toggle_devtools", ok(nullptr)},
      {"plugin:window|set_focus", ok(nullptr)},
  };
  for (const auto& c : queries) EXPECT_EQ(call("main", c.cmd), c.expected) << c.cmd;

  // Undecorated and without a window manager, the frame is the window itself.
  EXPECT_EQ(call("main", "plugin:window|set_position", {{"value", {{"Logical", {{"x", 60}, {"y", 50}}}}}}),
            ok(nullptr));
  // The inner and outer position are compared together; a title bar or border would set them
  // apart. The logical (60, 50) comes back unchanged because the scale factor is 1.
  EXPECT_TRUE(becomes(
      "main's outer and inner position",
      [&] {
        return json::array(
            {call("main", "plugin:window|outer_position"), call("main", "plugin:window|inner_position")});
      },
      json::array({ok({{"x", 60}, {"y", 50}}), ok({{"x", 60}, {"y", 50}})})));
  EXPECT_EQ(call("main", "plugin:window|outer_size"), ok({{"width", 520}, {"height", 360}}));

  // Asked from "main", of the window with this label.
  auto state_becomes = [&](const std::string& label, const std::string& query, bool want) {
    // Polls because the state follows the request through the window's events. A query of
    // "is_minimized" and the label "main" become the command plugin:window|is_minimized with
    // {"label":"main"}.
    return becomes(
        query + " of " + label,
        [&] {
          return call("main", "plugin:window|" + query, {{"label", label}});
        },
        ok(want));
  };
  EXPECT_EQ(call("main", "plugin:window|hide"), ok(nullptr));
  // "main" may not be resized: the title bar's double click leaves it; the minimize after it
  // shows that the click was taken.
  EXPECT_EQ(call("main", "plugin:window|internal_toggle_maximize"), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:window|minimize"), ok(nullptr));
  EXPECT_TRUE(state_becomes("main", "is_minimized", true));
  EXPECT_EQ(call("main", "plugin:window|is_maximized"), ok(false));
  EXPECT_EQ(call("main", "plugin:window|unminimize"), ok(nullptr));
  EXPECT_TRUE(state_becomes("main", "is_minimized", false));
  // Each step starts from the state the one before it left, so the order matters: unmaximize ends
  // at false, and the two toggles then go to true and back to false. Unlike the double click,
  // these requests do work on a window that is not resizable.
  const std::pair<std::string, bool> steps[] = {
      {"maximize", true}, {"unmaximize", false}, {"toggle_maximize", true}, {"toggle_maximize", false}};
  for (const auto& [request, maximized] : steps) {
    EXPECT_EQ(call("main", "plugin:window|" + request), ok(nullptr)) << request;
    EXPECT_TRUE(state_becomes("main", "is_maximized", maximized)) << request;
  }

  // A window the user may resize changes on the double click.
  open({"spare"});
  EXPECT_EQ(call("main", "plugin:window|hide", {{"label", "spare"}}), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:window|internal_toggle_maximize", {{"label", "spare"}}), ok(nullptr));
  EXPECT_TRUE(state_becomes("spare", "is_maximized", true));
}

// Takes the entry from absent to written to removed, then checks that a refused caller cannot
// bring it back.
TEST_F(PluginsTest, AutostartRoundTrip) {
  EXPECT_EQ(call("main", "plugin:autostart|is_enabled"), ok(false));
  EXPECT_EQ(call("main", "plugin:autostart|enable"), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:autostart|is_enabled"), ok(true));
  // The file is named after the first argument of autostart_, and its place shows that the
  // temporary XDG_CONFIG_HOME was used.
  EXPECT_EQ(autostart_.entry_path(), config_.path() / "autostart/Veltrom.desktop");
  std::string entry = read_file(autostart_.entry_path());
  EXPECT_NE(entry.find("/opt/veltrom/veltrom-desktop"), std::string::npos) << entry;
  EXPECT_NE(entry.find("--autostart"), std::string::npos) << entry;
  EXPECT_EQ(call("main", "plugin:autostart|disable"), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:autostart|is_enabled"), ok(false));
  open({"okey-game"});
  EXPECT_EQ(call("okey-game", "plugin:autostart|enable"), err("Command plugin:autostart|enable not allowed by ACL"));
  // An error text alone would not prove that nothing was written, so the state is asked again.
  EXPECT_EQ(call("main", "plugin:autostart|is_enabled"), ok(false));
}

// The server stands in for the desktop's own and keeps the notes it receives, so the test can read
// what arrived over the bus.
TEST_F(PluginsTest, NotifyReachesTheNotificationServer) {
  NotificationServer server;
  // The name is taken asynchronously. A note sent before the server owns it would have nobody to
  // receive it.
  ASSERT_TRUE(pump_until("the notification server to own its name", [&] { return server.owned(); }));
  EXPECT_EQ(call("main", "plugin:notification|is_permission_granted"), ok(true));
  EXPECT_EQ(call("main", "plugin:notification|request_permission"), ok("granted"));
  EXPECT_EQ(call("main", "plugin:notification|permission_state"), ok("granted"));
  EXPECT_EQ(
      call("main", "plugin:notification|notify", {{"options", {{"title", "Sıra sende"}, {"body", "Okey masası"}}}}),
      ok(nullptr));
  // Must be an ASSERT, since the next lines read element 0. The note is expected to be there as
  // soon as the page has its answer.
  ASSERT_EQ(server.notes().size(), 1u);
  EXPECT_EQ(server.notes()[0].app_name, "Veltrom");
  EXPECT_EQ(server.notes()[0].summary, "Sıra sende");
  EXPECT_EQ(server.notes()[0].body, "Okey masası");

  EXPECT_EQ(call("main", "plugin:notification|notify", {{"options", {{"body", "no title"}}}}),
            err("invalid args `options` for command `plugin:notification|notify`: missing field `title`"));
  EXPECT_EQ(call("main", "plugin:notification|cancel", {{"notifications", {1}}}),
            err("not supported on this platform: plugin:notification|cancel"));
  open({"okey-game"});
  EXPECT_EQ(call("okey-game", "plugin:notification|notify", {{"options", {{"title", "x"}}}}),
            err("Command plugin:notification|notify not allowed by ACL"));
  // Still the one note from above: neither the call without a title, nor the cancel, nor the
  // refused call from okey-game left another.
  EXPECT_EQ(server.notes().size(), 1u);
}

// Checks the bookkeeping of shortcuts first, then presses real keys through the XTest extension
// and reads the events the page received.
TEST_F(PluginsTest, GlobalShortcutFiresOnTheKeyboardOfTheXServer) {
  // The listener is in place before the shortcut is registered, so no event can be missed. The
  // list hangs on window because later scripts must find it again.
  ASSERT_EQ(run_js(*shell_, "main",
                   "window.shortcuts = []; await window.__VELTROM_IPC__.listen('global-shortcut', "
                   "e => window.shortcuts.push(e.payload)); return true;"),
            "true");
  EXPECT_EQ(call("main", "plugin:global-shortcut|register", {{"shortcuts", {"CommandOrControl+Shift+F9"}}}),
            ok(nullptr));
  // Shortcuts are compared by key and modifiers, not by text: case, order and the names for
  // Control make no difference. So this spelling finds the one registered above, and
  // "Shift+Control+F9" below is a duplicate. The error texts quote the spelling of the call.
  EXPECT_EQ(call("main", "plugin:global-shortcut|is_registered", {{"shortcut", "ctrl+shift+f9"}}), ok(true));
  EXPECT_EQ(call("main", "plugin:global-shortcut|register", {{"shortcuts", {"Shift+Control+F9"}}}),
            err("shortcut Shift+Control+F9 is already registered"));
  EXPECT_EQ(call("main", "plugin:global-shortcut|register", {{"shortcuts", {"Hyper+K"}}}),
            err("invalid shortcut Hyper+K"));
  // A list is taken as a whole or not at all: "Alt+F8" is valid, but the bad second entry fails
  // the call, and "Alt+F8" must not stay registered.
  EXPECT_EQ(call("main", "plugin:global-shortcut|register", {{"shortcuts", {"Alt+F8", "Ctrl+Nope"}}}),
            err("invalid shortcut Ctrl+Nope"));
  EXPECT_EQ(call("main", "plugin:global-shortcut|is_registered", {{"shortcut", "Alt+F8"}}), ok(false));

  // Other tests share the display and may press keys too: the combination is pressed again every
  // few seconds until the page has seen it once.
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // XTest takes key codes, so the key symbol is translated for the keyboard map of this server.
  // CurrentTime is zero, which here means no delay.
  auto key = [&](KeySym sym, bool down) { XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down, CurrentTime); };
  json got;
  // Two events make one use of the shortcut, the press and the release. The last list read stays
  // in `got` for the checks after the loop.
  auto seen_once = [&] {
    got = json::parse(run_js(*shell_, "main", "return window.shortcuts;"), nullptr, false);
    return got.is_array() && got.size() >= 2;
  };
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  // One round presses the combination and waits up to three seconds; a wait that runs out is not a
  // failure but leads to the next round. The deadline ends the loop if the events never come.
  while (!seen_once() && std::chrono::steady_clock::now() < deadline) {
    // The modifiers go down before F9 and come up after it, so that F9 is pressed and released
    // while both are held.
    key(XK_Control_L, true);
    key(XK_Shift_L, true);
    key(XK_F9, true);
    key(XK_F9, false);
    key(XK_Shift_L, false);
    key(XK_Control_L, false);
    // Xlib buffers requests; the flush sends the key events before the wait begins.
    XFlush(dpy);
    (void)pump_until("the page to see the shortcut", seen_once, nullptr, std::chrono::seconds(3));
  }
  ASSERT_TRUE(got.is_array() && got.size() >= 2) << "the page saw of the shortcut: " << got.dump();
  // The payload carries the shortcut as it was written when registered, so a page can compare it
  // with its own text.
  EXPECT_EQ(got[0]["shortcut"], "CommandOrControl+Shift+F9");
  EXPECT_EQ(got[0]["state"], "Pressed");
  EXPECT_EQ(got[1]["state"], "Released");

  // Again another spelling of the same combination, which must remove the one registered as
  // "CommandOrControl+Shift+F9".
  EXPECT_EQ(call("main", "plugin:global-shortcut|unregister", {{"shortcuts", {"Control+Shift+F9"}}}), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:global-shortcut|is_registered", {{"shortcut", "CommandOrControl+Shift+F9"}}),
            ok(false));
  EXPECT_EQ(call("main", "plugin:global-shortcut|register", {{"shortcuts", {"Alt+F7", "Super+Space"}}}), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:global-shortcut|unregister_all"), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:global-shortcut|is_registered", {{"shortcut", "Alt+F7"}}), ok(false));
}

// Images and tray icons share one set of resource ids, so the test also passes ids of the wrong
// kind and an id that was closed.
TEST_F(PluginsTest, ImagesResourcesAndTrayIcons) {
  // Two pixels of four bytes each, red, green, blue and alpha: 2 x 1 x 4 = 8 bytes. The three
  // bytes passed below for the same size do not match that.
  json pixels = {255, 0, 0, 255, 0, 0, 255, 128};
  json rid = call("main", "plugin:image|new", {{"rgba", pixels}, {"width", 2}, {"height", 1}})["ok"];
  ASSERT_TRUE(rid.is_number()) << rid;
  EXPECT_EQ(call("main", "plugin:image|size", {{"rid", rid}}), ok({{"width", 2}, {"height", 1}}));
  EXPECT_EQ(call("main", "plugin:image|rgba", {{"rid", rid}}), ok(pixels));
  EXPECT_EQ(call("main", "plugin:image|new", {{"rgba", {1, 2, 3}}, {"width", 2}, {"height", 1}}),
            err("the pixel bytes do not match the width and height"));
  // rfind with position 0 tests whether the text starts with the words; whatever follows them is
  // left open.
  EXPECT_EQ(call("main", "plugin:image|from_bytes", {{"bytes", {1, 2, 3}}})["err"].get<std::string>().rfind(
                "the image could not be read", 0),
            0u);

  // The answer is a pair of resource id and tray id. The expected id is the image's plus one, so
  // the two failed image calls in between must not have used up an id.
  EXPECT_EQ(
      call("main", "plugin:tray|new", {{"options", {{"id", "page-tray"}, {"icon", rid}, {"tooltip", "Veltrom"}}}}),
      ok({rid.get<int>() + 1, "page-tray"}));
  EXPECT_TRUE(shell_->has_tray("page-tray"));
  json tray = call("main", "plugin:tray|get_by_id", {{"id", "page-tray"}})["ok"];
  ASSERT_TRUE(tray.is_number());
  EXPECT_EQ(call("main", "plugin:tray|get_by_id", {{"id", "none"}}), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:tray|set_tooltip", {{"rid", tray}, {"tooltip", "Çevrim içi"}}), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:tray|set_title", {{"rid", tray}, {"title", "3"}}), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:tray|set_icon", {{"rid", tray}, {"icon", rid}}), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:tray|set_visible", {{"rid", tray}, {"visible", false}}), ok(nullptr));
  // Here `rid` is the image's id: it exists, but a tray command must check the kind of the
  // resource.
  EXPECT_EQ(call("main", "plugin:tray|set_icon", {{"rid", rid}, {"icon", nullptr}}),
            err("the resource is not a tray icon"));
  EXPECT_EQ(call("main", "plugin:tray|set_menu", {{"rid", tray}, {"menu", nullptr}}),
            err("not supported on this platform: plugin:tray|set_menu"));
  EXPECT_EQ(call("main", "plugin:tray|remove_by_id", {{"id", "page-tray"}}), ok(nullptr));
  EXPECT_FALSE(shell_->has_tray("page-tray"));

  // Closing frees the id, so the second close finds it invalid. An image command answers for the
  // closed id just as for a resource of another kind.
  EXPECT_EQ(call("main", "plugin:resources|close", {{"rid", rid}}), ok(nullptr));
  EXPECT_EQ(call("main", "plugin:resources|close", {{"rid", rid}}),
            err("resource id " + std::to_string(rid.get<int>()) + " is invalid"));
  EXPECT_EQ(call("main", "plugin:image|size", {{"rid", rid}}), err("the resource is not an image"));
}

// Every file a tray icon writes, its icon set again and again included, goes with its folder on
// every way out: the icon's removal, the end of the run, and an abrupt end by a late signal.
TEST_F(PluginsTest, TrayIconFilesGoOnEveryWayOut) {
  // The fast style forks at EXPECT_EXIT, so the child knows the trays and folders made here. The
  // threadsafe style would run the test from its top in a new process, which would make folders of
  // its own.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child touches nothing of GTK
  enum class Way { kRemoval, kAbruptEnd, kEndOfRun };
  const std::pair<Way, const char*> ways[] = {
      {Way::kRemoval, "the icons' removal"},
      {Way::kAbruptEnd, "an abrupt end"},
      {Way::kEndOfRun, "the end of the run"},  // last: it ends the main loop
  };
  json pixels = {255, 0, 0, 255};
  json image = call("main", "plugin:image|new", {{"rgba", pixels}, {"width", 1}, {"height", 1}})["ok"];
  ASSERT_TRUE(image.is_number()) << image;
  int row = 0;
  for (const auto& [way, name] : ways) {
    SCOPED_TRACE(name);
    TempDir page_dir;
    // The number keeps the tray ids of the rounds apart. It is needed because the abrupt end
    // happens in a child, and this process still holds the trays of that round when the next one
    // starts.
    const std::string n = std::to_string(++row);
    // With an icon, without one (its folder comes with the first icon set), and in the page's folder.
    const std::vector<std::pair<std::string, json>> trays = {
        {"with-icon-" + n, {{"id", "with-icon-" + n}, {"icon", image}}},
        {"without-icon-" + n, {{"id", "without-icon-" + n}}},
        {"page-folder-" + n, {{"id", "page-folder-" + n}, {"tempDirPath", page_dir.path().string()}}},
    };
    std::vector<std::filesystem::path> folders;
    for (const auto& [id, options] : trays) {
      json made = call("main", "plugin:tray|new", {{"options", options}});
      ASSERT_TRUE(made["ok"].is_array()) << made;
      // Setting the icon five times would leave five files or more if replaced ones were not
      // deleted, which the count below would show.
      for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(call("main", "plugin:tray|set_icon", {{"rid", made["ok"][0]}, {"icon", image}}), ok(nullptr));
      }
      // The commands do not tell the page where the files lie, so the folder is read from the
      // shell's internals.
      folders.emplace_back(shell_->internals().trays.at(id)->icon_dir.path);
      // The icon shown, and the one the tray was made with.
      const auto files = std::distance(std::filesystem::directory_iterator(folders.back()), {});
      // With an icon from the start, six files are written (1 + 5) and two may remain; without
      // one, five are written and one remains.
      EXPECT_EQ(files, options.contains("icon") ? 2 : 1) << id;
    }
    // The last tray is the one given tempDirPath. Its files go into a new folder inside the
    // page's, so that the folder can be removed and the page's own kept.
    EXPECT_EQ(folders.back().parent_path(), page_dir.path());

    switch (way) {
      case Way::kRemoval:
        for (const auto& [id, options] : trays) {
          EXPECT_EQ(call("main", "plugin:tray|remove_by_id", {{"id", id}}), ok(nullptr));
        }
        break;
      case Way::kAbruptEnd:
        // The child first sets the three signals back to their defaults, dropping handlers it
        // inherited, then installs the program's own and marks the exit as begun. It sleeps 100 ms
        // past the grace time, so SIGTERM arrives late and must end the process at once.
        // KilledBySignal demands death by the signal itself, not an exit code. The folders are
        // deleted by the child but checked in the parent, which sees the same file system.
        EXPECT_EXIT(
            {
              for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, SIG_DFL);
              core::catch_exit_signals();
              core::exit_under_way();
              std::this_thread::sleep_for(core::kExitSignalGrace + std::chrono::milliseconds(100));
              ::raise(SIGTERM);
            },
            testing::KilledBySignal(SIGTERM), "");
        break;
      case Way::kEndOfRun:
        // The exit is asked for before run() is entered, so the loop ends straight away with the
        // code 0 given here, and the cleanup at the end of a run takes place.
        shell_->request_exit(0);
        EXPECT_EQ(shell_->run(nullptr), 0);
        break;
    }
    for (const auto& folder : folders) EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    // The page's own folder stays.
    EXPECT_TRUE(std::filesystem::is_empty(page_dir.path()));
  }
}

// The refused call comes first, while spawned_ is still empty, to show that a refusal starts
// nothing.
TEST_F(PluginsTest, RestartStartsANewInstanceAndExits) {
  open({"okey-game"});
  EXPECT_EQ(call("okey-game", "plugin:process|restart"), err("Command plugin:process|restart not allowed by ACL"));
  EXPECT_TRUE(spawned_.empty());
  EXPECT_EQ(call("main", "plugin:process|restart"), ok(nullptr));
  ASSERT_EQ(spawned_.size(), 1u);
  // The new instance gets the command line set as deps.argv in SetUp, its argument included.
  EXPECT_EQ(spawned_[0], (std::vector<std::string>{"veltrom-desktop", "--autostart"}));
  EXPECT_EQ(call("main", "plugin:process|exit"), err("Command plugin:process|exit not allowed by ACL"));
}

TEST_F(PluginsTest, AppAndPathPluginsAnswerThePages) {
  open({"okey-game"});
  EXPECT_EQ(call("okey-game", "plugin:app|version"), ok("0.8.96-beta"));
  EXPECT_EQ(call("main", "plugin:app|name"), ok("Veltrom"));
  EXPECT_EQ(call("okey-game", "plugin:path|join", {{"paths", {"a", "b"}}}), ok("a/b"));
  // A different error from the refusal: the access table lets "main" call the command, which then
  // has no implementation on this platform.
  EXPECT_EQ(call("main", "plugin:menu|new"), err("not supported on this platform: plugin:menu|new"));
}

}  // namespace
}  // namespace veltrom::test
