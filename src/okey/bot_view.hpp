#pragma once

// The answer of the practice commands, made from the practice game's referee.

#include <expected>
#include <string>
#include <vector>

#include "okey/authority/host.hpp"
#include "okey/leaderboard.hpp"

namespace veltrom::okey {

// Seat 0's view of the current hand, the summary of the match record and the given steps; the
// text "okey bot: view" when seat 0 has no view (the steps are dropped).
std::expected<BotView, std::string> bot_view(const HostAuthority& host, std::vector<SeatView> steps);

}  // namespace veltrom::okey
