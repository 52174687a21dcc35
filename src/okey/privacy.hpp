#pragma once

// The public part of a hand and its digest. Built from the round state on the host and from any
// seat's view on a follower, it comes out byte for byte the same, so the digest ties each event to
// the state it produced without revealing a hidden tile.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "okey/protocol/ids.hpp"
#include "okey/seat_view.hpp"

namespace veltrom::okey {

// Fields in the order of the JSON keys.
struct PublicView {
  std::uint64_t version = 0;
  Okey okey;
  TileId indicator = 0;
  HandCounts hand_counts{};
  std::uint64_t stock_count = 0;
  std::vector<TileId> discards;
  std::vector<TableMeld> table;
  OpenedKinds opened;
  Seat turn = 0;
  TurnPhase phase = TurnPhase::draw;
  bool side_used = false;
  bool must_draw_stock = false;
  std::optional<Seat> last_discarder;
  std::optional<Seat> winner;
  std::array<std::uint32_t, 4> penalties{};
  std::array<std::uint32_t, 4> faults{};
  std::uint32_t finish_bonus = 0;
  bool hand_finish = false;  // written only when set
  Note last_note;

  void serialize(std::string& out) const;
  bool operator==(const PublicView&) const = default;
};

PublicView public_view_of_state(const RoundState& round);
PublicView public_view_of_seat_view(const SeatView& view);

// framed_sha256 of the 14-byte label and the view's compact JSON.
Hash32 public_view_digest(const PublicView& view);

}  // namespace veltrom::okey
