/*
 * Pins the arithmetic of a match: how hand scores add up in a record, when the record declares a
 * winner, and how the totals turn into ranked rows and a written summary. Lower totals are better.
 * match_record_hand changes the record, while standings and summary are worked out from it
 * afterwards, so a test that sets totals directly can rank a match that has played no hands. The
 * last tests fix the exact text and key order of the written forms.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "json/write.hpp"

#include "okey/game_match.hpp"
#include "okey/leaderboard.hpp"

namespace veltrom::okey {
namespace {

MatchParts record_with(GameMode mode, SeatScores totals, std::uint8_t hands = 3) {
  GameSettings settings;
  settings.mode = mode;
  settings.hands = hands;
  MatchParts record = new_match_parts(settings);
  record.seat_totals = totals;
  return record;
}

// One expected row. entity is a seat in single mode; in pair mode it is a team, seats 0 and 2
// being team 0 and seats 1 and 3 team 1. Totals of 10, 20, 30, 5 thus give 40 and 25.
struct Row {
  std::uint64_t entity;
  std::int64_t total;
  // Tied entities share the better place and the next place is skipped, as in 1, 1, 3, 4.
  std::uint64_t place;
  // Places are worth 100, 50, 25 and 0, and tied entities split the sum of the places they cover:
  // two at the top get (100 + 50) / 2 = 75, four get 175 / 4 = 43.75.
  double performance;
};

TEST(Standings, RowsTable) {
  struct Case {
    const char* name;
    GameMode mode;
    SeatScores totals;
    std::vector<Row> rows;
  };
  const std::vector<Case> cases{
      {"distinct",
       GameMode::single,
       {40, 10, 25, 60},
       {{1, 10, 1, 100.0}, {2, 25, 2, 50.0}, {0, 40, 3, 25.0}, {3, 60, 4, 0.0}}},
      {"two tied first",
       GameMode::single,
       {10, 10, 30, 50},
       {{0, 10, 1, 75.0}, {1, 10, 1, 75.0}, {2, 30, 3, 25.0}, {3, 50, 4, 0.0}}},
      {"tied in the middle",
       GameMode::single,
       {120, -101, 120, 300},
       {{1, -101, 1, 100.0}, {0, 120, 2, 37.5}, {2, 120, 2, 37.5}, {3, 300, 4, 0.0}}},
      {"all tied",
       GameMode::single,
       {7, 7, 7, 7},
       {{0, 7, 1, 43.75}, {1, 7, 1, 43.75}, {2, 7, 1, 43.75}, {3, 7, 1, 43.75}}},
      {"three tied last",
       GameMode::single,
       {0, 5, 5, 5},
       {{0, 0, 1, 100.0}, {1, 5, 2, 25.0}, {2, 5, 2, 25.0}, {3, 5, 2, 25.0}}},
      {"pairs", GameMode::pair, {10, 20, 30, 5}, {{1, 25, 1, 100.0}, {0, 40, 2, 50.0}}},
      {"pairs from the record example", GameMode::pair, {120, -101, 120, 300}, {{1, 199, 1, 100.0}, {0, 240, 2, 50.0}}},
      {"pairs tied", GameMode::pair, {10, 20, 20, 10}, {{0, 30, 1, 75.0}, {1, 30, 1, 75.0}}},
  };
  for (const auto& c : cases) {
    const auto rows = standings_rows(match_standings(record_with(c.mode, c.totals)));
    // Has to stop on a mismatch, since the loop indexes both lists with one counter. Rows come
    // lowest total first, and ties go by entity number.
    ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].entity, c.rows[i].entity) << c.name << " row " << i;
      EXPECT_EQ(rows[i].totalPenalty, c.rows[i].total) << c.name << " row " << i;
      EXPECT_EQ(rows[i].place, c.rows[i].place) << c.name << " row " << i;
      EXPECT_DOUBLE_EQ(rows[i].performance, c.rows[i].performance) << c.name << " row " << i;
    }
  }
}

TEST(MatchRecord, FinishesWhenOneEntityLeadsAfterThePlannedHands) {
  MatchParts record = record_with(GameMode::single, {0, 0, 0, 0});
  ASSERT_TRUE(match_record_hand(record, {10, 5, 10, 20}));
  ASSERT_TRUE(match_record_hand(record, {10, 5, 10, 20}));
  // Totals are now 20, 10, 20, 40. Seat 1 leads alone, but two of the three planned hands aren't
  // enough to finish.
  EXPECT_FALSE(record.finished);
  ASSERT_TRUE(match_record_hand(record, {20, 0, 5, 20}));
  EXPECT_EQ(record.hands_played, 3u);
  EXPECT_EQ(record.seat_totals, (SeatScores{40, 10, 25, 60}));
  EXPECT_EQ(record.last_hand, (SeatScores{20, 0, 5, 20}));
  EXPECT_TRUE(record.finished);
  EXPECT_EQ(record.winner, 1u);
  EXPECT_EQ(match_record_hand(record, {0, 0, 0, 0}).error(), HostControlError::Kind::Finished);
  EXPECT_EQ(record.hands_played, 3u);
}

TEST(MatchRecord, ATieForTheLowestTotalPlaysOn) {
  MatchParts record = record_with(GameMode::single, {0, 0, 0, 0}, 1);
  // Seats 0 and 1 share the lowest total after the one planned hand, so no winner is named. The
  // next hand makes it 11 against 10, which settles it for seat 1.
  ASSERT_TRUE(match_record_hand(record, {10, 10, 30, 50}));
  EXPECT_FALSE(record.finished);
  EXPECT_FALSE(record.winner);
  const auto summary = leaderboard_standings(record);
  EXPECT_TRUE(summary.tiebreak);
  ASSERT_TRUE(match_record_hand(record, {1, 0, 0, 0}));
  EXPECT_TRUE(record.finished);
  EXPECT_EQ(record.winner, 1u);
  EXPECT_FALSE(leaderboard_standings(record).tiebreak);
}

TEST(MatchRecord, PairModeWinnerIsATeam) {
  MatchParts record = record_with(GameMode::pair, {0, 0, 0, 0}, 1);
  ASSERT_TRUE(match_record_hand(record, {10, 20, 30, 5}));
  EXPECT_TRUE(record.finished);
  EXPECT_EQ(record.winner, 1u);
}

TEST(MatchRecord, RefusalsAndSaturation) {
  MatchParts not_started = record_with(GameMode::single, {0, 0, 0, 0});
  not_started.started = false;
  EXPECT_EQ(match_record_hand(not_started, {1, 2, 3, 4}).error(), HostControlError::Kind::NotStarted);
  EXPECT_EQ(not_started.hands_played, 0u);
  EXPECT_FALSE(not_started.last_hand);

  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  MatchParts record = record_with(GameMode::single, {kMax, kMin, 0, 5}, 6);
  // The first two totals are already at the limits of int64 and stay there, where plain signed
  // addition would be undefined. The others add up as usual: 0 - 7 and 5 - 10.
  ASSERT_TRUE(match_record_hand(record, {1, -1, -7, -10}));
  EXPECT_EQ(record.seat_totals, (SeatScores{kMax, kMin, -7, -5}));
}

TEST(Summary, InvalidSettingsGiveNoStandings) {
  MatchParts record = record_with(GameMode::single, {1, 2, 3, 4}, 1);
  // With valid settings, one hand played of one planned and no finish would set tiebreak, as
  // WrittenForm shows. The changed openingScore is what empties the standings and turns tiebreak
  // off.
  record.hands_played = 1;
  record.settings.openingScore = 100;
  const auto summary = leaderboard_standings(record);
  EXPECT_TRUE(summary.standings.empty());
  EXPECT_FALSE(summary.tiebreak);
  EXPECT_EQ(summary.seatTotals, (SeatScores{1, 2, 3, 4}));
  EXPECT_EQ(summary.handsPlayed, 1u);
  EXPECT_EQ(summary.hands, 1);
}

TEST(Summary, WrittenForm) {
  MatchParts record = record_with(GameMode::pair, {10, 20, 30, 5}, 1);
  record.hands_played = 1;
  record.last_hand = SeatScores{10, 20, 30, -5};
  std::string out;
  // tiebreak comes out true although the teams stand at 25 and 40. The planned hands are used up
  // and the record, filled in by hand, isn't marked finished; equal totals aren't needed for it.
  leaderboard_standings(record).serialize(out);
  std::string settings;
  record.settings.serialize(settings);
  EXPECT_EQ(out, R"({"settings":)" + settings +
                     R"(,"handsPlayed":1,"hands":1,"seatTotals":[10,20,30,5],"lastHand":[10,20,30,-5],)"
                     R"("finished":false,"winner":null,"tiebreak":true,"standings":[)"
                     R"({"entity":1,"totalPenalty":25,"place":1,"performance":100.0},)"
                     R"({"entity":0,"totalPenalty":40,"place":2,"performance":50.0}]})");
}

TEST(Summary, TreeFormSortsKeys) {
  MatchParts record = record_with(GameMode::single, {0, 0, 0, 0});
  const json::Value value = leaderboard_standings(record).to_value();
  std::vector<std::string> keys;
  for (const auto& m : value.as_object()) keys.push_back(m.key);
  // The tree form is in alphabetical order, unlike the text above, which starts with settings. The
  // nested settings are sorted too, as autoSort at their front shows.
  EXPECT_EQ(keys, (std::vector<std::string>{"finished", "hands", "handsPlayed", "lastHand", "seatTotals", "settings",
                                            "standings", "tiebreak", "winner"}));
  EXPECT_EQ(json::to_compact(value.find("standings")->as_array()[0]),
            R"({"entity":0,"performance":43.75,"place":1,"totalPenalty":0})");
  EXPECT_EQ(json::to_compact(leaderboard_standings(record).standings[1].to_value()),
            R"({"entity":1,"performance":43.75,"place":1,"totalPenalty":0})");
  const auto* settings = value.find("settings");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->as_object().front().key, "autoSort");
  json::Value event = json::Value::object();
  MatchSummary::to_value(event, std::nullopt);
  // No summary gives a match member holding null, not a missing member.
  EXPECT_TRUE(event.find("match")->is_null());
}

TEST(BotViewJson, WrittenForm) {
  BotView bot;
  bot.view.viewer = 0;
  bot.match = leaderboard_standings(new_match_parts(GameSettings{}));
  std::string view_text, match_text, out;
  bot.view.serialize(view_text);
  bot.match.serialize(match_text);
  bot.serialize(out);
  EXPECT_EQ(out, R"({"view":)" + view_text + R"(,"match":)" + match_text + R"(,"steps":[]})");
  bot.steps = {bot.view, bot.view};
  out.clear();
  bot.serialize(out);
  EXPECT_EQ(out, R"({"view":)" + view_text + R"(,"match":)" + match_text + R"(,"steps":[)" + view_text + "," +
                     view_text + "]}");
}

TEST(MatchParts, WrittenForm) {
  MatchParts record = new_match_parts(GameSettings{});
  std::string out;
  record.serialize_field(out, "info", true);
  std::string settings;
  record.settings.serialize(settings);
  EXPECT_EQ(out, R"("info":{"settings":)" + settings +
                     R"(,"started":true,"finished":false,"hands_played":0,"seat_totals":[0,0,0,0],)"
                     R"("winner":null,"next_starter":1,"last_hand":null})");
}

}  // namespace
}  // namespace veltrom::okey
