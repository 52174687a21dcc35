#include "app/setup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/lifecycle.hpp"
#include "platform/autostart.hpp"
#include "support/fake_shell.hpp"
#include "support/log_capture.hpp"

namespace veltrom::app {
namespace {

using test::FakeShell;
using namespace std::chrono_literals;

// The log lines written since the object was made.
class LogCapture {
 public:
  LogCapture() : mark_(test::LogCapture::get().size()) {}
  std::string lines() const { return test::LogCapture::get().since(mark_); }
  bool has(std::string_view part) const { return lines().find(part) != std::string::npos; }

 private:
  std::size_t mark_;
};

TEST(AutostartFlag, OnlyTheExactArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool flag;
  };
  const Case cases[] = {
      {{"/usr/bin/veltrom-desktop"}, false},
      {{"/usr/bin/veltrom-desktop", "--autostart"}, true},
      {{"/usr/bin/veltrom-desktop", "--x", "--autostart", "--y"}, true},
      {{"/usr/bin/veltrom-desktop", "--autostart=1"}, false},
      {{"/usr/bin/veltrom-desktop", "--AUTOSTART"}, false},
      {{"/usr/bin/veltrom-desktop", " --autostart"}, false},
      {{"--autostart"}, true},  // the program path is looked at too
  };
  for (const auto& c : cases) EXPECT_EQ(has_autostart_flag(c.args), c.flag) << c.args.back();
}

class SetupTest : public ::testing::Test {
 protected:
  SetupTest() {
    main_ = shell_.add_window("main");
    inputs_.app_data_dir = std::filesystem::path("/home/ayse/.config/tr.veltrom.desktop.kesto");
    inputs_.start_background_tasks = [this] { ++tasks_started_; };
    inputs_.tray_icon_png = "PNG";
    inputs_.autostart = &autostart_;
    inputs_.args = {"/opt/veltrom/veltrom-desktop"};
    inputs_.topmost_period = 20ms;
  }

