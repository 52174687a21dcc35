#pragma once
// Tiles, the round's okey face and table melds.
//
// A set has 106 tiles, one byte each: 0..51 are red, blue, black and yellow 1..13, 52..103 the
// second copy of each in the same order, 104 and 105 the two false jokers. Colour and value follow
// from the id; any id above 103 plays as a false joker.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrom::json {
class Value;
struct Error;
}  // namespace veltrom::json

namespace veltrom::okey {

using TileId = std::uint8_t;
using Seat = std::uint8_t;

inline constexpr int kTileCount = 106;
inline constexpr TileId kFirstFalseJoker = 104;
// The points of an okey joker or a false joker; the host hands it to the rules beside the settings.
inline constexpr std::uint32_t kWildPoints = 101;

enum class TileColor : std::uint8_t { red, blue, black, yellow };
enum class MeldKind : std::uint8_t { run, group, pair };

std::string_view name_of(TileColor c);
std::string_view name_of(MeldKind k);

// The face of the round's okey tile.
struct Okey {
  TileColor color = TileColor::red;
  std::uint8_t value = 1;

  void serialize(std::string& out) const;
  json::Value to_value() const;
  static std::expected<Okey, json::Error> deserialize(const json::Value& v);
  bool operator==(const Okey&) const = default;
};

// The okey joker `tile` stands for the face (`color`, `value`) inside its meld.
struct JokerRep {
  TileId tile = 0;
  TileColor color = TileColor::red;
  std::uint8_t value = 1;

  void serialize(std::string& out) const;
  json::Value to_value() const;
  // A list of JokerRep.
  static std::expected<std::vector<JokerRep>, json::Error> deserialize(const json::Value& v);
  bool operator==(const JokerRep&) const = default;
};

// One meld on the table.
struct TableMeld {
  std::uint8_t owner = 0;
  MeldKind kind = MeldKind::run;
  std::vector<TileId> tiles;
  std::vector<JokerRep> jokers;

  void serialize(std::string& out) const;
  // The tree form: an object whose keys come out in byte order (jokers, kind, owner, tiles).
  json::Value to_value() const;
  // A list of TableMeld (a table).
  static std::expected<std::vector<TableMeld>, json::Error> deserialize(const json::Value& v);
  static std::expected<TableMeld, json::Error> deserialize_one(const json::Value& v);
  bool operator==(const TableMeld&) const = default;
};

constexpr bool is_false_joker(TileId t) { return t > 103; }
constexpr bool is_numbered(TileId t) { return t <= 103; }
// Colour and value of a numbered tile (id 0..103).
constexpr TileColor tile_color(TileId t) { return static_cast<TileColor>((t % 52) / 13); }
constexpr std::uint8_t tile_value(TileId t) { return static_cast<std::uint8_t>(t % 13 + 1); }
constexpr bool has_face(TileId t, TileColor c, std::uint8_t v) {
  return is_numbered(t) && tile_color(t) == c && tile_value(t) == v;
}
// A numbered tile showing the round's okey face: wild in melds.
constexpr bool is_okey_joker(TileId t, Okey okey) { return has_face(t, okey.color, okey.value); }
// Wild for scoring and the time-out: a false joker or an okey joker.
constexpr bool is_wild(TileId t, Okey okey) { return is_false_joker(t) || is_okey_joker(t, okey); }
// Points of a tile left in a hand: its value, or `wild_points` for a wild tile.
constexpr std::uint32_t tile_points(TileId t, Okey okey, std::uint32_t wild_points) {
  return is_wild(t, okey) ? wild_points : tile_value(t);
}

// The okey face that follows an indicator: its colour, the next value (13 is followed by 1).
constexpr Okey okey_from_indicator(TileId indicator) {
  const int r = indicator % 13;
  return Okey{static_cast<TileColor>((indicator % 52) / 13), static_cast<std::uint8_t>(r < 12 ? r + 2 : 1)};
}

std::vector<TableMeld> clone_table(const std::vector<TableMeld>& table);

// The entries of `jokers` whose tile differs from `tile`, in order.
std::vector<JokerRep> drop_joker_rep(const std::vector<JokerRep>& jokers, TileId tile);

// The bot's discard order: the least connected tile of `hand` first, among equals the higher value.
bool bot_tile_less(const std::vector<TileId>& hand, Okey okey, TileId a, TileId b);
// Connection score of `t` in `hand` (the comparator's key).
unsigned bot_connection_score(const std::vector<TileId>& hand, Okey okey, TileId t);

// Compact JSON writers shared by every record that holds these values.
void append_json(std::string& out, TileColor c);
void append_json(std::string& out, MeldKind k);
void append_meld_list(std::string& out, const std::vector<std::vector<TileId>>& melds);
void append_table(std::string& out, const std::vector<TableMeld>& table);

// Readers of the enumerations and lists (the reading rules shared by every record).
std::expected<TileColor, json::Error> deserialize_tile_color(const json::Value& v);
std::expected<MeldKind, json::Error> deserialize_meld_kind(const json::Value& v);
std::expected<std::vector<TileId>, json::Error> deserialize_tile_list(const json::Value& v);
std::expected<std::vector<std::vector<TileId>>, json::Error> deserialize_meld_list(const json::Value& v);

// Tree forms.
json::Value to_value(TileColor c);
json::Value to_value(MeldKind k);
json::Value tile_list_to_value(const std::vector<TileId>& tiles);
json::Value table_to_value(const std::vector<TableMeld>& table);

}  // namespace veltrom::okey
