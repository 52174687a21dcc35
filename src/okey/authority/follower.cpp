/*
 * Guards the chain copy held by a seat that is not the host. An update must pass checks of sender,
 * match, hash, viewer, epoch, version, chain link and view digest in turn before anything is
 * stored. A snapshot instead replaces version, head and view together, and later updates continue
 * from it. All checks share one FollowerState, and a refusal leaves it as it was.
 */
#include "okey/authority/follower.hpp"

#include "okey/privacy.hpp"

namespace veltrom::okey {

namespace {

// An empty host_seat matches no sender, so everything is refused while no host is known.
bool from_host(const FollowerState& f, Seat from) { return f.host_seat && *f.host_seat == from; }

}  // namespace

FollowerState FollowerState::make(std::string match_id, Seat own_seat) {
  FollowerState f;
  f.match_id = std::move(match_id);
  f.own_seat = own_seat;
  return f;
}

std::string FollowerError::describe() const {
  switch (kind) {
    case Kind::Text:
      return text;
    case Kind::OlderEpoch:
      return "OlderEpoch(" + std::to_string(a) + ")";
    case Kind::NewerEpoch:
      return "NewerEpoch(" + std::to_string(a) + ")";
    case Kind::StaleVersion:
      return "StaleVersion(" + std::to_string(a) + ")";
    case Kind::VersionGap:
      return "VersionGap(" + std::to_string(a) + ", " + std::to_string(b) + ")";
    case Kind::ViewMismatch:
      return "ViewMismatch(" + std::to_string(a) + ")";
  }
  return text;
}

// With the follower at version 5, event 6 goes on to the link check, 4 gives StaleVersion(4) and 7
// gives VersionGap(5, 7).
std::expected<void, FollowerError> follower_check_update(FollowerState& f, Seat from, const AuthorityEvent& event,
                                                         const SeatView& view) {
  if (!from_host(f, from)) return std::unexpected(FollowerError::of_text("olay host dışı koltuktan geldi"));
  if (event.matchId != f.match_id) return std::unexpected(FollowerError::of_text("maç kimliği uyuşmuyor"));
  if (!event_verify_hash(event)) return std::unexpected(FollowerError::of_text("olay hash'i alanlarla uyuşmuyor"));
  if (view.viewer != f.own_seat) return std::unexpected(FollowerError::of_text("görünüm başka koltuğa ait"));
  // Both epoch errors carry the follower's epoch, not the event's.
  if (event.epoch < f.epoch) return std::unexpected(FollowerError::older_epoch(f.epoch));
  if (event.epoch > f.epoch) return std::unexpected(FollowerError::newer_epoch(f.epoch));
  if (event.version < f.version) return std::unexpected(FollowerError::stale_version(event.version));
  // A repeat of the event already at the head succeeds without storing its view. Another event
  // with the same version is refused as stale.
  if (event.version == f.version) {
    if (event.hash == hex_lower(f.chain_head)) return {};
    return std::unexpected(FollowerError::stale_version(event.version));
  }
  // Lower and equal versions have returned above, so this subtraction cannot wrap.
  if (event.version - f.version > 1) return std::unexpected(FollowerError::version_gap(f.version, event.version));
  const auto prev = hex32_decode(event.prevHash);
  if (!prev || *prev != f.chain_head) return std::unexpected(FollowerError::of_text("zincir kopuk (fork)"));
  if (view.version != event.version) return std::unexpected(FollowerError::view_mismatch(event.version));
  if (hex_lower(public_view_digest(public_view_of_seat_view(view))) != event.stateDigest) {
    return std::unexpected(FollowerError::view_mismatch(event.version));
  }
  // Decoded before the first write, so a failure cannot leave version, head and view out of step.
  const auto head = hex32_decode(event.hash);
  if (!head) return std::unexpected(FollowerError::of_text("olay hash'i alanlarla uyuşmuyor"));
  f.version = event.version;
  f.chain_head = *head;
  f.view = view.clone();
  return {};
}

std::expected<void, std::string> follower_check_snapshot(FollowerState& f, Seat from, std::uint64_t epoch,
                                                         std::string_view chain_head, SeatView view) {
  if (!from_host(f, from) || epoch != f.epoch) return std::unexpected(std::string("görünüm yetkisiz ya da eski epoch"));
  if (view.viewer != f.own_seat) return std::unexpected(std::string("görünüm başka koltuğa ait"));
  // After a snapshot at version 12, the next new update must be version 13 and name this head as
  // its prevHash.
  const auto head = hex32_decode(chain_head);
  if (!head) return std::unexpected(std::string("chain_head"));
  f.version = view.version;
  f.chain_head = *head;
  f.view = std::move(view);
  return {};
}

std::expected<void, std::string> follower_check_escrow(FollowerState& f, Seat from, EscrowMsg msg) {
  if (!from_host(f, from)) return std::unexpected(std::string("escrow host dışından"));
  // The new message goes in first, so a fifth one pushes out the oldest.
  f.escrows.push_back(std::move(msg));
  while (f.escrows.size() > kFollowerEscrows) f.escrows.pop_front();
  return {};
}

}  // namespace veltrom::okey
