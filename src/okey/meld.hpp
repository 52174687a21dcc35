#pragma once
// Meld evaluation: whether a list of tiles is a pair, run or group under the round's okey, which face
// each okey joker stands for, and what the meld is worth; and the check of a seat's first opening.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "okey/errors.hpp"
#include "okey/tiles.hpp"

namespace veltrom::okey {

struct GameSettings;

// How a seat opened: runs and groups only, pairs only, or both.
enum class OpenedKind : std::uint8_t { series, pairs, combined };
using OpeningKind = OpenedKind;

std::string_view name_of(OpenedKind k);

struct MeldEvaluation {
  MeldKind kind = MeldKind::run;
  std::vector<JokerRep> jokers;  // new assignments first, then the recorded ones in tile order
  std::uint32_t points = 0;
  bool operator==(const MeldEvaluation&) const = default;
};

// `recorded` holds the assignments already fixed for tiles of this meld (empty for a new meld).
std::expected<MeldEvaluation, MeldError> evaluate_meld(const std::vector<TileId>& tiles, Okey okey,
                                                       const std::vector<JokerRep>& recorded);

struct OpeningEvaluation {
  OpenedKind kind = OpenedKind::series;
  std::vector<MeldEvaluation> melds;  // one per proposed meld, in order
};

struct OpeningError {
  enum class Kind : std::uint8_t {
    Meld,  // index + meld_error
    NoMelds,
    PairsNotAllowed,
    MixedNotAllowed,
    ScoreTooLow,     // value, required
    TooFewPairs,     // value (count of pairs), required
    CombinedTooLow,  // value, required
  };
  Kind kind = Kind::NoMelds;
  std::size_t index = 0;
  MeldError meld_error;
  std::uint32_t value = 0;
  std::uint32_t required = 0;
  bool operator==(const OpeningError&) const = default;
};

// Uses only openingScore, openingPairs, pairOpening and openBoth of the settings.
std::expected<OpeningEvaluation, OpeningError> evaluate_opening(const std::vector<std::vector<TileId>>& melds,
                                                                Okey okey, const GameSettings& settings);

}  // namespace veltrom::okey
