/*
 * Pins down the JSON text of game settings and player actions, the order in which settings are
 * validated, and how actions compare. Text is compared whole, so a change in key order, spacing or
 * number format fails a test even if the JSON means the same. The settings tests start from the
 * standard settings or a default-constructed object and alter a few fields, while the action tests
 * build each value in place. No state passes from one test to another.
 */
#include <gtest/gtest.h>

#include <functional>

#include "okey/action.hpp"
#include "okey/settings.hpp"

namespace {

using namespace veltrom::okey;

// The adjacent raw literals join with nothing between them, so this is a single line of JSON
// without spaces. Keys must stay in the order the serializer writes them.
constexpr const char* kStandardText =
    R"({"mode":"single","openingScore":101,"openingPairs":5,"pairOpening":true,"doubling":false,)"
    R"("cascadeDoubling":false,"cascadeAmount":1,"pairDoublingAmount":1,"partnerDoubling":false,)"
    R"("turnTimeoutSecs":45,"hands":3,"finishWithOkey":true,"showIndicator":true,"autoSort":true,)"
    R"("showHandCounter":false,"seriesOpenerExtendsPairs":false,"pairOpenerExtendsSeries":false,)"
    R"("openBoth":true,"wrongOpeningPenalty":101,"wrongOpeningMultiplier":10})";

TEST(GameSettings, CanonicalText) {
  std::string out = "{\"a\":1";
  // With false the field follows an earlier one and brings its own leading comma; with true,
  // below, it comes first and has none. Both calls append, so the opening text already in the
  // buffer survives.
  standard_game_settings().serialize_field(out, false);
  EXPECT_EQ(out, std::string("{\"a\":1,\"settings\":") + kStandardText);
  out.clear();
  standard_game_settings().serialize_field(out, true);
  EXPECT_EQ(out, std::string("\"settings\":") + kStandardText);

  GameSettings s;
  s.mode = GameMode::pair;
  // An empty timeout is written as null and its key stays in place, just before hands.
  s.turnTimeoutSecs.reset();
  out.clear();
  s.serialize(out);
  EXPECT_NE(out.find(R"("mode":"pair")"), std::string::npos);
  EXPECT_NE(out.find(R"("turnTimeoutSecs":null,"hands":3)"), std::string::npos);
}

TEST(GameSettings, ValidationOrder) {
  using K = SettingsError::Kind;
  struct Case {
    const char* name;
    std::function<void(GameSettings&)> change;
    std::optional<SettingsError> want;
  };
  // Each single-change case shows which error a bad value gives and that the error carries that
  // value. The cases that break two fields fix which check reports first.
  const std::vector<Case> cases{
      {"standard", [](GameSettings&) {}, std::nullopt},
      {"no time limit", [](GameSettings& s) { s.turnTimeoutSecs.reset(); }, std::nullopt},
      {"hands 0", [](GameSettings& s) { s.hands = 0; }, SettingsError{K::InvalidHands, 0}},
      {"hands 11", [](GameSettings& s) { s.hands = 11; }, std::nullopt},
      {"timeout 0 is not none", [](GameSettings& s) { s.turnTimeoutSecs = 0; }, SettingsError{K::InvalidTimeout, 0}},
      {"timeout 20", [](GameSettings& s) { s.turnTimeoutSecs = 20; }, SettingsError{K::InvalidTimeout, 20}},
      {"multiplier 3", [](GameSettings& s) { s.wrongOpeningMultiplier = 3; }, SettingsError{K::InvalidMultiplier, 3}},
      {"cascade 3", [](GameSettings& s) { s.cascadeAmount = 3; }, SettingsError{K::InvalidCascade, 3}},
      {"pair doubling 3", [](GameSettings& s) { s.pairDoublingAmount = 3; }, SettingsError{K::InvalidCascade, 3}},
      {"opening score", [](GameSettings& s) { s.openingScore = 7; }, SettingsError{K::InvalidOpeningScore, 7}},
      {"opening pairs", [](GameSettings& s) { s.openingPairs = 4; }, SettingsError{K::InvalidOpeningPairs, 4}},
      {"penalty", [](GameSettings& s) { s.wrongOpeningPenalty = 100; },
       SettingsError{K::InvalidWrongOpeningPenalty, 100}},
      {"hands before score",
       [](GameSettings& s) {
         s.hands = 2;
         s.openingScore = 100;
       },
       SettingsError{K::InvalidHands, 2}},
      {"cascade before pair doubling",
       [](GameSettings& s) {
         // Both fields report InvalidCascade, so only the value tells them apart: 4 comes from
         // cascadeAmount, 3 would mean pairDoublingAmount was checked first.
         s.cascadeAmount = 4;
         s.pairDoublingAmount = 3;
       },
       SettingsError{K::InvalidCascade, 4}},
      {"timeout before multiplier",
       [](GameSettings& s) {
         s.turnTimeoutSecs = 31;
         s.wrongOpeningMultiplier = 1;
       },
       SettingsError{K::InvalidTimeout, 31}},
      {"carried options take any value",
       [](GameSettings& s) {
         s.doubling = s.partnerDoubling = s.showHandCounter = true;
         s.mode = GameMode::pair;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case gets fresh standard settings, so one case's change can't affect the next.
    GameSettings s = standard_game_settings();
    c.change(s);
    EXPECT_EQ(validate_settings(s), c.want) << c.name;
  }
}

TEST(Action, CanonicalTexts) {
  struct Case {
    Action action;
    const char* text;
  };
  // The vector copies its cases from an initializer list, so Action has to stay copyable. The
  // limits matter too: 4294967295 would print as -1 if it passed through a signed 32-bit integer,
  // and tile 255 must print as a number, not a character.
  const std::vector<Case> cases{
      {Action::Draw{DrawSource::stock}, R"({"type":"draw","source":"stock"})"},
      {Action::Draw{DrawSource::discard}, R"({"type":"draw","source":"discard"})"},
      {Action::Discard{17}, R"({"type":"discard","tile":17})"},
      {Action::GoOut{104}, R"({"type":"go_out","tile":104})"},
      {Action::Open{{{0, 1, 2}, {13, 26, 39}}}, R"({"type":"open","melds":[[0,1,2],[13,26,39]]})"},
      {Action::Open{}, R"({"type":"open","melds":[]})"},
      {Action::Lay{2, {14, 15}}, R"({"type":"lay","table_index":2,"tiles":[14,15]})"},
      {Action::Lay{0, {}}, R"({"type":"lay","table_index":0,"tiles":[]})"},
      {Action::UndoOpen{}, R"({"type":"undo_open"})"},
      {Action::ReturnSide{}, R"({"type":"return_side"})"},
      {Action::SwapJoker{0, 7}, R"({"type":"swap_joker","table_index":0,"tile":7})"},
      {Action::Timeout{45000}, R"({"type":"timeout","elapsed_ms":45000})"},
      {Action::Timeout{4294967295u}, R"({"type":"timeout","elapsed_ms":4294967295})"},
      {Action::Discard{255}, R"({"type":"discard","tile":255})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.action.to_json(), c.text);
}

TEST(Action, Equality) {
  EXPECT_TRUE(Action(Action::UndoOpen{}).eq(Action::UndoOpen{}));
  EXPECT_FALSE(Action(Action::UndoOpen{}).eq(Action::ReturnSide{}));
  // Tile order counts: the same two tiles swapped make a different action.
  EXPECT_FALSE(Action(Action::Lay{1, {3, 4}}).eq(Action::Lay{1, {4, 3}}));
  // One list is a prefix of the other, so comparing only the shared length would wrongly match.
  EXPECT_FALSE(Action(Action::Lay{1, {3}}).eq(Action::Lay{1, {3, 4}}));
  EXPECT_TRUE(Action(Action::Open{{{1, 2}, {3}}}).eq(Action::Open{{{1, 2}, {3}}}));
  // The tiles are the same in sequence, but the grouping into melds differs, and that alone makes
  // them unequal.
  EXPECT_FALSE(Action(Action::Open{{{1, 2}, {3}}}).eq(Action::Open{{{1, 2, 3}}}));
  // Equal tile numbers don't suffice when the kinds of action differ.
  EXPECT_FALSE(Action(Action::Discard{5}).eq(Action::GoOut{5}));
  EXPECT_FALSE(Action(Action::SwapJoker{0, 5}).eq(Action::SwapJoker{1, 5}));
  const Action a = Action::Open{{{1, 2}}};
  const Action b = a.clone();
  EXPECT_TRUE(a.eq(b));
}

}  // namespace
