#include "okey_transport/game_runtime.hpp"

namespace veltrom::okey_transport {

MatchRuntime MatchRuntime::client(std::string match_id, std::uint8_t seat) {
  MatchRuntime runtime;
  runtime.role = RuntimeRole::Client;
  runtime.follower = okey::FollowerState::make(match_id, seat);
  runtime.match_id = std::move(match_id);
  runtime.controls.fill(okey::Control::human(1));
  runtime.seat = seat;
  return runtime;
}

rt::Task<bool> insert_if_absent(GameRegistry& registry, MatchRuntime runtime) {
  auto guard = co_await registry.lock.lock();
  if (registry.matches.contains(runtime.match_id)) co_return false;
  std::string key = runtime.match_id;
  registry.matches.emplace(std::move(key), std::move(runtime));
  co_return true;
}

}  // namespace veltrom::okey_transport
