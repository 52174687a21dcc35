#include "okey/game_match.hpp"

#include <algorithm>
#include <limits>

#include "json/write.hpp"
#include "okey/json_forms.hpp"

namespace veltrom::okey {

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

}  // namespace

void MatchParts::serialize(std::string& out) const {
  json::Writer(out)
      .begin_object()
      .member("settings", settings)
      .member("started", started)
      .member("finished", finished)
      .member("hands_played", hands_played)
      .member("seat_totals", seat_totals)
      .member("winner", winner)
      .member("next_starter", next_starter)
      .member("last_hand", last_hand)
      .end_object();
}

void MatchParts::serialize_field(std::string& out, std::string_view key, bool first) const {
  if (!first) out += ',';
  json::Writer(out).member(key, *this);
}

namespace {

json::Result<std::optional<SeatScores>> read_last_hand(const json::Value& v) {
  if (v.is_null()) return std::optional<SeatScores>();
  auto scores = json::read<SeatScores>(v);
  if (!scores) return std::unexpected(std::move(scores.error()));
  return std::optional<SeatScores>(*scores);
}

}  // namespace

std::expected<MatchParts, json::Error> MatchParts::deserialize(const json::Value& v) {
  MatchParts m;
  json::Record r(v, "struct MatchParts");
  r.field("settings", m.settings)
      .field("started", m.started)
      .field("finished", m.finished)
      .field("hands_played", m.hands_played)
      .field("seat_totals", m.seat_totals)
      .optional_field("winner", m.winner)
      .default_field("next_starter", m.next_starter)
      .default_field("last_hand", m.last_hand, &read_last_hand);
  return r.finish(std::move(m));
}

MatchParts new_match_parts(const GameSettings& settings) {
  MatchParts record;
  record.settings = settings;
  record.started = true;
  return record;
}

std::vector<Standing> match_standings(const MatchParts& record) {
  const auto& t = record.seat_totals;
  std::vector<Standing> out;
  if (record.settings.mode == GameMode::pair) {
    out = {{0, saturating_add(t[0], t[2])}, {1, saturating_add(t[1], t[3])}};
  } else {
    out = {{0, t[0]}, {1, t[1]}, {2, t[2]}, {3, t[3]}};
  }
  std::stable_sort(out.begin(), out.end(), [](const Standing& a, const Standing& b) {
    return a.total != b.total ? a.total < b.total : a.entity < b.entity;
  });
  return out;
}

std::expected<void, HostControlError> match_record_hand(MatchParts& record, const SeatScores& scores) {
  if (!record.started) return std::unexpected(HostControlError::Kind::NotStarted);
  if (record.finished) return std::unexpected(HostControlError::Kind::Finished);
  for (std::size_t i = 0; i < 4; ++i) record.seat_totals[i] = saturating_add(record.seat_totals[i], scores[i]);
  record.last_hand = scores;
  if (record.hands_played < std::numeric_limits<std::uint32_t>::max()) ++record.hands_played;
  if (record.hands_played < record.settings.hands) return {};
  const auto ranked = match_standings(record);
  if (ranked.size() == 1 || ranked[0].total != ranked[1].total) {
    record.finished = true;
    record.winner = ranked[0].entity;
  }
  return {};
}

}  // namespace veltrom::okey
