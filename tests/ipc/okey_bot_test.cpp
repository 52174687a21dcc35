// Practice games against bots, driven through veltrom-ipc as the page drives them.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ipc/okey_opening.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "okey/tiles.hpp"
#include "support/ipc_process.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

// Views are compared through this compact text, so two values count as equal when their keys also
// stand in the same order.
std::string text(const json::Value& v) { return json::to_compact(v); }

// A full settings object with the given hands and turn time-out.
std::string settings(int hands, std::string_view timeout = "45") {
  // Both arguments are pasted in as raw JSON with no check, which lets a test build a bad object
  // on purpose: settings(1, "-5") sends a negative number, settings(1, "\"45\"") a string.
  // ArgumentErrors cuts pieces out of this text by exact match, so a changed spelling or an added
  // blank here breaks it.
  return R"({"mode":"single","openingScore":101,"openingPairs":5,"pairOpening":true,"doubling":false,)"
         R"("cascadeDoubling":false,"cascadeAmount":1,"pairDoublingAmount":1,"partnerDoubling":false,)"
         R"("turnTimeoutSecs":)" +
         std::string(timeout) + R"(,"hands":)" + std::to_string(hands) +
         R"(,"finishWithOkey":true,"showIndicator":true,"autoSort":true,"showHandCounter":false,)"
         R"("seriesOpenerExtendsPairs":false,"pairOpenerExtendsSeries":false,"openBoth":true,)"
         R"("wrongOpeningPenalty":101,"wrongOpeningMultiplier":10})";
}

// GoogleTest builds a new fixture object for each test, so each has its own child process and data
// directory and starts without a game. Within a test the game lives in the child, and the views
// held here are copies of its answers.
class OkeyBotIpc : public testing::Test {
 protected:
  // The answer's "ok" value; a failure (and null) when the call was refused.
  json::Value ok(std::string_view cmd, std::string_view args = "{}") {
    json::Value a = ipc_.call(++id_, cmd, args);
    const json::Value* v = a.find("ok");
    if (v == nullptr) {
      ADD_FAILURE() << cmd << " " << args << " -> " << text(a);
      return json::Value();
    }
    // `v` points into the local answer, so the value is copied out. An "ok" that holds null is a
    // success and also comes back as null; the failure added above is what tells a refusal from
    // it.
    return *v;
  }
  // The answer's "err" text; empty (and a failure) when the call succeeded.
  std::string err(std::string_view cmd, std::string_view args = "{}") {
    json::Value a = ipc_.call(++id_, cmd, args);
    const json::Value* e = a.find("err");
    if (e == nullptr) {
      ADD_FAILURE() << cmd << " " << args << " -> " << text(a).substr(0, 200);
      return {};
    }
    return e->as_string();
  }
  // Sends a request marked as a bytes payload, without "args", which is why it is written by hand
  // instead of going through `call`. If the command is not refused, the whole answer is returned,
  // so the caller's comparison fails and shows it.
  std::string bytes_err(std::string_view cmd) {
    ++id_;
    ipc_.send(R"({"id":)" + std::to_string(id_) + R"(,"cmd":")" + std::string(cmd) + R"(","bytes":true})");
    json::Value a = ipc_.answer(id_);
    const json::Value* e = a.find("err");
    return e ? e->as_string() : text(a);
  }

  // Checks the shape of a BotView and hands it back.
  static const json::Value& bot_view(const json::Value& v) {
    EXPECT_TRUE(v.is_object()) << text(v).substr(0, 200);
    // An ASSERT cannot be used in a function that returns a value, so the check above is followed
    // by this return; the lookups below need an object.
    if (!v.is_object()) return v;
    std::vector<std::string> keys;
    for (const auto& m : v.as_object()) keys.push_back(m.key);
    // Comparing the whole list checks the order of the keys too, and that there is no further one.
    EXPECT_EQ(keys, (std::vector<std::string>{"view", "match", "steps"}));
    EXPECT_EQ(v.find("view")->find("viewer")->as_u64(), 0u);
    for (const auto& s : v.find("steps")->as_array()) EXPECT_EQ(s.find("viewer")->as_u64(), 0u);
    return v;
  }

