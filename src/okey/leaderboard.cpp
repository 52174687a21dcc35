/*
 * Turns a match record into the summary shown to the page and writes it as text or as a tree.
 * leaderboard_standings copies the record's figures, takes the ordered totals from match_standings
 * and has standings_rows add places and performance. The summary's tree is made by parsing its own
 * text and sorting the keys, so both forms follow from serialize.
 */
#include "okey/leaderboard.hpp"

#include <cmath>

#include "core/fault.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "okey/errors.hpp"

namespace veltrom::okey {

namespace {

constexpr double kPositionValues[] = {100.0, 50.0, 25.0, 0.0};

json::Value sorted_tree(const std::string& text) {
  auto tree = json::parse(text);
  // The text was written by serialize, so a failed parse is a program error and not bad input. The
  // lines below rely on fault not returning.
  if (!tree) core::fault("özet serileştirilebilir");
  json::sort_keys(*tree);
  return std::move(*tree);
}

}  // namespace

std::vector<StandingsEntry> standings_rows(const std::vector<Standing>& ranked) {
  std::vector<StandingsEntry> rows;
  rows.reserve(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    StandingsEntry row;
    row.entity = ranked[i].entity;
    row.totalPenalty = ranked[i].total;
    std::uint64_t lower = 0;
    // Taking first to last as one run needs input sorted by total. Row i matches itself, so the
    // divisor below is at least 1. Totals 10, 10, 30, 40 give places 1, 1, 3, 4 and performances
    // 75, 75, 25, 0, where 75 is (100 + 50) / 2.
    std::size_t first = ranked.size(), last = 0;
    for (std::size_t k = 0; k < ranked.size(); ++k) {
      if (ranked[k].total < ranked[i].total) ++lower;
      if (ranked[k].total == ranked[i].total) {
        first = std::min(first, k);
        last = std::max(last, k);
      }
    }
    row.place = 1 + lower;
    double sum = 0.0;
    for (std::size_t k = first; k <= last; ++k) sum += k < 4 ? kPositionValues[k] : 0.0;
    row.performance = sum / static_cast<double>(last - first + 1);
    rows.push_back(row);
  }
  return rows;
}

MatchSummary leaderboard_standings(const MatchParts& record) {
  MatchSummary summary;
  summary.settings = record.settings;
  summary.handsPlayed = record.hands_played;
  summary.hands = record.settings.hands;
  summary.seatTotals = record.seat_totals;
  summary.lastHand = record.last_hand;
  summary.finished = record.finished;
  summary.winner = record.winner;
  // A true result means the settings were refused; the figures copied above are still returned.
  if (validate_settings(record.settings)) return summary;
  // The planned hands are played but the match is still open, as when 5 of 5 hands leave two
  // entities sharing the lowest total.
  summary.tiebreak = record.started && !record.finished && record.hands_played >= record.settings.hands;
  summary.standings = standings_rows(match_standings(record));
  return summary;
}

void MatchSummary::serialize(std::string& out) const {
  json::Writer w(out);
  w.begin_object()
      .member("settings", settings)
      .member("handsPlayed", handsPlayed)
      .member("hands", hands)
      .member("seatTotals", seatTotals)
      .member("lastHand", lastHand)
      .member("finished", finished)
      .member("winner", winner)
      .member("tiebreak", tiebreak)
      .key("standings")
      .begin_array();
  for (const StandingsEntry& row : standings) {
    w.begin_object()
        .member("entity", row.entity)
        .member("totalPenalty", row.totalPenalty)
        .member("place", row.place)
        .member("performance", row.performance)
        .end_object();
  }
  w.end_array().end_object();
}

json::Value StandingsEntry::to_value() const {
  return json::obj({{"entity", entity},
                    {"performance", std::isfinite(performance) ? json::Value(performance) : json::Value()},
                    {"place", place},
                    {"totalPenalty", totalPenalty}});
}

json::Value MatchSummary::to_value() const {
  std::string text;
  serialize(text);
  return sorted_tree(text);
}

void MatchSummary::to_value(json::Value& object, const std::optional<MatchSummary>& summary) {
  object.add("match", summary ? summary->to_value() : json::Value());
}

void BotView::serialize(std::string& out) const {
  json::Writer(out).begin_object().member("view", view).member("match", match).member("steps", steps).end_object();
}

}  // namespace veltrom::okey
