/*
 * Drives what happens without a client request: lost seats, turn limits and bot moves. host_tick
 * runs presence and control first, then the turn timer. Bots play either at once through
 * host_autoplay or, when bot_delay_ms is set, one move at a time through host_bot_pacing, which
 * the caller must run separately. Both go through bot_move, so bot moves follow the same rules and
 * chain as those of players.
 */
#include "okey/authority/host.hpp"

#include <iterator>
#include <limits>

#include "okey/bot.hpp"
#include "okey/labels.hpp"
#include "okey/rng.hpp"

namespace veltrom::okey {

namespace {

void append(HostOutputs& into, HostOutputs&& more) { std::move(more.begin(), more.end(), std::back_inserter(into)); }

// Seat 2 at version 17 gives "bot-2-17". The version keeps a seat's ids apart from move to move.
std::string numbered_id(std::string_view prefix, Seat seat, std::uint64_t version) {
  std::string id(prefix);
  id += std::to_string(seat);
  id += '-';
  id += std::to_string(version);
  return id;
}

// The move a bot makes for `seat` in the current phase: a stock draw, or the bot's discard choice.
std::optional<Action> bot_action(const HostAuthority& host, Seat seat) {
  if (host.round.phase == TurnPhase::draw) return Action{Action::Draw{DrawSource::stock}};
  // The random stream is fixed by the secret, the version and the seat, so the same state gives
  // the same bot choice. The version fills eight bytes, lowest first, and the seat the ninth.
  std::array<std::uint8_t, 9> position{};
  for (int i = 0; i < 8; ++i) position[i] = static_cast<std::uint8_t>(host.round.version >> (8 * i));
  position[8] = seat;
  OkeyRng rng(framed_sha256({ByteView(labels::bot_seed), ByteView(host.bot_secret), ByteView(position)}));
  return bot_play(host.round, seat, host.rules_settings, rng);
}

// One bot move for the seat to move; nothing when the bot finds none or the rules refuse it.
std::optional<HostOutputs> bot_move(HostAuthority& host) {
  const Seat seat = host.round.turn;
  auto action = bot_action(host, seat);
  if (!action) return std::nullopt;
  const std::string id = numbered_id("bot-", seat, host.round.version);
  auto event = host_apply(host, seat, std::move(*action), id);
  if (!event) return std::nullopt;
  return host_publish(host, *event);
}

// After a bot move of `seat` that passed the turn: a pending hand-back gives the seat to its player.
void hand_back(HostAuthority& host, Seat seat, HostOutputs& outputs) {
  const auto* bot = host.controls[seat].as_bot();
  if (!bot || !bot->handback) return;
  // Copied out first, because bot points into the control that the next line overwrites.
  const std::uint32_t conn = *bot->handback;
  host.controls[seat] = Control::human(conn);
  // Without the new connection the player's pings would be ignored, and an old last_seen could
  // mark the seat lost at the next check.
  host.presence.seats[seat] = {host.now_ms, conn, PresenceTracker::kFresh};
  outputs.push_back(HostOutput{HostOutput::Control{seat, host.controls[seat]}});
}

bool bot_to_move(const HostAuthority& host) {
  // The turn is checked against 4 before it indexes the controls.
  return host.round.phase != TurnPhase::finished && host.is_acting_host() && host.round.turn < 4 &&
         !host.controls[host.round.turn].is_human();
}

}  // namespace

HostOutputs host_tick(HostAuthority& host, std::uint64_t now_ms) {
  // Control goes first, so a seat found lost on this tick is already a bot's when the timer looks
  // at it and is not timed out.
  HostOutputs outputs = host_control_tick(host, now_ms);
  append(outputs, host_turn_timer(host, now_ms));
  return outputs;
}

HostOutputs host_control_tick(HostAuthority& host, std::uint64_t now_ms) {
  host.now_ms = now_ms;
  HostOutputs outputs;
  for (const auto& [lost, seat] : presence_check(host.presence, now_ms)) {
    // Warnings produce no record. A lost seat passes to a bot without the penalty that leaving
    // brings.
    if (!lost || !host.controls[seat].is_human()) continue;
    host.controls[seat] = Control::bot();
    outputs.push_back(HostOutput{HostOutput::Control{seat, host.controls[seat]}});
  }
  append(outputs, host_autoplay(host));
  return outputs;
}

HostOutputs host_turn_timer(HostAuthority& host, std::uint64_t now_ms) {
  host.now_ms = now_ms;
  const auto limit_secs = host.rules_settings.settings.turnTimeoutSecs;
  if (!limit_secs) return {};
  if (!host.is_acting_host() || host.round.phase == TurnPhase::finished) {
    host.turn_timer.reset();
    return {};
  }
  const Seat seat = host.round.turn;
  const std::uint32_t hand = host.match_parts.hands_played;
  // The first call for a turn only arms the timer. The version is not compared, so draw and
  // discard share one limit. With a limit of 30 seconds and arming at 1000 ms, the first call at
  // or after 31000 ms acts.
  if (!host.turn_timer || host.turn_timer->hands_played != hand || host.turn_timer->seat != seat) {
    host.turn_timer = TurnTimer{hand, seat, now_ms};
    return {};
  }
  if (seat > 3 || !host.controls[seat].is_human()) return {};
  const std::uint64_t elapsed = now_ms > host.turn_timer->armed_at ? now_ms - host.turn_timer->armed_at : 0;
  if (elapsed < std::uint64_t{*limit_secs} * 1000) return {};

  // Capped at the 32-bit maximum, since a plain cast would wrap a very long wait to a small
  // number.
  const auto elapsed_ms =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed, std::numeric_limits<std::uint32_t>::max()));
  const std::string id = numbered_id("timeout-", seat, host.round.version);
  auto event = host_apply(host, seat, Action{Action::Timeout{elapsed_ms}}, id);
  // The timer stays armed after a refusal, so the next call tries again.
  if (!event) return {};
  // If the same seat is still to move, the next call arms a full new limit for it.
  host.turn_timer.reset();
  HostOutputs outputs = host_publish(host, *event);
  append(outputs, host_autoplay(host));
  return outputs;
}