  // These three take the view itself, not the answer around it, and follow the found pointer
  // unchecked: the field has to be there.
  static std::string phase(const json::Value& view) { return view.find("phase")->as_string(); }
  static std::uint64_t turn(const json::Value& view) { return view.find("turn")->as_u64(); }
  static std::uint64_t version(const json::Value& view) { return view.find("version")->as_u64(); }

  // The player's move as the script plays it: open when the hand allows, else as `simple_move`
  // but discarding the least connected tile.
  static std::string scripted_move(const json::Value& view, const okey::GameSettings& settings) {
    if (phase(view) == "draw") return simple_move(view);
    std::vector<okey::TileId> hand;
    for (const auto& t : view.find("ownHand")->as_array()) hand.push_back(static_cast<okey::TileId>(t.as_u64()));
    const okey::Okey okey = *okey::Okey::deserialize(*view.find("okey"));
    // Seat 0's entry stays null until it has opened. After that the search is skipped and the move
    // is a discard, so an opening takes two calls in one turn: first the melds, then the tile.
    if (view.find("opened")->as_array()[0].is_null()) {
      if (auto melds = OpeningFinder(hand, okey).find(settings)) {
        std::string json = R"({"action":{"type":"open","melds":)";
        okey::append_meld_list(json, *melds);
        return json + "}}";
      }
    }
    return R"({"action":{"type":"discard","tile":)" + std::to_string(OpeningFinder::discard_choice(hand, okey)) + "}}";
  }

  // The player's simplest legal move in a view of seat 0 to move.
  static std::string simple_move(const json::Value& view) {
    if (phase(view) == "draw") return R"({"action":{"type":"draw","source":"stock"}})";
    // In a phase other than "draw" the first tile of the hand goes, whatever it is worth, so the
    // hand must not be empty.
    const auto tile = view.find("ownHand")->as_array().front().as_u64();
    return R"({"action":{"type":"discard","tile":)" + std::to_string(tile) + "}}";
  }

  // Declared before `ipc_` because the child's environment is built from its path. Members are
  // destroyed in reverse order, so the directory also outlasts the process that uses it.
  TempDir appdata_;
  IpcProcess ipc_{{.env = {{"APPDATA", appdata_.path().string()}}}};
  std::int64_t id_ = 0;
};

TEST_F(OkeyBotIpc, BeforeAnyGame) {
  EXPECT_TRUE(ok("okey_bot_view").is_null());
  EXPECT_EQ(err("okey_bot_action", R"({"action":{"type":"draw","source":"stock"}})"),
            "invalid input: okey bot: NoMatch");
  EXPECT_EQ(err("okey_bot_next_hand"), "invalid input: okey bot: NoMatch");
}

