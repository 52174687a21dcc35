#pragma once
// The rules of a hand: applying an action, the round invariants, the action steps, the end of a hand
// and the hand scores.
//
// `apply_action` is the one entry point that changes a hand: it works on a copy and hands back the
// new state or a refusal; the caller's state is never touched. The steps below it change the state
// they are given in place and are exposed for the referee and for tests.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "okey/action.hpp"
#include "okey/errors.hpp"
#include "okey/settings.hpp"
#include "okey/state.hpp"

namespace veltrom::okey {

using RuleResult = std::expected<void, RuleError>;
using NoteResult = std::expected<std::optional<Note>, RuleError>;

// Refuses or returns the new state (version + 1). The action is taken over.
std::expected<RoundState, RuleError> apply_action(const RoundState& state, Seat seat, Action action,
                                                  const RulesSettings& rules);

// Nothing, or InvariantBroken with the first broken invariant's text.
std::optional<RuleError> check_invariants(const RoundState& state);

// Shared steps.
RuleResult take_from_hand(RoundState& state, TileId tile);
void remember_turn_start(RoundState& state);
void align_discard_owners(RoundState& state);
void pass_turn(RoundState& state, TileId tile);

// The action steps, for the seat in `turn`.
RuleResult draw(RoundState& state, DrawSource source, std::uint32_t wild_points);
RuleResult return_side(RoundState& state);
NoteResult discard(RoundState& state, TileId tile, const RulesSettings& rules);
NoteResult go_out(RoundState& state, TileId tile, const RulesSettings& rules);
NoteResult open(RoundState& state, const std::vector<std::vector<TileId>>& melds, const RulesSettings& rules);
Note apply_wrong_opening(RoundState& state, const RulesSettings& rules);
RuleResult lay_tiles(RoundState& state, std::uint8_t table_index, const std::vector<TileId>& tiles,
                     const RulesSettings& rules);
RuleResult swap_joker(RoundState& state, std::uint8_t table_index, TileId tile, const RulesSettings& rules);
RuleResult undo_open(RoundState& state);
bool can_undo_open(const RoundState& state);
RuleResult timeout_turn(RoundState& state, std::uint32_t elapsed_ms, const RulesSettings& rules);

// End of a hand.
void finish_round(RoundState& state, std::optional<Seat> winner, std::optional<TileId> finishing_tile,
                  std::uint32_t wild_points);

struct DoublingItem {
  std::uint32_t amount = 0;
  Seat seat = 0;
  bool partner = false;
};
std::array<std::uint32_t, 4> hand_score_fold(std::span<const DoublingItem> items,
                                             const std::array<std::uint32_t, 4>& base);
// Four signed scores of a finished hand, seat 0 first.
std::array<std::int64_t, 4> hand_scores(const RoundState& state);

}  // namespace veltrom::okey
