/*
 * Moves seats between players and bots. A leaving player is replaced by a bot at once, while a
 * return takes two steps: an offer to a connection, then its acceptance, which only marks the bot
 * for hand-back. The switch to a human happens in the autoplay code after the bot's turn. Leaving,
 * accepting and the start setup end with host_autoplay, since a bot may now be to move.
 */
#include "okey/authority/host.hpp"

#include <iterator>

namespace veltrom::okey {

namespace {

HostOutput control_output(const HostAuthority& host, Seat seat) {
  return HostOutput{HostOutput::Control{seat, host.controls[seat]}};
}

void append(HostOutputs& into, HostOutputs&& more) { std::move(more.begin(), more.end(), std::back_inserter(into)); }

}  // namespace

std::expected<HostOutputs, SeatControlRefused> host_seat_leave(HostAuthority& host, Seat seat, std::uint32_t conn) {
  if (seat > 3) return std::unexpected(SeatControlRefused{});
  const auto* human = host.controls[seat].as_human();
  if (!human || human->conn != conn) return std::unexpected(SeatControlRefused{});
  host.controls[seat] = Control::bot();
  HostOutputs outputs{control_output(host, seat)};
  // The flag is not cleared on return, so a player who leaves, comes back and leaves again is
  // penalised once.
  if (!host.leave_penalized[seat]) {
    host.leave_penalized[seat] = true;
    outputs.push_back(HostOutput{HostOutput::Penalty{seat, kLeavePenaltyPoints}});
  }
  if (seat == host.own_seat) outputs.push_back(HostOutput{HostOutput::Handover{host.epoch}});
  append(outputs, host_autoplay(host));
  return outputs;
}

std::expected<HostOutputs, SeatControlRefused> host_seat_offer(HostAuthority& host, Seat seat, std::uint32_t conn) {
  if (seat > 3) return std::unexpected(SeatControlRefused{});
  auto* bot = host.controls[seat].as_bot();
  if (!bot) return std::unexpected(SeatControlRefused{});
  // A newer offer replaces the older one: after offers to connections 5 and 7, only 7 can accept.
  bot->offered = conn;
  HostOutputs outputs{control_output(host, seat)};
  // Gives the returning player the current version and chain head, from which later updates can
  // continue.
  outputs.push_back(
      HostOutput{HostOutput::Snapshot{seat, host.epoch, hex_lower(host.chain_head), host_seat_view(host, seat)}});
  return outputs;
}

std::expected<HostOutputs, SeatControlRefused> host_seat_accept(HostAuthority& host, Seat seat, std::uint32_t conn) {
  if (seat > 3) return std::unexpected(SeatControlRefused{});
  const auto* bot = host.controls[seat].as_bot();
  if (!bot || bot->offered != conn || bot->handback) return std::unexpected(SeatControlRefused{});
  // The seat stays with the bot and the offer is cleared, so a second accept is refused. If this
  // seat is to move and bots are not paced, the call below can finish the turn and complete the
  // hand-back.
  host.controls[seat] = Control::bot(std::nullopt, conn);
  HostOutputs outputs{control_output(host, seat)};
  append(outputs, host_autoplay(host));
  return outputs;
}

HostOutputs host_start_controls(HostAuthority& host, const std::array<bool, 4>& empty) {
  HostOutputs outputs;
  for (Seat s = 0; s < 4; ++s) {
    // The host's own seat keeps its control even when marked empty.
    if (!empty[s] || s == host.own_seat) continue;
    host.controls[s] = Control::bot();
    outputs.push_back(control_output(host, s));
  }
  append(outputs, host_autoplay(host));
  return outputs;
}

void host_seat_ping(HostAuthority& host, Seat seat, std::uint32_t conn, std::uint64_t now_ms) {
  host.now_ms = now_ms;
  if (seat > 3) return;
  auto& entry = host.presence.seats[seat];
  // Pings from a connection the seat no longer uses must not keep it fresh.
  if (entry.state == PresenceTracker::kNotTracked || entry.conn != conn) return;
  entry.last_seen = now_ms;
  // Even a lost seat becomes fresh again, but a bot that took it over stays in control.
  entry.state = PresenceTracker::kFresh;
}

}  // namespace veltrom::okey