// Each repetition plays up to one whole turn, a draw and then a discard. The loop ends at a human
// seat, a finished hand, a move that fails or after 64 repetitions.
HostOutputs host_autoplay(HostAuthority& host) {
  HostOutputs outputs;
  if (host.bot_delay_ms) return outputs;
  for (int rep = 0; rep < kAutoplayRepetitions; ++rep) {
    if (!bot_to_move(host)) break;
    const Seat s = host.round.turn;
    if (host.round.phase == TurnPhase::draw) {
      auto drawn = bot_move(host);
      if (!drawn) break;
      append(outputs, std::move(*drawn));
      // The draw was accepted but the seat must draw again; stopping avoids repeating it.
      if (host.round.turn == s && host.round.phase == TurnPhase::draw) break;
    }
    // Checked afresh, since the draw may have changed the phase; a turn that begins with a discard
    // also enters here.
    if (host.round.turn == s && host.round.phase == TurnPhase::discard) {
      auto played = bot_move(host);
      if (!played) break;
      append(outputs, std::move(*played));
    }
    if (host.round.turn != s) hand_back(host, s, outputs);
  }
  return outputs;
}

// With a delay of 650, a first call at 1000 ms sets the due time to 1650, and a call at 1650 plays
// one move and sets 2300. Draw and discard are thus separate moves, each with its own wait.
HostOutputs host_bot_pacing(HostAuthority& host, std::uint64_t now_ms) {
  if (!host.bot_delay_ms) return {};
  if (!bot_to_move(host)) {
    // Cleared so that the next bot turn waits a full delay instead of using an old due time.
    host.bot_due_ms.reset();
    return {};
  }
  const std::uint64_t target = now_ms + *host.bot_delay_ms;
  if (!host.bot_due_ms) host.bot_due_ms = target;
  if (now_ms < *host.bot_due_ms) return {};
  host.now_ms = now_ms;
  // Set before the move, so a bot whose move fails also waits before the next attempt.
  host.bot_due_ms = target;
  const Seat s = host.round.turn;
  auto played = bot_move(host);
  if (!played) return {};
  HostOutputs outputs = std::move(*played);
  if (host.round.turn != s) hand_back(host, s, outputs);
  return outputs;
}

}  // namespace veltrom::okey