TEST_F(OkeyBotIpc, AOneHandMatchPlayedToTheEnd) {
  // The opening finder judges by this local object while the game follows the JSON sent below, so
  // the two must agree on the opening score and the pair rules, or the script's openings are
  // refused.
  okey::GameSettings one_hand;
  one_hand.hands = 1;
  json::Value start = ok("okey_bot_start", R"({"settings":)" + settings(1) + "}");
  bot_view(start);
  EXPECT_TRUE(start.find("steps")->as_array().empty());
  json::Value view = *start.find("view");
  EXPECT_EQ(turn(view), 0u);
  EXPECT_EQ(phase(view), "discard");
  // The seat that starts a hand discards first and holds one tile more for it: 22 here, against
  // the 21 of a player who has yet to draw.
  EXPECT_EQ(view.find("ownHand")->as_array().size(), 22u);

  // The bots never open, so every unopened seat pays the same and the lowest total stays shared
  // until the player opens in some hand; each tie is played off with another hand.
  json::Value last;
  // The bound keeps a run of ties from looping for ever; if 40 hands settle nothing, the check for
  // a finished match after the loop fails.
  for (int hand = 0; hand < 40; ++hand) {
    // An answer already holds the bots' moves up to the player's next turn, so one pass is one
    // move of the player. Opening keeps the turn at seat 0, and the next pass then discards.
    while (phase(view) != "finished" && turn(view) == 0) {
      json::Value answer = ok("okey_bot_action", scripted_move(view, one_hand));
      bot_view(answer);
      const auto& steps = answer.find("steps")->as_array();
      // This has to stop the test, since `steps.back()` below needs an element.
      ASSERT_FALSE(steps.empty());
      // One view per move, the player's first, the last one the current view.
      for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(version(steps[i]), version(view) + 1 + i);
      EXPECT_EQ(text(steps.back()), text(*answer.find("view")));
      view = *answer.find("view");
    }
    // The loop also ends when the turn is not seat 0's; in an unfinished hand that means the bots
    // stopped too early, and it is caught here.
    ASSERT_EQ(phase(view), "finished");
    last = ok("okey_bot_next_hand");
    bot_view(last);
    if (last.find("match")->find("finished")->as_bool()) break;
    // The match was set to one hand, so a further hand can be dealt for a tie alone.
    EXPECT_TRUE(last.find("match")->find("tiebreak")->as_bool());
    view = *last.find("view");
  }
  // A reference into `last`, which must not be assigned again while `match` and `standings` are in
  // use.
  const json::Value& match = *last.find("match");
  ASSERT_TRUE(match.find("finished")->as_bool());
  EXPECT_TRUE(last.find("steps")->as_array().empty());  // no new hand is dealt
  EXPECT_EQ(match.find("winner")->as_u64(), 0u);        // the only seat that opened
  const auto& standings = match.find("standings")->as_array();
  ASSERT_EQ(standings.size(), 4u);
  EXPECT_EQ(standings[0].find("entity")->as_u64(), 0u);
  EXPECT_EQ(standings[0].find("place")->as_u64(), 1u);
  EXPECT_EQ(err("okey_bot_next_hand"), "invalid input: okey bot: MatchFinished");
  json::Value after = ok("okey_bot_view");
  EXPECT_EQ(text(*after.find("view")), text(*last.find("view")));
  EXPECT_EQ(text(*after.find("match")), text(match));
}

TEST_F(OkeyBotIpc, AHandPlayedOutEndsOnABotsTurn) {
  // The view is copied out of a temporary answer that is gone after this statement; a reference to
  // it would dangle. Without arguments the game starts with the default settings.
  json::Value view = *ok("okey_bot_start").find("view");
  json::Value answer;
  while (phase(view) != "finished") {
    ASSERT_EQ(turn(view), 0u);
    answer = ok("okey_bot_action", simple_move(view));
    view = *answer.find("view");
  }
  EXPECT_EQ(phase(answer.find("steps")->as_array().back()), "finished");
  // Everyone draws from the stock only: the seat after the player meets the empty stock.
  EXPECT_EQ(turn(view), 1u);
  // The finished hand still names seat 1 as the one to move, and the refusal speaks of the turn,
  // not of the hand being over.
  EXPECT_EQ(err("okey_bot_action", R"({"action":{"type":"draw","source":"stock"}})"),
            "invalid input: okey bot: NotYourTurn");
  EXPECT_EQ(text(*ok("okey_bot_view").find("view")), text(view));

  // The next hand starts at seat 1: the bots play up to the player's first draw.
  json::Value next = ok("okey_bot_next_hand");
  bot_view(next);
  const auto& steps = next.find("steps")->as_array();
  // Each pair is the state after a move, not the move itself. Seat 1 starts with a discard, which
  // leaves seat 2 to draw; seats 2 and 3 then draw and discard: 1 + 2 + 2 = 5 steps.
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {2, "draw"}, {2, "discard"}, {3, "draw"}, {3, "discard"}, {0, "draw"}};
  ASSERT_EQ(steps.size(), expected.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(turn(steps[i]), expected[i].first) << i;
    EXPECT_EQ(phase(steps[i]), expected[i].second) << i;
  }
  EXPECT_EQ(next.find("match")->find("handsPlayed")->as_u64(), 1u);
  EXPECT_EQ(next.find("view")->find("ownHand")->as_array().size(), 21u);
}

