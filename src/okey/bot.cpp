#include "okey/bot.hpp"

#include <algorithm>

#include "okey/rules.hpp"

namespace veltrom::okey {

std::vector<Action> bot_candidates(const RoundState& state, Seat seat, OkeyRng& rng) {
  std::vector<Action> out;
  if (seat > 3) return out;
  const auto& hand = state.hands[seat];
  std::vector<TileId> ordinary, wild;
  for (TileId t : hand) (is_wild(t, state.okey) ? wild : ordinary).push_back(t);
  rng_shuffle(ordinary, rng);
  rng_shuffle(wild, rng);
  std::stable_sort(ordinary.begin(), ordinary.end(),
                   [&](TileId a, TileId b) { return bot_tile_less(hand, state.okey, a, b); });
  out.reserve(hand.size());
  for (TileId t : ordinary) out.emplace_back(Action::Discard{t});
  for (TileId t : wild) out.emplace_back(Action::Discard{t});
  return out;
}

std::optional<Action> bot_play(const RoundState& state, Seat seat, const RulesSettings& rules, OkeyRng& rng) {
  for (auto& candidate : bot_candidates(state, seat, rng))
    if (apply_action(state, seat, candidate, rules)) return std::move(candidate);
  return std::nullopt;
}

}  // namespace veltrom::okey
