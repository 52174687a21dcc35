#pragma once

// The match record: settings, totals, the last hand's scores, who starts next and who won.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.hpp"
#include "json/value.hpp"
#include "okey/errors.hpp"
#include "okey/settings.hpp"

namespace veltrom::okey {

using SeatScores = std::array<std::int64_t, 4>;

// Field order is the order of the JSON keys and of the array form.
struct MatchParts {
  GameSettings settings;
  bool started = false;
  bool finished = false;
  std::uint32_t hands_played = 0;
  SeatScores seat_totals{};
  std::optional<std::uint64_t> winner;  // a seat in single mode, a team in pair mode
  std::uint8_t next_starter = 1;
  std::optional<SeatScores> last_hand;

  // Appends `"key":{...}` to an open object, with a comma first unless `first`.
  void serialize_field(std::string& out, std::string_view key, bool first) const;
  // Appends the record's object alone.
  void serialize(std::string& out) const;
  // Reads a record from a parsed tree: a missing "winner" or "last_hand" is none, a missing
  // "next_starter" is 1; the array form needs the first six values.
  static std::expected<MatchParts, json::Error> deserialize(const json::Value& v);

  bool operator==(const MatchParts&) const = default;
};

// The record of a new match with the given (validated) settings.
MatchParts new_match_parts(const GameSettings& settings);

// One standings entity (a seat, or a team of partners) with its total.
struct Standing {
  std::uint64_t entity = 0;
  std::int64_t total = 0;
  bool operator==(const Standing&) const = default;
};

// Single mode: the four seats; pair mode: team 0 (seats 0 and 2) and team 1 (seats 1 and 3).
// Ordered by total ascending, equal totals by entity number.
std::vector<Standing> match_standings(const MatchParts& record);

// Adds a finished hand's scores to the record; finishes the match once the planned hands are
// played and exactly one entity holds the lowest total. Refuses NotStarted and Finished and then
// leaves the record unchanged.
std::expected<void, HostControlError> match_record_hand(MatchParts& record, const SeatScores& scores);

}  // namespace veltrom::okey
