// The forms the two okey command arguments accept. Their refusals, with the texts the page
// receives, are shown through veltrom-ipc (tests/ipc/okey_bot_test.cpp).
#include "okey/command_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch/command.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace veltrom::okey {
namespace {

// Malformed text throws, so a mistake in a test string shows up as an exception and can't pass for
// a refused argument.
dispatch::Payload args(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error().text());
  json::sort_keys(*v);  // as the dispatcher hands them over
  return *v;
}

// The keyed arguments as the commands read them: the argument error's text on failure.
std::expected<std::optional<GameSettings>, std::string> read_game_settings_arg(std::string_view command,
                                                                               std::string_view key,
                                                                               const dispatch::Payload& payload) {
  try {
    // The okey:: prefix is needed: this wrapper has the same name and would otherwise hide the
    // one-argument reader. For an absent or null key, read_optional gives an empty optional and
    // the call still succeeds.
    return dispatch::Args(command, payload).read_optional(key, [](const json::Value& v) {
      return okey::read_game_settings_arg(v);
    });
  } catch (const dispatch::ArgumentError& e) {
    return std::unexpected(e.text);
  }
}

// Uses read where the settings wrapper uses read_optional, so a successful result holds an Action
// directly, with no optional layer to check.
std::expected<Action, std::string> read_action_arg(std::string_view command, std::string_view key,
                                                   const dispatch::Payload& payload) {
  try {
    return dispatch::Args(command, payload).read(key, [](const json::Value& v) { return okey::read_action_arg(v); });
  } catch (const dispatch::ArgumentError& e) {
    return std::unexpected(e.text);
  }
}

// Seventeen of the twenty settings keys, without braces. Each object case supplies mode and the
// closing brace itself, and may add pairOpening and turnTimeoutSecs, the two keys that can be left
// out.
const std::string kRequired =
    R"("openingScore":101,"openingPairs":5,"doubling":false,"cascadeDoubling":false,"cascadeAmount":1,)"
    R"("pairDoublingAmount":1,"partnerDoubling":false,"hands":1,"finishWithOkey":true,"showIndicator":true,)"
    R"("autoSort":true,"showHandCounter":false,"seriesOpenerExtendsPairs":false,"pairOpenerExtendsSeries":false,)"
    R"("openBoth":true,"wrongOpeningPenalty":101,"wrongOpeningMultiplier":10)";

TEST(GameSettingsArgument, AbsentOrNullIsNoSettings) {
  // A payload that isn't an object, such as [] or 7, counts as one without the key, so it gives no
  // settings instead of an error.
  for (std::string_view a : {R"({})", R"({"settings":null})", R"([])", R"(7)"}) {
    auto r = read_game_settings_arg("okey_bot_start", "settings", args(a));
    ASSERT_TRUE(r) << a;
    EXPECT_FALSE(r->has_value()) << a;
  }
}

TEST(GameSettingsArgument, OptionalKeysDefaultAndUnknownKeysAreIgnored) {
  struct Case {
    std::string settings;
    GameMode mode;
    bool pair_opening;
    std::optional<std::uint32_t> timeout;
  };
  // The last case is the array form, read by position: its fourth entry, false, is pairOpening,
  // its tenth, 60, is turnTimeoutSecs and its eleventh, 1, is hands.
  const std::vector<Case> cases = {
      // No pairOpening and no turnTimeoutSecs: pairOpening true and no turn limit.
      {R"({"mode":"single",)" + kRequired + "}", GameMode::single, true, std::nullopt},
      {R"({"mode":{"pair":null},"pairOpening":false,"turnTimeoutSecs":30,"extra":[1],)" + kRequired + "}",
       GameMode::pair, false, 30},
      {R"({"mode":{"single":null},"turnTimeoutSecs":null,)" + kRequired + "}", GameMode::single, true, std::nullopt},
      {R"(["pair",101,5,false,false,false,1,1,false,60,1,true,true,true,false,false,false,true,101,10])",
       GameMode::pair, false, 60},
  };
  for (const auto& c : cases) {
    auto r = read_game_settings_arg("okey_game_start", "settings", args(R"({"settings":)" + c.settings + "}"));
    // The streamed r.error() is evaluated only when the assertion fails, so it isn't read on a
    // result that holds a value.
    ASSERT_TRUE(r) << c.settings << ": " << r.error();
    // Must come before the checks below, which reach through both the expected and the optional.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->mode, c.mode) << c.settings;
    EXPECT_EQ((*r)->pairOpening, c.pair_opening) << c.settings;
    EXPECT_EQ((*r)->turnTimeoutSecs, c.timeout) << c.settings;
    EXPECT_EQ((*r)->hands, 1) << c.settings;
  }
}

TEST(GameSettingsArgument, TheStandardTableHasAFortyFiveSecondTurn) {
  const GameSettings s = standard_game_settings();
  EXPECT_EQ(s.turnTimeoutSecs, 45u);
  EXPECT_EQ(s.hands, 3);
  // validate_settings returns an optional error, so an empty result means the settings are
  // accepted.
  EXPECT_FALSE(validate_settings(s).has_value());
}

TEST(ActionArgument, ObjectAndArrayForms) {
  struct Case {
    std::string action;
    Action expected;
  };
  // args sorts the keys, so the object forms reach the reader with fields such as source or melds
  // ahead of type; the tag must be found wherever it stands. Keys an action doesn't use are
  // skipped without a look at their type, as with the melds string on undo_open. 255 and
  // 4294967295 are the largest values of their integer types.
  const std::vector<Case> cases = {
      {R"({"type":"draw","source":"discard"})", Action::Draw{DrawSource::discard}},
      {R"({"tile":12,"type":"discard"})", Action::Discard{12}},
      {R"(["discard",12])", Action::Discard{12}},
      {R"({"type":"go_out","tile":255})", Action::GoOut{255}},
      {R"({"type":"open","melds":[[1,2,3],[40,41]]})", Action::Open{{{1, 2, 3}, {40, 41}}}},
      {R"(["lay",2,[7,8]])", Action::Lay{2, {7, 8}}},
      {R"({"type":"undo_open","tile":3,"melds":"x"})", Action::UndoOpen{}},
      {R"({"type":"return_side"})", Action::ReturnSide{}},
      {R"({"type":"swap_joker","table_index":0,"tile":104,"other":null})", Action::SwapJoker{0, 104}},
      {R"({"type":"timeout","elapsed_ms":4294967295})", Action::Timeout{4294967295u}},
  };
  for (const auto& c : cases) {
    // The action is wrapped under its key as raw text, so each case can hold an object or an
    // array.
    auto r = read_action_arg("okey_game_action", "action", args(R"({"action":)" + c.action + "}"));
    ASSERT_TRUE(r) << c.action << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.action;
  }
}

}  // namespace
}  // namespace veltrom::okey
