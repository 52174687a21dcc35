/*
 * Runs the five window commands against a fake shell and compares what they return with exact
 * strings. The commands share one signature, so tables of function pointers can drive them, and
 * one helper folds success and error into a single text. The fake window carries the state a
 * command changes, the list of calls made on it and the names of calls that must fail. A test sets
 * those fields, runs a command, then reads them back.
 */
#include "commands/window_cmds.hpp"

#include <gtest/gtest.h>

#include "support/fake_shell.hpp"

namespace veltrom::commands {
namespace {

using test::FakeShell;

using Command = WindowCommandResult (*)(platform::Shell*);

struct Named {
  const char* name;
  Command run;
};

// Each name is also a key of the expected map in the first test, so a command added here needs an
// entry there.
const Named kCommands[] = {
    {"window_close", window_close},
    {"window_minimize", window_minimize},
    {"window_get_state", window_get_state},
    {"window_maximize_toggle", window_maximize_toggle},
    {"window_splash_done", window_splash_done},
};

// The prefix keeps an error from comparing equal to a success text such as "null".
std::string answer(const WindowCommandResult& r) { return r ? *r : "error: " + r.error().text(); }

TEST(WindowCommands, WithoutAMainWindowOnlyCloseAnswers) {
  FakeShell shell;
  auto other = shell.add_window("okey-game");
  const std::map<std::string, std::string> expected = {
      {"window_close", "null"},
      {"window_minimize", "error: window unavailable"},
      {"window_get_state", "error: window unavailable"},
      {"window_maximize_toggle", "error: window unavailable"},
      {"window_splash_done", "error: window unavailable"},
  };
  for (const auto& c : kCommands) {
    // at() throws for a name with no expected answer, so a gap in the map fails the test.
    EXPECT_EQ(answer(c.run(&shell)), expected.at(c.name)) << c.name;
    EXPECT_EQ(answer(c.run(nullptr)), expected.at(c.name)) << c.name << " without a shell";
  }
  // Nothing happened to the other window.
  EXPECT_TRUE(other->calls.empty());
}

TEST(WindowCommands, ActOnTheMainWindow) {
  FakeShell shell;
  auto main = shell.add_window("main");
  shell.add_window("okey-game");
  main->visible = true;

  EXPECT_EQ(answer(window_get_state(&shell)),
            R"({"label":"main","maximized":false,"minimized":false,"focused":false,"visible":true,"title":"Veltrom"})");
  EXPECT_EQ(answer(window_minimize(&shell)), "null");
  EXPECT_TRUE(main->minimized);
  EXPECT_EQ(answer(window_close(&shell)), "null");
  // Closing hides the window and does not destroy it: the next query still answers, with visible
  // false and minimized still true.
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(answer(window_get_state(&shell)),
            R"({"label":"main","maximized":false,"minimized":true,"focused":false,"visible":false,"title":"Veltrom"})");

  // Toggling twice brings the window back to where it was.
  EXPECT_EQ(answer(window_maximize_toggle(&shell)), "null");
  EXPECT_TRUE(main->maximized);
  EXPECT_EQ(answer(window_maximize_toggle(&shell)), "null");
  EXPECT_FALSE(main->maximized);

  main->title_text = "Çıkış \"quoted\"\n";
  auto state = answer(window_get_state(&shell));
  // The raw string holds a backslash followed by n, the JSON escape for the real newline set
  // above, while the Turkish letters must come through unescaped.
  EXPECT_NE(state.find(R"("title":"Çıkış \"quoted\"\n")"), std::string::npos) << state;
}

TEST(WindowCommands, ShellFailuresAreReportedWithTheCommandsPrefix) {
  struct Case {
    Command run;
    std::string failing;
    std::string expected;
  };
  const Case cases[] = {
      {window_close, "hide", "error: internal: hide failed: hide refused by the fake"},
      {window_minimize, "minimize", "error: internal: minimize failed: minimize refused by the fake"},
      {window_maximize_toggle, "maximize", "error: internal: maximize toggle failed: maximize refused by the fake"},
      // A failed query counts as not maximized, so the toggle maximizes.
      {window_maximize_toggle, "is_maximized", "null"},
  };
  for (const auto& c : cases) {
    FakeShell shell;
    auto main = shell.add_window("main");
    // The name is that of the shell call, not of the command: window_close fails through "hide".
    main->failing = {c.failing};
    EXPECT_EQ(answer(c.run(&shell)), c.expected) << c.failing;
  }
}

TEST(WindowCommands, FailedQueriesGiveTheDefaults) {
  FakeShell shell;
  auto main = shell.add_window("main");
  // With every flag true beforehand, a false in the answer can only come from the failed query.
  main->visible = main->focused = main->maximized = main->minimized = true;
  main->failing = {"is_maximized", "is_minimized", "is_focused", "is_visible", "title"};
  EXPECT_EQ(answer(window_get_state(&shell)),
            R"({"label":"main","maximized":false,"minimized":false,"focused":false,"visible":false,"title":""})");
  EXPECT_EQ(main->calls,
            (std::vector<std::string>{"is_maximized", "is_minimized", "is_focused", "is_visible", "title"}));
}

TEST(WindowCommands, SplashDoneRunsEveryStepEvenAfterAFailure) {
  FakeShell shell;
  auto main = shell.add_window("main");
  main->failing = {"set_resizable", "set_size"};
  EXPECT_EQ(answer(window_splash_done(&shell)), "null");
  // A refused call is recorded too, so the list shows that set_min_size and center ran after the
  // failures.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"set_resizable", "set_min_size", "set_size", "center"}));
  EXPECT_EQ(main->min_size, (std::pair<double, double>{900, 620}));
  EXPECT_TRUE(main->centered);

  // The first run could not change the size or the resizable flag, so both are checked on a second
  // run without failures.
  main->failing.clear();
  main->calls.clear();
  EXPECT_EQ(answer(window_splash_done(&shell)), "null");
  EXPECT_TRUE(main->resizable);
  EXPECT_EQ(main->size, (std::pair<double, double>{1440, 900}));
}

}  // namespace
}  // namespace veltrom::commands
