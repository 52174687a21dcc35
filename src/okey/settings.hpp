#pragma once
// The rule options of one okey match, fixed when the match starts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "okey/errors.hpp"

namespace veltrom::json {
class Value;
struct Error;
}  // namespace veltrom::json

namespace veltrom::okey {

enum class GameMode : std::uint8_t { single, pair };

std::string_view name_of(GameMode m);

// Field order is the order of the JSON keys and of the array form.
struct GameSettings {
  GameMode mode = GameMode::single;
  std::uint32_t openingScore = 101;
  std::uint32_t openingPairs = 5;
  bool pairOpening = true;
  bool doubling = false;
  bool cascadeDoubling = false;
  std::uint32_t cascadeAmount = 1;
  std::uint32_t pairDoublingAmount = 1;
  bool partnerDoubling = false;
  std::optional<std::uint32_t> turnTimeoutSecs = 45;
  std::uint8_t hands = 3;
  bool finishWithOkey = true;
  bool showIndicator = true;
  bool autoSort = true;
  bool showHandCounter = false;
  bool seriesOpenerExtendsPairs = false;
  bool pairOpenerExtendsSeries = false;
  bool openBoth = true;
  std::uint32_t wrongOpeningPenalty = 101;
  std::uint32_t wrongOpeningMultiplier = 10;

  // Appends `"settings":{...}` to an open object, with a comma first unless `first`.
  void serialize_field(std::string& out, bool first) const;
  // Appends the settings object alone.
  void serialize(std::string& out) const;
  // The tree form: the twenty keys, in byte order once written.
  json::Value to_value() const;
  // Reads the object (entries in document order) or the array of twenty values.
  static std::expected<GameSettings, json::Error> deserialize(const json::Value& v);
  // The same, visiting the object's keys in byte order (the command argument's order).
  static std::expected<GameSettings, json::Error> deserialize_sorted(const json::Value& v);

  bool operator==(const GameSettings&) const = default;
};

// The settings a match uses when none are given (a 45-second turn, three hands).
inline GameSettings standard_game_settings() { return GameSettings{}; }

// The first failure in the check's order, or nothing.
std::optional<SettingsError> validate_settings(const GameSettings& s);

// What the rules receive with every action: the match's settings and the points of a wild tile.
struct RulesSettings {
  GameSettings settings;
  std::uint32_t wild_points = 101;
};

}  // namespace veltrom::okey
