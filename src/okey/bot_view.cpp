#include "okey/bot_view.hpp"

#include <utility>

namespace veltrom::okey {

std::expected<BotView, std::string> bot_view(const HostAuthority& host, std::vector<SeatView> steps) {
  auto view = seat_view(host.round, 0);
  if (!view) return std::unexpected("okey bot: view");
  return BotView{std::move(*view), leaderboard_standings(host.match_parts), std::move(steps)};
}

}  // namespace veltrom::okey
