#pragma once

// A non-host seat's copy of the host's chain: it accepts from the host only what continues it.

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "okey/protocol.hpp"
#include "okey/protocol/event.hpp"
#include "okey/protocol/ids.hpp"
#include "okey/seat_view.hpp"

namespace veltrom::okey {

struct FollowerState {
  std::string match_id;
  std::uint64_t epoch = 1;
  std::uint64_t version = 0;
  Hash32 chain_head{};
  std::optional<Seat> host_seat = Seat{0};
  Seat own_seat = 0;
  std::deque<EscrowMsg> escrows;  // oldest first, at most 4
  std::optional<SeatView> view;

  // A fresh follower: epoch 1, version 0, the genesis chain head, host seat 0, no view.
  static FollowerState make(std::string match_id, Seat own_seat);
};

inline constexpr std::size_t kFollowerEscrows = 4;

// The refusal of a follower check: a text, or a kind with its numbers.
struct FollowerError {
  enum class Kind : std::uint8_t { Text, OlderEpoch, NewerEpoch, StaleVersion, VersionGap, ViewMismatch };
  Kind kind = Kind::Text;
  std::string text;     // Text only
  std::uint64_t a = 0;  // the follower's epoch; the event's version; the follower's version (gap)
  std::uint64_t b = 0;  // the event's version (gap)

  static FollowerError of_text(std::string t) { return {Kind::Text, std::move(t), 0, 0}; }
  static FollowerError older_epoch(std::uint64_t epoch) { return {Kind::OlderEpoch, {}, epoch, 0}; }
  static FollowerError newer_epoch(std::uint64_t epoch) { return {Kind::NewerEpoch, {}, epoch, 0}; }
  static FollowerError stale_version(std::uint64_t v) { return {Kind::StaleVersion, {}, v, 0}; }
  static FollowerError version_gap(std::uint64_t have, std::uint64_t got) { return {Kind::VersionGap, {}, have, got}; }
  static FollowerError view_mismatch(std::uint64_t v) { return {Kind::ViewMismatch, {}, v, 0}; }

  // The text, or the kind's name with its numbers: VersionGap(5, 7).
  std::string describe() const;
  bool operator==(const FollowerError&) const = default;
};

std::expected<void, FollowerError> follower_check_update(FollowerState& follower, Seat from,
                                                         const AuthorityEvent& event, const SeatView& view);
std::expected<void, std::string> follower_check_snapshot(FollowerState& follower, Seat from, std::uint64_t epoch,
                                                         std::string_view chain_head, SeatView view);
std::expected<void, std::string> follower_check_escrow(FollowerState& follower, Seat from, EscrowMsg msg);

}  // namespace veltrom::okey
