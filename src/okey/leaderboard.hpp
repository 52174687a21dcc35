#pragma once

// What the page is shown about a match: the record's figures, the standings and the tie-break.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "okey/game_match.hpp"
#include "okey/seat_view.hpp"

namespace veltrom::okey {

// One row of the standings. JSON keys in field order.
struct StandingsEntry {
  std::uint64_t entity = 0;
  std::int64_t totalPenalty = 0;
  std::uint64_t place = 1;
  double performance = 0.0;

  json::Value to_value() const;  // keys in byte order
  bool operator==(const StandingsEntry&) const = default;
};

// JSON keys in field order.
struct MatchSummary {
  GameSettings settings;
  std::uint32_t handsPlayed = 0;
  std::uint8_t hands = 0;
  SeatScores seatTotals{};
  std::optional<SeatScores> lastHand;
  bool finished = false;
  std::optional<std::uint64_t> winner;
  bool tiebreak = false;
  std::vector<StandingsEntry> standings;

  // Appends the compact JSON object.
  void serialize(std::string& out) const;
  // The tree form: the same keys and values, every object's keys in byte order.
  json::Value to_value() const;
  // Adds the entry "match" to a tree object: the summary, or null when there is none.
  static void to_value(json::Value& object, const std::optional<MatchSummary>& summary);

  bool operator==(const MatchSummary&) const = default;
};

// The practice game's answer to the page: the player's view, the match summary and the player's
// views after each move of the last command, oldest first.
struct BotView {
  SeatView view;
  MatchSummary match;
  std::vector<SeatView> steps;

  // Appends {"view":...,"match":...,"steps":[...]}.
  void serialize(std::string& out) const;
  bool operator==(const BotView&) const = default;
};

// Standings rows in `match_standings` order: shared places for equal totals (1, 1, 3, 4), and
// the performance of a run of equal totals the mean of 100, 50, 25, 0 over the positions it spans.
std::vector<StandingsEntry> standings_rows(const std::vector<Standing>& ranked);

// The summary of a match record. Settings that fail validation give no standings and no tie-break.
MatchSummary leaderboard_standings(const MatchParts& record);

}  // namespace veltrom::okey