  FakeShell shell_;
  std::shared_ptr<test::FakeWindow> main_;
  platform::MemoryAutostart autostart_;
  SetupInputs inputs_;
  int tasks_started_ = 0;
};

TEST_F(SetupTest, ShowsTheWindowCreatesTheTrayAndLogs) {
  LogCapture log;
  ASSERT_TRUE(app_setup(shell_, inputs_).has_value());

  EXPECT_EQ(tasks_started_, 1);
  ASSERT_EQ(shell_.trays.count("main-tray"), 1u);
  const auto& tray = shell_.trays["main-tray"];
  EXPECT_EQ(tray.tooltip, "Veltrom");
  EXPECT_EQ(tray.icon_png, std::optional<std::string>("PNG"));
  ASSERT_EQ(tray.items.size(), 2u);
  EXPECT_EQ(tray.items[0].id, "show");
  EXPECT_EQ(tray.items[0].text, "Veltrom'i aç");
  EXPECT_EQ(tray.items[1].id, "quit");
  EXPECT_EQ(tray.items[1].text, "Çıkış");
  EXPECT_EQ(tray.click_item, "show");

  EXPECT_EQ(main_->calls, (std::vector<std::string>{"move_to_current_workspace", "show", "unminimize", "set_focus"}));
  EXPECT_TRUE(main_->visible);
  EXPECT_FALSE(main_->on_top);
  EXPECT_EQ(autostart_.enable_calls, 0);  // not enabled: never created by the set-up step

  EXPECT_TRUE(log.has(
      " INFO veltrom_desktop_kesto_lib: app data directory path=\"/home/ayse/.config/tr.veltrom.desktop.kesto\"\n"));
  EXPECT_TRUE(
      log.has(" INFO veltrom_desktop_kesto_lib: setup complete \u2014 session manager ready autostart=false\n"));
  EXPECT_LT(log.lines().find("app data directory"), log.lines().find("setup complete"));
}

TEST_F(SetupTest, TrayItemsShowTheWindowAndQuit) {
  ASSERT_TRUE(app_setup(shell_, inputs_).has_value());
  auto& tray = shell_.trays["main-tray"];
  main_->visible = false;
  main_->minimized = true;
  tray.on_menu_event("show");
  EXPECT_TRUE(main_->visible);
  EXPECT_FALSE(main_->minimized);
  tray.on_menu_event("nonsense");
  EXPECT_TRUE(shell_.exit_requests.empty());
  tray.on_menu_event("quit");
  EXPECT_EQ(shell_.exit_requests, (std::vector<int>{0}));
}

TEST_F(SetupTest, AutostartLaunchKeepsTheWindowOnTopForAWhile) {
  LogCapture log;
  inputs_.args.push_back("--autostart");
  ASSERT_TRUE(app_setup(shell_, inputs_).has_value());
  EXPECT_TRUE(main_->on_top);
  EXPECT_TRUE(log.has("setup complete \u2014 session manager ready autostart=true\n"));

  // The reset thread hands the clearing to the main thread after the period.
  for (int i = 0; i < 200 && shell_.run_posted() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(main_->on_top);
  EXPECT_EQ(main_->calls.back(), "set_always_on_top(false)");
}

TEST_F(SetupTest, EnabledAutostartEntryIsWrittenAgain) {
  struct Case {
    bool enabled;
    std::string fail_is_enabled, fail_enable;
    int enable_calls;
    std::string warning;
  };
  const Case cases[] = {
      {true, "", "", 1, ""},
      {false, "", "", 0, ""},
      {true, "unreadable", "", 0, ""},
      {true, "", "read-only folder", 1,
       " WARN veltrom_desktop_kesto_lib: autostart path refresh failed error=\"read-only folder\"\n"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    platform::MemoryAutostart autostart;
    autostart.enabled = c.enabled;
    autostart.fail_is_enabled = c.fail_is_enabled;
    autostart.fail_enable = c.fail_enable;
    inputs_.autostart = &autostart;
    FakeShell shell;
    shell.add_window("main");
    ASSERT_TRUE(app_setup(shell, inputs_).has_value());
    EXPECT_EQ(autostart.enable_calls, c.enable_calls);
    EXPECT_EQ(autostart.enabled, c.enabled);
    if (c.warning.empty()) {
      EXPECT_FALSE(log.has("WARN")) << log.lines();
    } else {
      EXPECT_TRUE(log.has(c.warning)) << log.lines();
    }
  }
}

TEST_F(SetupTest, TrayFailureEndsTheStepBeforeTheWindowIsShown) {
  LogCapture log;
  shell_.tray_error = "no tray";
  autostart_.enabled = true;
  inputs_.args.push_back("--autostart");
  EXPECT_EQ(app_setup(shell_, inputs_), std::unexpected(std::string("no tray")));
  EXPECT_EQ(tasks_started_, 1);
  EXPECT_EQ(autostart_.enable_calls, 0);
  EXPECT_TRUE(main_->calls.empty());
  EXPECT_FALSE(log.has("setup complete"));
}

TEST_F(SetupTest, SecondRunStartsNoSecondSetOfTasks) {
  ASSERT_TRUE(app_setup(shell_, inputs_).has_value());
  ASSERT_TRUE(app_setup(shell_, inputs_).has_value());
  EXPECT_EQ(tasks_started_, 1);
}

TEST_F(SetupTest, WithoutAMainWindowNothingIsShown) {
  LogCapture log;
  FakeShell shell;
  auto other = shell.add_window("okey-game");
  inputs_.args.push_back("--autostart");
  inputs_.app_data_dir.reset();
  ASSERT_TRUE(app_setup(shell, inputs_).has_value());
  EXPECT_TRUE(other->calls.empty());
  EXPECT_EQ(shell.run_posted(), 0);
  EXPECT_FALSE(log.has("app data directory"));
  EXPECT_TRUE(log.has("setup complete \u2014 session manager ready autostart=true\n"));
}

TEST(Lifecycle, ClosingMainHidesItOtherWindowsClose) {
  FakeShell shell;
  auto main = shell.add_window("main");
  auto game = shell.add_window("okey-game");
  auto near = shell.add_window("Main");
  main->visible = game->visible = near->visible = true;
  EXPECT_TRUE(on_close_requested(*main));
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(on_close_requested(*game));
  EXPECT_FALSE(on_close_requested(*near));
  EXPECT_TRUE(game->calls.empty());
  EXPECT_TRUE(near->calls.empty());
  // A failing hide still keeps the window.
  main->failing = {"hide"};
  EXPECT_TRUE(on_close_requested(*main));
}

TEST(Lifecycle, ExitRequestsAndExitAreLogged) {
  FakeShell shell;
  shell.trays["main-tray"] = {};
  auto core = core::make_core_state();
  core->started_at -= 2500ms;
  // An exit once under way stays so for the rest of the process: it is asked for in a child, which
  // tells by its status whether it got under way and each request was logged (its log is shown
  // when not). std::exit, so that the child's log folder is removed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process of its own: this one runs threads
  EXPECT_EXIT(
      {
        LogCapture log;
        on_exit_requested(*core);
        on_exit_requested(*core);
        const std::string lines = log.lines();
        const std::string shutdown = " INFO veltrom_desktop_kesto_lib::core::lifecycle: graceful shutdown started\n";
        const std::size_t first = lines.find(shutdown);
        const bool twice = first != std::string::npos && lines.find(shutdown, first + 1) != std::string::npos;
        std::fputs(lines.c_str(), stderr);
        std::exit(core->shutting_down() && twice ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_FALSE(core->shutting_down());

  LogCapture log;
  on_exit(*core, shell);
  EXPECT_TRUE(shell.trays.empty());
  on_exit(*core, shell);  // no tray any more: nothing removed, still logged

  auto lines = log.lines();
  auto exited = lines.find(" INFO veltrom_desktop_kesto_lib: application exited cleanly uptime_ms=");
  ASSERT_NE(exited, std::string::npos) << lines;
  auto value = std::stoull(lines.substr(lines.find('=', exited) + 1));
  EXPECT_GE(value, 2500u);
  EXPECT_LT(value, 60000u);
}

}  // namespace
}  // namespace veltrom::app
