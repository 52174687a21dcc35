#pragma once
// Small builders for okey rule tests: tiles by face, and hands set up on a sound table.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>

#include "okey/rules.hpp"
#include "okey/settings.hpp"
#include "okey/state.hpp"

namespace okey_test {

using namespace veltrom::okey;

constexpr TileId tile_of(TileColor c, int value, int copy = 0) {
  return static_cast<TileId>(copy * 52 + static_cast<int>(c) * 13 + value - 1);
}
constexpr TileId R(int v, int copy = 0) { return tile_of(TileColor::red, v, copy); }
constexpr TileId B(int v, int copy = 0) { return tile_of(TileColor::blue, v, copy); }
constexpr TileId K(int v, int copy = 0) { return tile_of(TileColor::black, v, copy); }
constexpr TileId Y(int v, int copy = 0) { return tile_of(TileColor::yellow, v, copy); }
constexpr TileId FJ1 = 104;
constexpr TileId FJ2 = 105;

// The indicator that makes `okey` the round's okey face (second copy, so both okey tiles of the
// first copy stay free for the test).
constexpr TileId indicator_for(TileColor c, int okey_value) {
  return tile_of(c, okey_value == 1 ? 13 : okey_value - 1, 1);
}

inline RulesSettings default_rules() { return RulesSettings{standard_game_settings(), kWildPoints}; }

// A hand in progress: the test sets hands, table and fields; `seal` puts every tile that lies
// nowhere else into the stock so that the invariants hold.
struct Board {
  RoundState st;

  explicit Board(Okey okey = Okey{TileColor::red, 9}) {
    st.indicator = indicator_for(okey.color, okey.value);
    st.okey = okey_from_indicator(st.indicator);
    st.phase = TurnPhase::discard;
    st.turn = 0;
  }

  Board& hand(Seat s, std::vector<TileId> tiles) {
    st.hands[s] = std::move(tiles);
    return *this;
  }

  RoundState& seal() {
    std::array<bool, kTileCount> used{};
    used[st.indicator] = true;
    for (auto& h : st.hands)
      for (auto t : h) used[t] = true;
    for (auto t : st.discards) used[t] = true;
    for (auto& m : st.table)
      for (auto t : m.tiles) used[t] = true;
    for (auto t : st.stock) used[t] = true;
    for (int t = 0; t < kTileCount; ++t)
      if (!used[t]) st.stock.push_back(static_cast<TileId>(t));
    return st;
  }
};

}  // namespace okey_test