TEST_F(OkeyBotIpc, APlayersDiscardAndThreeBotTurns) {
  json::Value start = ok("okey_bot_start");
  json::Value answer = ok("okey_bot_action", simple_move(*start.find("view")));
  bot_view(answer);
  const auto& steps = answer.find("steps")->as_array();
  // The player's discard gives the first entry and each of the three bots adds a draw and a
  // discard: 1 + 3 * 2 = 7 steps, the last leaving seat 0 to draw.
  const std::vector<std::pair<std::uint64_t, std::string>> expected = {
      {1, "draw"}, {1, "discard"}, {2, "draw"}, {2, "discard"}, {3, "draw"}, {3, "discard"}, {0, "draw"}};
  ASSERT_EQ(steps.size(), expected.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(turn(steps[i]), expected[i].first) << i;
    EXPECT_EQ(phase(steps[i]), expected[i].second) << i;
    // The count of versions starts at 0 with the deal, so the seven moves give 1 to 7.
    EXPECT_EQ(version(steps[i]), i + 1) << i;
  }
  // The default table: three hands and a 45-second turn.
  const json::Value& s = *answer.find("match")->find("settings");
  EXPECT_EQ(s.find("hands")->as_u64(), 3u);
  EXPECT_EQ(s.find("turnTimeoutSecs")->as_u64(), 45u);
  // Steps belong to the answer of the move that caused them; asking for the view again does not
  // replay them.
  EXPECT_EQ(ok("okey_bot_view").find("steps")->as_array().size(), 0u);
}

