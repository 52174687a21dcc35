#pragma once
// The bot's move choice: which tile a bot seat discards.
#include <optional>
#include <vector>

#include "okey/action.hpp"
#include "okey/rng.hpp"
#include "okey/settings.hpp"
#include "okey/state.hpp"

namespace veltrom::okey {

// Discard actions for every tile of the seat's hand: the ordinary tiles shuffled and then stably
// sorted least connected first, followed by the wild tiles in shuffled order.
std::vector<Action> bot_candidates(const RoundState& state, Seat seat, OkeyRng& rng);

// The first candidate that `apply_action` accepts, or nothing. The state is not changed.
std::optional<Action> bot_play(const RoundState& state, Seat seat, const RulesSettings& rules, OkeyRng& rng);

}  // namespace veltrom::okey
