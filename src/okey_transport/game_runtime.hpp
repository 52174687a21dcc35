#pragma once

// The networked okey matches this client takes part in, one runtime per match id. A client
// runtime is registered when the match's peer links are opened; the host's runtime replaces it
// when the local player starts the match.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "okey/authority/follower.hpp"
#include "okey/game_match.hpp"
#include "okey/protocol.hpp"
#include "okey_transport/transport.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace veltrom::okey_transport {

enum class RuntimeRole : std::uint8_t { Host, Client };

struct MatchRuntime {
  RuntimeRole role = RuntimeRole::Client;
  std::optional<okey::FollowerState> follower;  // Client: the verified copy of the host's state
  std::optional<okey::MatchParts> match_info;   // Client: the record the host last announced
  std::optional<std::pair<std::string, okey::RejectReason>> pending_reject;  // clientMoveId, why
  std::string match_id;
  std::array<okey::Control, 4> controls{};  // Client: as the host last announced them
  std::array<std::uint32_t, 4> conns{1, 1, 1, 1};
  std::array<bool, 4> vacant{};  // empty seats of a started match; never the own seat
  std::uint8_t seat = 0;         // the local seat

  // A client seat's runtime: host seat 0, epoch 1, version 0, no view yet.
  static MatchRuntime client(std::string match_id, std::uint8_t seat);
};

struct GameRegistry {
  GameRegistry() = default;
  GameRegistry(const GameRegistry&) = delete;
  GameRegistry& operator=(const GameRegistry&) = delete;

  rt::AsyncMutex lock;  // waiters served in arrival order; never held across a wait
  std::unordered_map<std::string, MatchRuntime, KeyedStringHash, std::equal_to<>> matches;  // under lock
};

// Under the registry's lock, inserts the runtime unless its match id has one already (which then
// stays). Whether it was inserted.
rt::Task<bool> insert_if_absent(GameRegistry& registry, MatchRuntime runtime);

}  // namespace veltrom::okey_transport
