#pragma once

// The escrow body: the host's hidden state written as JSON and sealed under the escrow key.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "okey/action.hpp"
#include "okey/game_match.hpp"
#include "okey/protocol.hpp"
#include "okey/protocol/ids.hpp"
#include "okey/state.hpp"

namespace veltrom::okey {

// The host's record of one accepted client move.
struct AppliedMove {
  std::string clientMoveId;
  Action action{Action::Draw{}};
  std::uint64_t version = 0;  // the round version the move produced
  Seat seat = 0;
  bool operator==(const AppliedMove&) const = default;
};

// Smaller version first; equal versions by the bytes of the id, a prefix before the longer id.
bool applied_move_less(const AppliedMove& a, const AppliedMove& b);

// What an escrow holds, borrowed from the host for one write.
struct EscrowBody {
  std::uint64_t version = 0;
  std::string_view chainHead;
  const RoundState& round;
  const MatchParts& table;
  std::span<const AppliedMove* const> applied;  // oldest first, already chosen by the caller
  const std::array<Control, 4>& control;
  const std::array<bool, 4>& leavePenalized;
};

// The body's compact JSON: version, chainHead, round, table, applied, control, ledger.
std::string escrow_body_json(const EscrowBody& body);

// Writes and seals the body; `ct` is the sealed text with its tag in lowercase hexadecimal.
EscrowMsg escrow_body_write(const Hash32& key, std::string_view match_id, std::uint64_t epoch, const EscrowBody& body);

}  // namespace veltrom::okey
