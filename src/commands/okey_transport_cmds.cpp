#include "commands/okey_transport_cmds.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "dispatch/command_table.hpp"
#include "dispatch/state.hpp"
#include "okey_transport/args.hpp"
#include "okey_transport/game_runtime.hpp"
#include "okey_transport/nonce_guard.hpp"
#include "okey_transport/peer.hpp"
#include "okey_transport/roster.hpp"
#include "okey_transport/signal_checks.hpp"
#include "okey_transport/transport.hpp"
#include "session/session_manager.hpp"

namespace veltrom::commands {
namespace {

using core::CommandError;
using namespace okey_transport;

constexpr const char* kNoSession = "oturum gerekli";

std::unexpected<CommandError> refuse(std::string text) {
  return std::unexpected(CommandError::invalid_input(std::move(text)));
}

std::unexpected<CommandError> refuse(TransportErrorCode code) {
  return refuse(okey_transport_error_text(TransportError{code, {}}));
}

// The signed-in user's id, read under the session lock and nothing else of the session.
std::optional<std::int64_t> signed_in_user(session::SessionManager& sessions) {
  return sessions.locked([](const session::SessionRecord& record) -> std::optional<std::int64_t> {
    if (!record.user) return std::nullopt;
    return record.user->id;
  });
}

// Whole seconds since 1970; 0 for a clock set before.
std::uint64_t wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::optional<VerifyingKey> verifying_key(const dispatch::ManagedState& state) {
  if (state.roster_key) return parse_verifying_key(*state.roster_key);
  return roster_verifying_key();
}

void pause(Transport& transport, std::string_view match_id, OpenStep step) {
  if (transport.open_pause) transport.open_pause(match_id, step);
}

}  // namespace

rt::Task<dispatch::CommandResult> okey_transport_open(dispatch::Invocation& call) {
  const OpenArgs args = call.args.read("args", read_open_args);
  dispatch::ManagedState& state = call.state;

  const auto user = signed_in_user(*state.sessions);
  if (!user) co_return refuse(kNoSession);

  const auto key = verifying_key(state);
  const std::uint64_t now = wall_seconds();
  auto grant = verify_grant(args.grant, args.matchId, *user, key, *state.guard, now);
  if (!grant) co_return refuse(roster_error_text(grant.error()));
  // From here on the grant's nonce stays spent, whatever happens.

  const std::string match_id = grant->match_id;
  const std::uint8_t seat = grant->seat;
  std::array<bool, 4> vacant = grant->vacant_seats;
  vacant[seat] = false;

  // The open holds its match's place in the order of the opens, closes and starts the page sent
  // (kMatchOrder): those sent before it have answered, and those sent after it wait for its
  // answer, so a close sent after it closes what it makes.
  Transport& transport = *state.transport;
  GameRegistry& games = *state.games;
  pause(transport, match_id, OpenStep::grant_verified);

  // A match that runs already is refused before any link of this open is made.
  {
    auto guard = co_await games.lock.lock();
    if (games.matches.contains(match_id)) co_return refuse(TransportErrorCode::already_open);
  }

  auto open = open_match(transport, *grant, args.iceServers, args.relayOnly);
  auto opened = co_await open;
  if (!opened) co_return refuse(okey_transport_error_text(opened.error()));
  pause(transport, match_id, OpenStep::links_stored);

  MatchRuntime runtime = MatchRuntime::client(match_id, seat);
  runtime.vacant = vacant;
  auto insert = insert_if_absent(games, std::move(runtime));
  const bool inserted = co_await insert;
  if (!inserted) {
    // Registered meanwhile by something that takes no place in the match's order: the refused
    // open takes its own link back out and closes it, so that nothing is told for it.
    auto remove = remove_match_link(transport, match_id);
    std::optional<MatchLink> link = co_await remove;
    if (link) {
      for (auto& [peer_seat, peer] : link->peers) {
        auto close = close_peer(peer);
        co_await close;
      }
    }
    co_return refuse(TransportErrorCode::already_open);
  }
  pause(transport, match_id, OpenStep::runtime_inserted);
  co_return json::Value(nullptr);
}

rt::Task<dispatch::CommandResult> okey_transport_signal(dispatch::Invocation& call) {
  const SignalIn signal = call.args.read("signal", read_signal_in);
  dispatch::ManagedState& state = call.state;

  if (!signed_in_user(*state.sessions)) co_return refuse(kNoSession);

  Transport& transport = *state.transport;
  std::shared_ptr<PeerLink> peer;
  {
    auto guard = co_await transport.links_lock.lock();
    const auto link = transport.links.find(signal.matchId);
    if (link == transport.links.end()) co_return refuse(TransportErrorCode::not_open);
    if (signal.fromSeat > 3 || signal.fromSeat == link->second.seat) {
      co_return refuse(TransportErrorCode::seat_or_payload);
    }
    // Only the member the kind uses is looked at.
    const bool payload_ok = signal.kind == SignalKind::ice
                                ? signal.candidate && check_candidate(signal.candidate->candidate)
                                : signal.sdp && check_sdp(*signal.sdp);
    if (!payload_ok) co_return refuse(TransportErrorCode::seat_or_payload);
    const auto found = link->second.peers.find(signal.fromSeat);
    if (found == link->second.peers.end()) co_return refuse(TransportErrorCode::not_open);
    peer = found->second;
  }

  PeerResult result;
  switch (signal.kind) {
    case SignalKind::offer: {
      auto step = answer_remote_offer(peer, *signal.sdp);
      result = co_await step;
      break;
    }
    case SignalKind::answer: {
      auto step = accept_remote_answer(peer, *signal.sdp);
      result = co_await step;
      break;
    }
    case SignalKind::ice: {
      platform::IceCandidate candidate{signal.candidate->candidate, signal.candidate->sdpMid,
                                       signal.candidate->sdpMLineIndex, std::nullopt};
      auto step = add_remote_candidate(peer, std::move(candidate));
      result = co_await step;
      break;
    }
  }
  if (!result) co_return refuse(okey_transport_error_text(result.error()));
  co_return json::Value(nullptr);
}

void register_okey_transport_commands(dispatch::CommandTable& table) {
  table.add_async("okey_transport_open", "args", okey_transport_open,
                  dispatch::CallOrder{std::string(kMatchOrder), "args.matchId"});
  table.add_async("okey_transport_signal", "signal", okey_transport_signal);
}

}  // namespace veltrom::commands