TEST_F(OkeyBotIpc, RefusalsLeaveTheGameAsItWas) {
  // An explicit null is taken like absent settings and starts a default game.
  json::Value start = ok("okey_bot_start", R"({"settings":null})");
  const std::string before = text(ok("okey_bot_view"));
  const auto hand = start.find("view")->find("ownHand")->as_array();
  // Looks for the smallest tile number the hand does not hold. It ends soon: with 22 tiles in the
  // hand, one of the numbers 0 to 22 must be absent.
  std::uint64_t absent = 0;
  while (std::any_of(hand.begin(), hand.end(), [&](const json::Value& t) { return t.as_u64() == absent; })) ++absent;

  struct Case {
    std::string cmd;
    std::string args;
    std::string error;
  };
  // These arguments are all well formed, so the refusals come from the game and not from reading
  // the input. The draw is in the wrong phase because the player starts with a discard, and the
  // tile is sent as an array, with the action's type first.
  const std::vector<Case> cases = {
      {"okey_bot_action", R"({"action":{"type":"timeout","elapsed_ms":50000}})", "invalid input: okey bot: BadRequest"},
      {"okey_bot_action", R"({"action":{"type":"draw","source":"stock"}})", "invalid input: okey bot: WrongPhase"},
      {"okey_bot_action", R"({"action":["discard",)" + std::to_string(absent) + "]}",
       "invalid input: okey bot: TileNotInHand"},
      {"okey_bot_action", R"({"action":{"type":"lay","table_index":0,"tiles":[1]}})",
       "invalid input: okey bot: NotOpened"},
      {"okey_bot_next_hand", "{}", "invalid input: okey bot: HandNotFinished"},
      {"okey_bot_start", R"({"settings":)" + settings(2) + "}", "invalid input: okey bot: InvalidSettings"},
      {"okey_bot_start", R"({"settings":)" + settings(3, "20") + "}", "invalid input: okey bot: InvalidSettings"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(err(c.cmd, c.args), c.error) << c.cmd << " " << c.args;
    // Checked after each case, so a refused start is also shown not to replace the game under way.
    EXPECT_EQ(text(ok("okey_bot_view")), before) << c.cmd << " " << c.args;
  }
}

TEST_F(OkeyBotIpc, ArgumentErrors) {
  const std::string s = "invalid args `settings` for command `okey_bot_start`: ";
  const std::string a = "invalid args `action` for command `okey_bot_action`: ";
  std::string without_hands = settings(1);
  // The lengths given to `replace` are those of the texts searched for: 10 characters for the
  // hands entry with its comma, 16 for the mode entry, 8 for the quoted mode. Change both
  // together, or the JSON is cut in the wrong place.
  without_hands.replace(without_hands.find(R"("hands":1,)"), 10, "");
  std::string without_mode_and_hands = without_hands;
  without_mode_and_hands.replace(without_mode_and_hands.find(R"("mode":"single",)"), 16, "");
  std::string pairs_mode = settings(1);
  pairs_mode.replace(pairs_mode.find(R"("single")"), 8, R"("pairs")");

  struct Case {
    std::string cmd;
    std::string args;
    std::string error;
  };
  // Several cases sit just past a limit: tile 256 for a u8, 4294967296 for a u32, 21 elements for
  // 20 fields. With two fields missing, the error names `mode`. For an action sent as an array the
  // type is taken off before counting, so ["discard",12,3] is reported as length 2.
  const std::vector<Case> cases = {
      {"okey_bot_start", R"({"settings":)" + without_hands + "}", s + "missing field `hands`"},
      {"okey_bot_start", R"({"settings":)" + without_mode_and_hands + "}", s + "missing field `mode`"},
      {"okey_bot_start", R"({"settings":)" + settings(300) + "}", s + "invalid value: integer `300`, expected u8"},
      {"okey_bot_start", R"({"settings":)" + settings(1, "-5") + "}", s + "invalid value: integer `-5`, expected u32"},
      {"okey_bot_start", R"({"settings":)" + settings(1, "\"45\"") + "}",
       s + "invalid type: string \"45\", expected u32"},
      {"okey_bot_start", R"({"settings":)" + pairs_mode + "}",
       s + "unknown variant `pairs`, expected `single` or `pair`"},
      {"okey_bot_start", R"({"settings":7})", s + "invalid type: integer `7`, expected struct GameSettings"},
      {"okey_bot_start", R"({"settings":"single"})",
       s + "invalid type: string \"single\", expected struct GameSettings"},
      {"okey_bot_start", R"({"settings":["single",101,5]})",
       s + "invalid length 3, expected struct GameSettings with 20 elements"},
      {"okey_bot_start",
       R"({"settings":["single",101,5,true,false,false,1,1,false,null,1,true,true,true,false,false,false,true,101,10,0]})",
       s + "invalid length 21, expected fewer elements in array"},
      {"okey_bot_action", "{}", a + "command okey_bot_action missing required key action"},
      {"okey_bot_action", R"({"action":null})", a + "invalid type: null, expected internally tagged enum Action"},
      {"okey_bot_action", R"({"action":{"type":"lay","tiles":[1]}})", a + "missing field `table_index`"},
      {"okey_bot_action", R"({"action":{"source":"stock"}})", a + "missing field `type`"},
      {"okey_bot_action", R"({"action":{"type":"stock"}})",
       a + "unknown variant `stock`, expected one of `draw`, `discard`, `go_out`, `open`, `lay`, `undo_open`, "
           "`return_side`, `swap_joker`, `timeout`"},
      {"okey_bot_action", R"({"action":{"type":"draw","source":"pile"}})",
       a + "unknown variant `pile`, expected `stock` or `discard`"},
      {"okey_bot_action", R"({"action":{"type":"discard","tile":256}})",
       a + "invalid value: integer `256`, expected u8"},
      {"okey_bot_action", R"({"action":{"type":"discard","tile":1.5}})",
       a + "invalid type: floating point `1.5`, expected u8"},
      {"okey_bot_action", R"({"action":{"type":"timeout","elapsed_ms":4294967296}})",
       a + "invalid value: integer `4294967296`, expected u32"},
      {"okey_bot_action", R"({"action":["discard",12,3]})", a + "invalid length 2, expected 1 element in sequence"},
      {"okey_bot_action", R"({"action":[]})", a + "missing field `type`"},
      {"okey_bot_action", R"({"action":[1,12]})", a + "invalid type: integer `1`, expected variant identifier"},
      {"okey_bot_action", R"({"action":"draw"})",
       a + "invalid type: string \"draw\", expected internally tagged enum Action"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.error) << c.args;

  EXPECT_EQ(bytes_err("okey_bot_start"),
            s + "command okey_bot_start expected a value for key settings but the IPC call used a bytes payload");
  EXPECT_EQ(bytes_err("okey_bot_action"),
            a + "command okey_bot_action expected a value for key action but the IPC call used a bytes payload");
  // The argument is read before the slot is looked at: still no game.
  EXPECT_TRUE(ok("okey_bot_view").is_null());
}

}  // namespace
}  // namespace veltrom::test
