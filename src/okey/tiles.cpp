/*
 * Holds the JSON writers for tiles and melds, and the ranking by which a bot chooses its discard.
 * For that ranking bot_tile_less scores both tiles against the hand with bot_connection_score and
 * turns to face values only on a tie.
 */
#include "okey/tiles.hpp"

#include <array>

#include "json/write.hpp"

namespace veltrom::okey {

namespace {

// Indexed by the enumerator's number, so both name tables must follow the order of their enums.
constexpr auto kColorNames = std::to_array<std::string_view>({"red", "blue", "black", "yellow"});
constexpr auto kKindNames = std::to_array<std::string_view>({"run", "group", "pair"});

}  // namespace

// The mask keeps the index within the four names, whatever number c holds.
std::string_view name_of(TileColor c) { return kColorNames[static_cast<std::size_t>(c) & 3]; }

std::string_view name_of(MeldKind k) {
  const auto i = static_cast<std::size_t>(k);
  return i < kKindNames.size() ? kKindNames[i] : kKindNames[0];
}

void append_json(std::string& out, TileColor c) { json::Writer(out).value(c); }

void append_json(std::string& out, MeldKind k) { json::Writer(out).value(k); }

void append_meld_list(std::string& out, const std::vector<std::vector<TileId>>& melds) {
  json::Writer(out).value(melds);
}

void append_table(std::string& out, const std::vector<TableMeld>& table) { json::Writer(out).value(table); }

void Okey::serialize(std::string& out) const {
  json::Writer(out).begin_object().member("color", color).member("value", value).end_object();
}

void JokerRep::serialize(std::string& out) const {
  json::Writer(out).begin_object().member("tile", tile).member("color", color).member("value", value).end_object();
}

void TableMeld::serialize(std::string& out) const {
  json::Writer(out)
      .begin_object()
      .member("owner", owner)
      .member("kind", kind)
      .member("tiles", tiles)
      .member("jokers", jokers)
      .end_object();
}

std::vector<TableMeld> clone_table(const std::vector<TableMeld>& table) { return table; }

// Builds a new list and leaves jokers untouched; when no entry matches, the result is a full copy.
std::vector<JokerRep> drop_joker_rep(const std::vector<JokerRep>& jokers, TileId tile) {
  std::vector<JokerRep> out;
  out.reserve(jokers.size());
  for (const auto& j : jokers)
    if (j.tile != tile) out.push_back(j);
  return out;
}

unsigned bot_connection_score(const std::vector<TileId>& hand, Okey okey, TileId t) {
  if (is_false_joker(t)) return 0;
  const auto tc = tile_color(t);
  const int tv = tile_value(t);
  unsigned score = 0;
  for (TileId u : hand) {
    // Skips t by id, not by face, so the second copy of the same face still counts: tile 56 adds
    // one to the score of tile 4. Jokers in the hand add nothing.
    if (u == t || !is_numbered(u) || is_okey_joker(u, okey)) continue;
    const int uv = tile_value(u);
    const int d = uv > tv ? uv - tv : tv - uv;
    // For red 5, a red 7 (distance 2) and a blue 5 (same value) count, while a red 8 (distance 3)
    // does not. The distance does not wrap, so 13 and 1 of one colour are 12 apart.
    if (uv == tv || (tile_color(u) == tc && d <= 2)) ++score;
  }
  return score;
}

bool bot_tile_less(const std::vector<TileId>& hand, Okey okey, TileId a, TileId b) {
  const unsigned sa = bot_connection_score(hand, okey, a);
  const unsigned sb = bot_connection_score(hand, okey, b);
  if (sa != sb) return sa < sb;
  // Value 0 ranks a false joker after the numbered tiles that tie with it at score 0, since the
  // higher value comes first.
  const int va = is_false_joker(a) ? 0 : tile_value(a);
  const int vb = is_false_joker(b) ? 0 : tile_value(b);
  return va > vb;
}

}  // namespace veltrom::okey
