/*
 * Compares the access decisions with a separately written list of grants, from both sides. One
 * test asks for each listed command and window label, another walks the access table and rebuilds
 * the list from it, so neither a missing nor a surplus grant passes. The remaining tests cover
 * repeated entries, near-miss names, pages that are not local and the refusal text.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "config/access.hpp"
#include "config/expected_grants.hpp"

namespace veltrom::config {
namespace {

using namespace veltrom::test;

TEST(CommandAccess, EachWindowMayCallExactlyItsGrants) {
  auto grants = expected_grants();
  ASSERT_EQ(grants.size(), 138u);
  std::map<std::string, int> per_window;
  for (const auto& [command, windows] : grants) {
    for (const auto& [letter, label] : kLabels) {
      // The grants give windows as letters, so "MO" allows main and okey-game and refuses the
      // other two labels.
      bool allowed = windows.find(letter) != std::string::npos;
      auto d = check_command_access(command, label, label, true);
      EXPECT_EQ(d.outcome, allowed ? AccessOutcome::granted : AccessOutcome::refused) << command << " " << label;
      if (allowed) ++per_window[label];
      for (const auto* e : d.entries) EXPECT_EQ(e->window, label);
    }
    for (const auto& stranger : kStrangers) {
      EXPECT_EQ(check_command_access(command, stranger, stranger, true).outcome, AccessOutcome::refused)
          << command << " '" << stranger << "'";
    }
  }
  // Of the 138 commands main lacks only window|set_fullscreen, which gives 137. The popup and the
  // overlay hold just the four event commands. A changed grant means changing these totals too.
  EXPECT_EQ(per_window,
            (std::map<std::string, int>{{"main", 137}, {"okey-game", 96}, {"notify-popup", 4}, {"voice-overlay", 4}}));
}

// The test above asks only about commands it knows, so a table key that nobody listed shows up
// here.
TEST(CommandAccess, TheTableHoldsTheGrantsAndNothingElse) {
  auto grants = expected_grants();
  std::map<std::string, std::string> table;
  for (const auto& key : command_access_table()) {
    std::set<char> windows;
    for (const auto& e : key.entries) {
      EXPECT_EQ(e.context, ExecutionContext::local);
      for (const auto& [letter, label] : kLabels) {
        if (label == e.window) windows.insert(letter);
      }
    }
    table[std::string(key.command)] = std::string(windows.begin(), windows.end());
  }
  // A std::set yields its letters in ascending order, so the expected strings are sorted the same
  // way before the maps are compared.
  for (auto& [command, windows] : grants) std::sort(windows.begin(), windows.end());
  EXPECT_EQ(table, grants);
}

TEST(CommandAccess, RepeatedEntriesChangeNoDecision) {
  struct Case {
    std::string command, window;
    std::size_t entries;
  };
  // The count is that of the entries matching one command and window: get_all_webviews has three
  // for main and one for okey-game, and both are simply granted.
  const Case cases[] = {
      {"plugin:webview|get_all_webviews", "main", 3}, {"plugin:webview|get_all_webviews", "okey-game", 1},
      {"plugin:webview|webview_size", "main", 2},     {"plugin:window|title", "main", 2},
      {"plugin:window|is_fullscreen", "main", 2},     {"plugin:window|is_fullscreen", "okey-game", 2},
      {"plugin:window|set_focus", "main", 1},         {"plugin:event|listen", "voice-overlay", 1},
  };
  for (const auto& c : cases) {
    auto d = check_command_access(c.command, c.window, c.window, true);
    EXPECT_EQ(d.outcome, AccessOutcome::granted) << c.command;
    EXPECT_EQ(d.entries.size(), c.entries) << c.command << " " << c.window;
  }
}

TEST(CommandAccess, UngrantedAndUnknownPluginCommandsAreRefusedEverywhere) {
  // Near misses of real keys: an empty command name, other letter case, a trailing space, one
  // extra character. Matching must be exact for these to be refused.
  std::vector<std::string> commands = {"plugin:no-such|thing", "plugin:",
                                       "plugin:window|",       "plugin:window|CLOSE",
                                       "plugin:Window|close",  "plugin:window|close ",
                                       "plugin:menu|append2"};
  for (const auto& g : kUngranted) {
    std::istringstream words(g.commands);
    for (std::string c; words >> c;) commands.push_back("plugin:" + g.plugin + "|" + c);
  }
  for (const auto& command : commands) {
    for (const auto& [letter, label] : kLabels) {
      EXPECT_EQ(check_command_access(command, label, label, true).outcome, AccessOutcome::refused) << command;
      // The second function answers the same question without a locality argument and has to agree
      // with the first.
      EXPECT_FALSE(plugin_command_allowed(command, label)) << command;
    }
  }
}

TEST(CommandAccess, OwnCommandsAndTheChannelCommandAreNotTestedForLocalPages) {
  struct Case {
    std::string command, window;
    bool local;
    AccessOutcome outcome;
  };
  // The lowercase "plugin:" prefix decides whether a command is tested, so "Plugin:app|version"
  // passes as an own command. For a page that is not local, own commands are refused, and so is
  // app|version, which main may call locally. The channel command stays untested in both cases.
  const Case cases[] = {
      {"get_platform", "main", true, AccessOutcome::not_tested},
      {"get_platform", "Main", true, AccessOutcome::not_tested},
      {"dm_fetch", "okey-game", true, AccessOutcome::not_tested},
      {"no_such_command", "notify-popup", true, AccessOutcome::not_tested},
      {"Plugin:app|version", "main", true, AccessOutcome::not_tested},
      {"get_platform", "main", false, AccessOutcome::refused},
      {"plugin:app|version", "main", false, AccessOutcome::refused},
      {"plugin:__KESTO_CHANNEL__|fetch", "main", true, AccessOutcome::not_tested},
      {"plugin:__KESTO_CHANNEL__|fetch", "some-window", true, AccessOutcome::not_tested},
      {"plugin:__KESTO_CHANNEL__|fetch", "main", false, AccessOutcome::not_tested},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_command_access(c.command, c.window, c.window, c.local).outcome, c.outcome)
        << c.command << " " << c.window << " " << c.local;
  }
}

TEST(CommandAccess, RefusalTextNamesTheCommandAsInvoked) {
  EXPECT_EQ(acl_refusal_text("plugin:autostart|enable"), "Command plugin:autostart|enable not allowed by ACL");
  EXPECT_EQ(acl_refusal_text("plugin:x|Y z"), "Command plugin:x|Y z not allowed by ACL");
}

}  // namespace
}  // namespace veltrom::config
