/*
 * Runs the match on the host's side: it deals hands, applies moves and builds the records to send.
 * A client move passes through host_check_move to host_apply, which alone extends the hash chain,
 * then host_publish sends the result and host_autoplay lets bots answer. Starting a hand adds no
 * chain event; seats follow it by snapshot. HostAuthority is the shared state, and host.version is
 * kept equal to host.round.version at each step.
 */
#include "okey/authority/host.hpp"

#include <algorithm>
#include <functional>

#include "core/fault.hpp"
#include "okey/errors.hpp"
#include "okey/escrow/shamir.hpp"
#include "okey/labels.hpp"
#include "okey/privacy.hpp"
#include "okey/rng.hpp"
#include "okey/rules.hpp"

namespace veltrom::okey {

// For one move id, seats 0 to 3 give four different values, because only the number added before
// the XOR changes.
std::size_t AppliedKeyHash::operator()(const AppliedKey& key) const noexcept {
  const std::size_t id = std::hash<std::string>{}(key.clientMoveId);
  return id ^ (static_cast<std::size_t>(key.seat) + 0x9e3779b97f4a7c15ull + (id << 6) + (id >> 2));
}

namespace {

// Limits only what one escrow carries; host.applied is not trimmed by it, so older moves are still
// recognised as repeats.
constexpr std::size_t kEscrowAppliedMoves = 128;

HostOutput snapshot_for(const HostAuthority& host, Seat seat) {
  return HostOutput{HostOutput::Snapshot{seat, host.epoch, hex_lower(host.chain_head), host_seat_view(host, seat)}};
}

// The seed depends only on the secret, the match and the hand count, so the same three give the
// same deal. The count is written low byte first whatever the platform: 258 becomes 2, 1, 0, 0.
Hash32 hand_seed(const Hash32& bot_secret, std::string_view match_id, std::uint32_t hands_played) {
  std::array<std::uint8_t, 4> count{};
  for (int i = 0; i < 4; ++i) count[i] = static_cast<std::uint8_t>(hands_played >> (8 * i));
  return framed_sha256({ByteView(labels::hand_seed), ByteView(bot_secret), ByteView(match_id), ByteView(count)});
}

}  // namespace

SeatView host_seat_view(const HostAuthority& host, Seat seat) {
  auto view = seat_view(host.round, seat);
  if (!view) core::fault("geçerli koltuk");
  return std::move(*view);
}

bool is_valid_client_move_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  // The ranges are spelled out, so the result does not depend on the locale as std::isalnum would.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Each state is reported once, on entry. A fresh seat silent for 6000 ms is warned and at 10000 ms
// lost, but if the first check comes after 12000 ms it goes straight to lost with no warning. Only
// a state set back to fresh can be reported again.
std::vector<std::pair<bool, Seat>> presence_check(PresenceTracker& tracker, std::uint64_t now_ms) {
  std::vector<std::pair<bool, Seat>> changes;
  for (Seat s = 0; s < 4; ++s) {
    auto& entry = tracker.seats[s];
    if (s == tracker.own_seat || entry.state == PresenceTracker::kNotTracked) continue;
    // A last_seen ahead of now counts as no silence; a plain unsigned subtraction would wrap and
    // mark the seat lost.
    const std::uint64_t elapsed = now_ms > entry.last_seen ? now_ms - entry.last_seen : 0;
    if (elapsed >= kPresenceLostMs && entry.state != PresenceTracker::kLost) {
      entry.state = PresenceTracker::kLost;
      changes.emplace_back(true, s);
    } else if (elapsed >= kPresenceWarnMs && entry.state == PresenceTracker::kFresh) {
      entry.state = PresenceTracker::kWarned;
      changes.emplace_back(false, s);
    }
  }
  return changes;
}

std::expected<HostStart, std::string> host_new(std::string_view match_id, const GameSettings& settings,
                                               const Hash32& first_hand_seed, const Hash32& host_seed,
                                               std::uint64_t now_ms) {
  // The bot secret is derived from the escrow key, so whoever rebuilds that key can derive the
  // later deals and bot choices without host_seed.
  const Hash32 escrow_key = framed_sha256({ByteView(labels::escrow_key), ByteView(host_seed)});
  const Hash32 bot_secret = framed_sha256({ByteView(labels::bot_secret), ByteView(escrow_key)});

  // Only the first hand uses the given seed; later hands take theirs from hand_seed.
  auto round = deal(first_hand_seed, 0);
  if (!round) return std::unexpected(std::string("deste dağıtılamadı"));
  if (auto error = validate_settings(settings)) return std::unexpected(HostControlError(*error).text());

  HostStart start;
  HostAuthority& host = start.host;
  host.match_id = std::string(match_id);
  host.epoch = 1;
  host.version = round->version;
  host.chain_head = Hash32{};
  host.host_seat = 0;
  host.own_seat = 0;
  host.match_parts = new_match_parts(settings);
  host.presence.own_seat = 0;
  // The own seat stays untracked. The others count as seen now, so a seat that stays silent is
  // warned 6000 ms after the start. Connection 1 matches the controls set below.
  for (Seat s = 1; s < 4; ++s) host.presence.seats[s] = {now_ms, 1, PresenceTracker::kFresh};
  host.round = std::move(*round);
  host.controls.fill(Control::human(1));
  host.now_ms = now_ms;
  host.escrow_key = escrow_key;
  host.bot_secret = bot_secret;
  host.rules_settings = RulesSettings{settings, kWildPoints};

  // The records are built from the host, so this must come after all its fields are set.
  start.outputs = host_key_shares(host);
  for (Seat s = 0; s < 4; ++s) start.outputs.push_back(snapshot_for(host, s));
  start.outputs.push_back(host_escrow_message(host));
  return start;
}

// Everything that can fail runs on copies, and the host is written only once the score is recorded
// and any new hand is dealt. An error therefore leaves the finished hand in place.
std::expected<HostOutputs, HostError> host_next_hand(HostAuthority& host) {
  using K = NextHandError::Kind;
  if (!host.is_acting_host()) return std::unexpected(HostError(K::NotHost));
  if (host.round.phase != TurnPhase::finished) return std::unexpected(HostError(K::HandNotFinished));
  if (auto error = validate_settings(host.match_parts.settings)) {
    return std::unexpected(HostError(K::Internal, HostControlError(*error).text()));
  }
  if (host.match_parts.finished) return std::unexpected(HostError(K::MatchFinished));

  const auto scores = hand_scores(host.round);
  MatchParts parts = host.match_parts;
  if (auto recorded = match_record_hand(parts, scores); !recorded) {
    return std::unexpected(HostError(K::Internal, recorded.error().text()));
  }

  std::optional<RoundState> next;
  if (!parts.finished) {
    const Seat starter = parts.next_starter;
    next = deal(hand_seed(host.bot_secret, host.match_id, parts.hands_played), starter);
    if (!next) return std::unexpected(HostError(K::Internal, "deste dağıtılamadı"));
    // The start passes round the table: after starter 3 comes seat 0.
    parts.next_starter = static_cast<std::uint8_t>((starter + 1) % 4);
    // Versions go on across hands instead of restarting with the deal. A hand finished at version
    // 40 is followed by one at 41, so a move based on the old hand cannot match.
    next->version = host.round.version + 1;
  }

  host.match_parts = std::move(parts);
  if (next) {
    host.round = std::move(*next);
  } else {
    // The final escrow holds a different body (the recorded hand) than the one sealed after the
    // last move. Its seal must not reuse that nonce, so the finished round moves to a new version.
    host.round.version += 1;
  }
  host.version = host.round.version;

  HostOutputs outputs;
  outputs.push_back(host_escrow_message(host));
  // The chain head is unchanged here. The snapshots bring followers to the new version with the
  // same head, so the next event still links. Bot moves must come after them, since their updates
  // build on that version.
  for (Seat s = 0; s < 4; ++s) outputs.push_back(snapshot_for(host, s));
  auto bots = host_autoplay(host);
  std::move(bots.begin(), bots.end(), std::back_inserter(outputs));
  return outputs;
}

std::expected<HostOutputs, RejectReason> host_check_move(HostAuthority& host, std::uint32_t conn,
                                                         const MoveRequest& request) {
  if (!host.is_acting_host()) return std::unexpected(RejectReason::not_host());
  if (request.matchId != host.match_id) return std::unexpected(RejectReason::bad_request("maç kimliği uyuşmuyor"));
  if (!is_valid_client_move_id(request.clientMoveId)) {
    return std::unexpected(RejectReason::bad_request("geçersiz hamle kimliği"));
  }
  // Timeouts come only from the host's own timer, which calls host_apply directly.
  if (request.action.is<Action::Timeout>()) {
    return std::unexpected(RejectReason::bad_request("süre aşımı istemciden kabul edilmez"));
  }
  // Looked up before the epoch and version checks, because a resent move still carries its old
  // base. If a move based on version 10 was applied as 11, its repeat gets an Ack with 11 and is
  // not played twice.
  if (auto it = host.applied.find(AppliedKey{request.seat, request.clientMoveId}); it != host.applied.end()) {
    const AppliedMove& done = it->second;
    if (done.action.eq(request.action)) {
      HostOutputs outputs;
      outputs.push_back(HostOutput{HostOutput::Ack{request.seat, request.clientMoveId, done.version}});
      return outputs;
    }
    // An Ack here would confirm an action that was never applied under this id.
    return std::unexpected(RejectReason::bad_request("hamle kimliği yeniden kullanıldı"));
  }
  if (request.epoch != host.epoch) return std::unexpected(RejectReason::stale_epoch(host.epoch));
  // Must come before the controls lookup, which has four entries.
  if (request.seat > 3) return std::unexpected(RejectReason::bad_request("koltuk bu bağlantıya ait değil"));
  // A seat played by a bot has no human control, so its moves are refused here too.
  const auto* human = host.controls[request.seat].as_human();
  if (!human || human->conn != conn) {
    return std::unexpected(RejectReason::bad_request("koltuk bu bağlantıya ait değil"));
  }
  if (request.baseVersion != host.round.version) {
    return std::unexpected(RejectReason::version_mismatch(host.round.version));
  }
  auto event = host_apply(host, request.seat, request.action.clone(), request.clientMoveId);
  if (!event) return std::unexpected(std::move(event.error()));
  // Publish before the bots play: the views and the escrow are read from the host's current state,
  // and a later state would not match this event's digest.
  HostOutputs outputs = host_publish(host, *event);
  auto bots = host_autoplay(host);
  std::move(bots.begin(), bots.end(), std::back_inserter(outputs));
  return outputs;
}

// The rules work out a new round first, and the host is written only when they accept, so a
// refused move changes nothing.
std::expected<AuthorityEvent, RejectReason> host_apply(HostAuthority& host, Seat seat, Action action,
                                                       std::string_view client_move_id) {
  auto next = apply_action(host.round, seat, action.clone(), host.rules_settings);
  if (!next) return std::unexpected(RejectReason::rule_violation(next.error().text()));

  // The digest is of the state after the move. Followers compute the same digest from their own
  // seat view and compare it.
  const Hash32 digest = public_view_digest(public_view_of_state(*next));
  const EventFields fields{host.match_id, client_move_id, action, host.epoch, next->version, seat};
  AuthorityEvent event = event_build(host.chain_head, fields, digest);

  const std::string id(client_move_id);
  // The action is moved away only after event_build has read it.
  host.applied.insert_or_assign(AppliedKey{seat, id}, AppliedMove{id, std::move(action), next->version, seat});
  host.round = std::move(*next);
  host.version = host.round.version;
  // The event was linked to the old head; its own hash now becomes the head that the next event
  // must name.
  const auto head = hash_from_hex(event.hash);
  if (!head) core::fault("olay hash'i");
  host.chain_head = *head;
  return event;
}

HostOutputs host_publish(const HostAuthority& host, const AuthorityEvent& event) {
  HostOutputs outputs;
  // One escrow and four updates.
  outputs.reserve(5);
  outputs.push_back(host_escrow_message(host));
  for (Seat s = 0; s < 4; ++s) outputs.push_back(HostOutput{HostOutput::Update{s, event, host_seat_view(host, s)}});
  return outputs;
}

HostOutput host_escrow_message(const HostAuthority& host) {
  std::vector<const AppliedMove*> moves;
  moves.reserve(host.applied.size());
  for (const auto& [id, move] : host.applied) moves.push_back(&move);
  const auto less = [](const AppliedMove* a, const AppliedMove* b) { return applied_move_less(*a, *b); };
  if (moves.size() > kEscrowAppliedMoves) {
    // Keep the latest 128: partition them to the back, drop the rest.
    const auto cut = moves.end() - static_cast<std::ptrdiff_t>(kEscrowAppliedMoves);
    // With 130 moves the cut is at index 2: the two lowest in applied_move_less order end up
    // before it and are erased, without sorting the whole list.
    std::nth_element(moves.begin(), cut, moves.end(), less);
    moves.erase(moves.begin(), cut);
  }
  // The map's iteration order is unspecified, so sorting keeps the body the same for the same
  // state.
  std::sort(moves.begin(), moves.end(), less);

  const std::string chain_head = hex_lower(host.chain_head);
  const EscrowBody body{host.version, chain_head,    host.round,          host.match_parts,
                        moves,        host.controls, host.leave_penalized};
  return HostOutput{HostOutput::Escrow{escrow_body_write(host.escrow_key, host.match_id, host.epoch, body)}};
}

// The coefficients are derived from the key rather than drawn at random, so repeated calls give
// the same shares and shares from different calls still fit together. With two coefficients, three
// shares are needed to rebuild the key.
HostOutputs host_key_shares(const HostAuthority& host) {
  const Hash32 c1 = framed_sha256({ByteView(labels::share_coef1), ByteView(host.escrow_key)});
  const Hash32 c2 = framed_sha256({ByteView(labels::share_coef2), ByteView(host.escrow_key)});
  const auto shares = shamir_split(host.escrow_key, c1, c2);
  HostOutputs outputs;
  for (Seat s = 0; s < 4; ++s) outputs.push_back(HostOutput{HostOutput::KeyShare{s, shares[s]}});
  return outputs;
}

}  // namespace veltrom::okey
