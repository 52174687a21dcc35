/*
 * Runs okey matches for both roles: a host runtime puts moves and seat controls to its authority,
 * a client runtime feeds host messages to its follower, and both give back a list of outbound
 * messages. Work on a match has two phases. The step runs under the registry lock and takes a turn
 * from the match's send_order; once that lock is released, the messages are sealed and sent when
 * the turn comes up, and the page may then be told. Taking the turn inside the locked step keeps
 * the sending order equal to the step order. The registry lock and the transport's links lock are
 * not held together here.
 */
#include "okey_transport/game_runtime.hpp"

#include <chrono>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/logging.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "okey/seat_view.hpp"
#include "okey_transport/envelope.hpp"
#include "okey_transport/peer.hpp"
#include "platform/shell.hpp"

namespace veltrom::okey_transport {

namespace {

// Merges several lambdas into one visitor for std::visit. A lambda that names a concrete type wins
// over one taking auto, so a trailing auto lambda serves as the fallback for the remaining kinds.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // for compilers without aggregate deduction

using W = WireMessage;

// The match id a seat-control message names, or none for any other kind.
const std::string* seat_control_match(const WireMessage& message) {
  if (const auto* m = message.get_if<W::Ping>()) return &m->matchId;
  if (const auto* m = message.get_if<W::Leave>()) return &m->matchId;
  if (const auto* m = message.get_if<W::Rejoin>()) return &m->matchId;
  if (const auto* m = message.get_if<W::Confirm>()) return &m->matchId;
  return nullptr;
}

// Adds `from` behind what `to` already holds, keeping both orders. An empty `to` takes over the
// whole list instead of moving it item by item.
void append(OutboundList& to, OutboundList from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.reserve(to.size() + from.size());
  for (auto& item : from) to.push_back(std::move(item));
}

// A seat counts as a bot whenever its control is not human, whatever the other kind is.
std::array<bool, 4> bot_flags(const std::array<okey::Control, 4>& controls) {
  std::array<bool, 4> bots{};
  for (std::size_t s = 0; s < 4; ++s) bots[s] = !controls[s].is_human();
  return bots;
}

// Judges a remote seat's move. The seat the move names must be the seat whose channel delivered
// it, and the match must be this one, before the authority looks at it. Both refusals are
// addressed to `from`, the real sender, so a move naming seat 2 that came from seat 1 is answered
// to seat 1.
OutboundList host_message(MatchRuntime& runtime, std::uint8_t from, const okey::MoveRequest& move) {
  if (move.seat != from || move.matchId != runtime.match_id) {
    return {reject_message(from, move.matchId, move.clientMoveId, okey::RejectReason::bad_request("koltuk uyuşmuyor"))};
  }
  auto outputs = okey::host_check_move(*runtime.authority, runtime.conns[from], move);
  if (!outputs) return {reject_message(from, move.matchId, move.clientMoveId, std::move(outputs.error()))};
  return apply_host_outputs(runtime, std::move(*outputs));
}

// Applies one message to a client's state and produces no reply, which is why the results of the
// follower checks are dropped. Control, MatchInfo and Reject count only when they come from the
// host seat; while that seat is unknown, from_host is false and all three are ignored. Kinds
// without a lambda of their own, such as Ack, Penalty and Handover, change nothing here.
void client_message(MatchRuntime& runtime, std::uint8_t from, const WireMessage& message) {
  okey::FollowerState& follower = *runtime.follower;
  const bool from_host = follower.host_seat && *follower.host_seat == from;
  std::visit(Overload{
                 [&](const W::Update& m) { (void)okey::follower_check_update(follower, from, m.event, m.view); },
                 [&](const W::Snapshot& m) {
                   (void)okey::follower_check_snapshot(follower, from, m.epoch, m.chainHead, m.view);
                 },
                 [&](const W::Control& m) {
                   // The bound protects the four-element controls array: a seat of 4 or more from
                   // the wire would index past its end.
                   if (m.seat <= 3 && from_host) runtime.controls[m.seat] = m.control;
                 },
                 [&](const W::MatchInfo& m) {
                   // Standings from another epoch are dropped, so match_info changes only with
                   // data of the epoch the follower is in.
                   if (m.matchId == runtime.match_id && from_host && m.epoch == follower.epoch) {
                     runtime.match_info = m.info;
                   }
                 },
                 [&](const W::Reject& m) {
                   if (m.matchId == runtime.match_id && from_host) {
                     // Only one reject is held. A second one arriving before emit_runtime_events
                     // picks up the first replaces it.
                     runtime.pending_reject.emplace(m.clientMoveId, m.reason);
                   }
                 },
                 [](const auto&) {},
             },
             message.value);
}

}  // namespace

// Every seat starts as human(1), so the bot flags are all false until the host sends Control
// messages. The follower is made before match_id is moved into the runtime, as the string is no
// longer usable after that.
MatchRuntime MatchRuntime::client(std::string match_id, std::uint8_t seat) {
  MatchRuntime runtime;
  runtime.role = RuntimeRole::Client;
  runtime.follower = okey::FollowerState::make(match_id, seat);
  runtime.match_id = std::move(match_id);
  runtime.controls.fill(okey::Control::human(1));
  runtime.seat = seat;
  return runtime;
}

// The first emitter wins: a null one, or one offered when the slot is already filled, is refused
// with false and the slot stays as it was.
bool EmitterSlot::install(std::shared_ptr<platform::PageEmitter> emitter) {
  std::lock_guard lock(mutex_);
  if (emitter_ || !emitter) return false;
  emitter_ = std::move(emitter);
  return true;
}

// Hands out a shared copy, so the caller can go on using the emitter after the mutex is released.
std::shared_ptr<platform::PageEmitter> EmitterSlot::get() const {
  std::lock_guard lock(mutex_);
  return emitter_;
}

// Adds a match without touching one that is already registered under the same id; in that case the
// result is false and the given runtime is discarded. install_match is the variant that replaces.
// The key is copied first because the runtime holding the id is moved into the map.
rt::Task<bool> insert_if_absent(GameRegistry& registry, MatchRuntime runtime) {
  auto guard = co_await registry.lock.lock();
  if (registry.matches.contains(runtime.match_id)) co_return false;
  std::string key = runtime.match_id;
  registry.matches.emplace(std::move(key), std::move(runtime));
  co_return true;
}

std::uint64_t wall_clock_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number when made
  // unsigned; it becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// ---- steps ------------------------------------------------------------------------------------

OutboundList handle_peer_message(MatchRuntime& runtime, std::uint8_t from, const WireMessage& message) {
  // The role decides who may speak to whom: a client only absorbs messages and returns nothing to
  // send, while a host acts on moves and seat controls alone and ignores the rest. A runtime whose
  // follower or authority is not set ignores the message.
  if (runtime.role == RuntimeRole::Client) {
    if (runtime.follower) client_message(runtime, from, message);
    return {};
  }
  if (!runtime.authority) return {};
  if (const auto* move = message.get_if<W::Move>()) return host_message(runtime, from, *move);
  if (seat_control_match(message) != nullptr) return apply_seat_control(runtime, from, message);
  return {};
}

// Shared by remote seats, through handle_peer_message, and by the host's own seat, through
// control_game. A message of another kind, for another match or on a runtime that is not a host
// with an authority gives an empty list. A refusal by the authority also gives an empty list, so
// the seat gets no reject.
OutboundList apply_seat_control(MatchRuntime& runtime, std::uint8_t seat, const WireMessage& message) {
  const std::string* match = seat_control_match(message);
  if (match == nullptr || *match != runtime.match_id || runtime.role != RuntimeRole::Host || !runtime.authority) {
    return {};
  }
  okey::HostAuthority& host = *runtime.authority;
  const std::uint64_t now = wall_clock_ms();
  // Seats above 3 have no connection number; the referee refuses them by itself.
  const std::uint32_t conn = seat <= 3 ? runtime.conns[seat] : 0;

  // A ping only hands the authority the seat, its connection number and the current time; there is
  // nothing to send.
  if (message.is<W::Ping>()) {
    okey::host_seat_ping(host, seat, conn, now);
    return {};
  }
  if (message.is<W::Leave>()) {
    auto outputs = okey::host_seat_leave(host, seat, conn);
    if (!outputs) return {};
    return apply_host_outputs(runtime, std::move(*outputs));
  }
  if (message.is<W::Rejoin>()) {
    // Each rejoin offers the seat a fresh connection number that is never 0 or 1. With conn 0 or 1
    // the offer is 2, with 5 it is 6, and with 4294967295 the sum wraps to 0 and is raised to 2.
    std::uint32_t next = conn + 1;  // wraps at 2^32
    if (next < 2) next = 2;
    auto outputs = okey::host_seat_offer(host, seat, next);
    if (!outputs) return {};
    // Stored only after the offer succeeded, so a refused rejoin leaves the old number valid. The
    // Confirm that follows reads this new number.
    runtime.conns[seat] = next;
    return apply_host_outputs(runtime, std::move(*outputs));
  }
  // Ping, Leave and Rejoin have returned by now, and seat_control_match let only four kinds
  // through, so this is a Confirm.
  auto outputs = okey::host_seat_accept(host, seat, conn);
  if (!outputs) return {};
  return apply_host_outputs(runtime, std::move(*outputs));
}

Outbound reject_message(std::uint8_t seat, std::string match_id, std::string client_move_id,
                        okey::RejectReason reason) {
  return Outbound{W::Reject{std::move(match_id), std::move(client_move_id), std::move(reason)}, seat};
}

// Translates the authority's outputs into addressed messages, keeping their order. Snapshot,
// Update, Ack and Reject go to one seat, while Control, Penalty and Handover are copied to all
// four, so four snapshots and one control become eight messages. Ack and Reject get the match id
// from the runtime.
OutboundList apply_host_outputs(const MatchRuntime& runtime, okey::HostOutputs outputs) {
  OutboundList out;
  out.reserve(outputs.size());
  // The host's own seat is included; its copy is dropped at sending time because that seat has no
  // link.
  const auto to_all = [&out](const WireMessage& message) {
    for (std::uint8_t s = 0; s < 4; ++s) out.push_back(Outbound{message, s});
  };
  for (auto& output : outputs) {
    std::visit(
        Overload{
            // The key shares and the sealed escrow never leave the host.
            [](okey::HostOutput::KeyShare&) {},
            [](okey::HostOutput::Escrow&) {},
            [&](okey::HostOutput::Snapshot& o) {
              out.push_back(Outbound{W::Snapshot{o.epoch, std::move(o.chainHead), std::move(o.view)}, o.seat});
            },
            [&](okey::HostOutput::Update& o) {
              out.push_back(Outbound{W::Update{std::move(o.event), std::move(o.view)}, o.seat});
            },
            [&](okey::HostOutput::Control& o) {
              to_all(W::Control{o.seat, o.control});
            },
            [&](okey::HostOutput::Penalty& o) {
              to_all(W::Penalty{o.seat, o.points});
            },
            [&](okey::HostOutput::Ack& o) {
              out.push_back(Outbound{W::Ack{runtime.match_id, std::move(o.clientMoveId), o.version}, o.seat});
            },
            [&](okey::HostOutput::Reject& o) {
              out.push_back(reject_message(o.seat, runtime.match_id, std::move(o.clientMoveId), std::move(o.reason)));
            },
            [&](okey::HostOutput::Handover& o) { to_all(W::Handover{o.epoch}); },
        },
        output.value);
  }
  return out;
}

// Gives the current epoch and match parts to the three seats other than the local one; for a host
// at seat 0 these are seats 1, 2 and 3. On a client the list is empty.
OutboundList match_info_messages(const MatchRuntime& runtime) {
  OutboundList out;
  if (runtime.role != RuntimeRole::Host || !runtime.authority) return out;
  const okey::HostAuthority& host = *runtime.authority;
  for (std::uint8_t s = 0; s < 4; ++s) {
    if (s == runtime.seat) continue;
    out.push_back(Outbound{W::MatchInfo{runtime.match_id, host.epoch, host.match_parts}, s});
  }
  return out;
}

// Builds the host runtime and the first messages without registering or sending anything; the
// caller has to do that, for example through install_match. The host sits at seat 0, the same seat
// a client addresses while it knows no host seat.
std::expected<StartedGame, std::string> start_game(const std::string& match_id, const okey::GameSettings& settings,
                                                   const okey::Hash32& deal_seed, const okey::Hash32& host_seed,
                                                   std::uint64_t now_ms) {
  auto start = okey::host_new(match_id, settings, deal_seed, host_seed, now_ms);
  if (!start) return std::unexpected(std::move(start.error()));
  StartedGame game;
  MatchRuntime& runtime = game.runtime;
  runtime.role = RuntimeRole::Host;
  runtime.authority.emplace(std::move(start->host));
  runtime.match_id = match_id;
  runtime.controls.fill(okey::Control::human(1));
  runtime.seat = 0;
  game.outbound = apply_host_outputs(runtime, std::move(start->outputs));
  // The match info goes behind the opening outputs, since a client accepts it only when its epoch
  // equals the follower's own.
  append(game.outbound, match_info_messages(runtime));
  return game;
}

// Moves a hosted match on to its next hand. As in start_game, the authority's outputs come first
// and the match info last. When the authority refuses, its error is wrapped and no messages are
// produced.
std::expected<OutboundList, okey::OkeyCommandError> next_hand(MatchRuntime& runtime) {
  if (runtime.role != RuntimeRole::Host || !runtime.authority) {
    return std::unexpected(okey::OkeyCommandError::not_host());
  }
  auto outputs = okey::host_next_hand(*runtime.authority);
  if (!outputs) return std::unexpected(okey::OkeyCommandError::next_hand(std::move(outputs.error())));
  OutboundList out = apply_host_outputs(runtime, std::move(*outputs));
  append(out, match_info_messages(runtime));
  return out;
}

// Takes the local player out of the match or back in. A client sends the request to the host; a
// host applies it to itself through apply_seat_control, as if it had come from a remote seat.
OutboundList control_game(MatchRuntime& runtime, bool returning) {
  std::vector<WireMessage> messages;
  if (returning) {
    // Rejoin has to come before Confirm. On a host with conns at 1, the Rejoin offers and stores
    // 2, and the Confirm then accepts with 2; the other way round it would accept with the old
    // number.
    messages.emplace_back(W::Rejoin{runtime.match_id});
    messages.emplace_back(W::Confirm{runtime.match_id});
  } else {
    messages.emplace_back(W::Leave{runtime.match_id});
  }
  OutboundList out;
  if (runtime.role == RuntimeRole::Client) {
    const std::uint8_t host = runtime.follower && runtime.follower->host_seat ? *runtime.follower->host_seat : 0;
    for (auto& message : messages) out.push_back(Outbound{std::move(message), host});
    return out;
  }
  for (const auto& message : messages) append(out, apply_seat_control(runtime, runtime.seat, message));
  return out;
}

// The periodic step of one match. A client sends a single Ping to the host seat, or to seat 0
// while no host seat is known; a host lets the authority act on the given time and sends whatever
// comes of it.
OutboundList tick_match(MatchRuntime& runtime, std::uint64_t now_ms) {
  if (runtime.role == RuntimeRole::Client) {
    const std::uint8_t host = runtime.follower && runtime.follower->host_seat ? *runtime.follower->host_seat : 0;
    return {Outbound{W::Ping{runtime.match_id}, host}};
  }
  if (!runtime.authority) return {};
  return apply_host_outputs(runtime, okey::host_tick(*runtime.authority, now_ms));
}

// Plays a move of the local seat. A client only forwards it, so success there means the message
// was made, and a refusal arrives later as a Reject message; a host learns the verdict at once and
// returns the refusal as the error. The follower of a client, or the authority of a host, must be
// set before the call.
std::expected<OutboundList, okey::RejectReason> play_move(MatchRuntime& runtime, std::string client_move_id,
                                                          okey::Action action) {
  W::Move move;
  move.matchId = runtime.match_id;
  move.seat = runtime.seat;
  move.clientMoveId = std::move(client_move_id);
  move.action = std::move(action);
  if (runtime.role == RuntimeRole::Client) {
    const okey::FollowerState& follower = *runtime.follower;
    // The move carries the epoch and version the player's view is based on, which lets the host
    // compare them with its own state.
    move.epoch = follower.epoch;
    move.baseVersion = follower.version;
    const std::uint8_t host = follower.host_seat ? *follower.host_seat : 0;
    return OutboundList{Outbound{std::move(move), host}};
  }
  okey::HostAuthority& host = *runtime.authority;
  move.epoch = host.epoch;
  move.baseVersion = host.version;
  auto outputs = okey::host_check_move(host, runtime.conns[runtime.seat], move);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  return apply_host_outputs(runtime, std::move(*outputs));
}

// ---- views and events -------------------------------------------------------------------------

std::optional<GameView> game_view_of(const MatchRuntime& runtime, const std::string& match_id) {
  // A host computes the view from the current round at each call, while a client copies the last
  // one its follower stored. The result is empty when the role's state is missing, when the seat
  // view cannot be made, or when a client has no view yet. Until a client has match info, the
  // standings keep their default value.
  GameView view;
  if (runtime.role == RuntimeRole::Host) {
    if (!runtime.authority) return std::nullopt;
    const okey::HostAuthority& host = *runtime.authority;
    auto seat_view = okey::seat_view(host.round, runtime.seat);
    if (!seat_view) return std::nullopt;
    view.matchId = match_id;
    view.epoch = host.epoch;
    view.version = host.version;
    view.view = std::move(*seat_view);
    view.match = okey::leaderboard_standings(host.match_parts);
    view.bots = bot_flags(host.controls);
    return view;
  }
  if (!runtime.follower || !runtime.follower->view) return std::nullopt;
  const okey::FollowerState& follower = *runtime.follower;
  view.matchId = match_id;
  view.epoch = follower.epoch;
  view.version = follower.version;
  view.view = *follower.view;
  if (runtime.match_info) view.match = okey::leaderboard_standings(*runtime.match_info);
  view.bots = bot_flags(runtime.controls);
  return view;
}

// Streams the view directly as JSON text with matchId first, whereas game_view_value builds a
// value tree and adds its members in another order.
void write_game_view(const GameView& view, std::string& out) {
  json::Writer(out)
      .begin_object()
      .member("matchId", view.matchId)
      .member("epoch", view.epoch)
      .member("version", view.version)
      .member("view", view.view)
      .member("match", view.match)
      .member("bots", view.bots)
      .end_object();
}

// Builds the payload of the okey-seat-view event. The match summary is handed the object itself,
// so it adds its own part in between the epoch and the match id.
json::Value game_view_value(const GameView& view) {
  json::Value bots = json::Value::array();
  for (bool bot : view.bots) bots.push_back(bot);
  json::Value object = json::Value::object();
  object.add("bots", std::move(bots));
  object.add("epoch", view.epoch);
  okey::MatchSummary::to_value(object, view.match);
  object.add("matchId", view.matchId);
  object.add("version", view.version);
  object.add("view", view.view.to_value());
  return object;
}

// Builds the payload of the okey-move-rejected event. The outer reason is an object with its own
// reason code plus the data of that kind: a stale epoch with current epoch 3 gives currentEpoch 3
// and reason stale_epoch, while NotHost gives the code alone.
json::Value move_rejected_value(const std::string& match_id, const std::string& client_move_id,
                                const okey::RejectReason& reason) {
  json::Value why = json::Value::object();
  std::visit(Overload{
                 [&](const okey::RejectReason::StaleEpoch& r) {
                   why.add("currentEpoch", r.currentEpoch);
                   why.add("reason", "stale_epoch");
                 },
                 [&](const okey::RejectReason::VersionMismatch& r) {
                   why.add("expected", r.expected);
                   why.add("reason", "version_mismatch");
                 },
                 [&](const okey::RejectReason::NotHost&) { why.add("reason", "not_host"); },
                 [&](const okey::RejectReason::RuleViolation& r) {
                   why.add("detail", r.detail);
                   why.add("reason", "rule_violation");
                 },
                 [&](const okey::RejectReason::BadRequest& r) {
                   why.add("detail", r.detail);
                   why.add("reason", "bad_request");
                 },
             },
             reason.value);
  json::Value object = json::Value::object();
  object.add("clientMoveId", client_move_id);
  object.add("matchId", match_id);
  object.add("reason", std::move(why));
  return object;
}

// Copies the view out under the registry lock, so the caller can use it after the lock is gone. An
// unknown match and a match without a view both give an empty result.
rt::Task<std::optional<GameView>> read_game_view(GameRegistry& registry, std::string match_id) {
  auto guard = co_await registry.lock.lock();
  const auto it = registry.matches.find(match_id);
  if (it == registry.matches.end()) co_return std::nullopt;
  co_return game_view_of(it->second, it->first);
}

// Tells the page about a pending reject, if there is one, and then about the current view. Without
// an emitter it returns before taking the reject, which therefore stays in the runtime for a later
// call.
rt::Task<void> emit_runtime_events(GameRegistry& registry, std::string match_id) {
  const std::shared_ptr<platform::PageEmitter> emitter = registry.emitter.get();
  if (!emitter) co_return;

  // Any piece of work of the match may take the reject that another one set, and the page is told
  // after the lock is let go: the turn keeps the rejects in the order they were set.
  std::optional<std::pair<std::string, okey::RejectReason>> rejected;
  rt::Turn turn;
  {
    auto guard = co_await registry.lock.lock();
    if (auto it = registry.matches.find(match_id); it != registry.matches.end()) {
      // Reading and clearing happen in one locked step, so two pieces of work running side by side
      // cannot both report the same reject.
      rejected = std::exchange(it->second.pending_reject, std::nullopt);
      if (rejected) turn = registry.reject_order.take();
    }
  }
  if (rejected) {
    co_await turn.wait();
    emitter->emit("okey-move-rejected",
                  json::to_compact(move_rejected_value(match_id, rejected->first, rejected->second)));
    turn.pass();
  }

  // The lock was released in between, so this view can already contain steps newer than the one
  // that led here.
  auto read = read_game_view(registry, match_id);
  auto view = co_await read;
  if (!view) co_return;
  emitter->emit("okey-seat-view", json::to_compact(game_view_value(*view)));
}

// ---- frames -----------------------------------------------------------------------------------

rt::Task<std::expected<void, TransportError>> send_message(Transport& transport, std::string match_id,
                                                           std::uint8_t seat, WireMessage message) {
  using Result = std::expected<void, TransportError>;
  // Held until the frame is written, because sealing changes the link's counter. That one counter
  // serves all peers of the link, so a single peer can see gaps: 5 to seat 1, 6 to seat 2, then 7
  // to seat 1.
  auto guard = co_await transport.links_lock.lock();
  const auto link = transport.links.find(match_id);
  if (link == transport.links.end()) co_return std::unexpected(TransportError{TransportErrorCode::not_open, {}});
  const auto found = link->second.peers.find(seat);
  if (found == link->second.peers.end()) {
    co_return std::unexpected(TransportError{TransportErrorCode::not_open, {}});
  }
  // The shared copy keeps the peer alive while this coroutine waits for the channel's lock.
  const std::shared_ptr<PeerLink> peer = found->second;
  auto frame = seal_frame(link->second.frames, message);
  if (!frame) {
    co_return std::unexpected(TransportError{TransportErrorCode::frame, envelope_error_text(frame.error())});
  }
  // Reported with the frame code, so flush_outbound logs it rather than dropping it quietly as it
  // does for a missing link.
  if (!json::is_valid_utf8(*frame)) co_return std::unexpected(TransportError{TransportErrorCode::frame, "utf8"});

  // Still under the link lock: the frame reaches the channel before any later number is given
  // out, so a receiver never sees this link's numbers out of order.
  std::shared_ptr<platform::DataChannel> channel;
  {
    auto slot = co_await peer->channel->lock.lock();
    channel = peer->channel->sending();
  }
  // A linked peer with no sending channel counts as success: the frame is dropped, and the number
  // it was sealed with stays used.
  if (!channel) co_return Result{};
  write_frame(*peer, *channel, *frame);
  co_return Result{};
}

rt::Task<void> flush_outbound(OutboundList outbound, GameRegistry& registry, Transport& transport, std::string match_id,
                              rt::Turn turn) {
  (void)registry;
  // Waits until the earlier work of this match has sent its messages. The registry lock must not
  // be held here, or other matches would stall during the wait.
  co_await turn.wait();
  for (auto& item : outbound) {
    const std::uint8_t seat = item.to_seat;
    auto send = send_message(transport, match_id, seat, std::move(item.message));
    auto sent = co_await send;
    // A seat without a link (the local seat, a bot's seat, a seat not linked yet) drops the
    // message without a word; a frame that cannot be sealed is a fault.
    if (sent || sent.error().code != TransportErrorCode::frame) continue;
    VLOG_WARN(kTransportLogTarget, "message not sent", core::field("seat", static_cast<std::int64_t>(seat)),
              core::field("error", transport_error_code(sent.error().code)),
              core::field("detail", sent.error().detail));
  }
  // Reached for an empty list and after failed sends too; without it the next piece of work in
  // this order would wait forever.
  turn.pass();
}

// Opens a frame under the links lock, because accepting it updates the sender's record. The seat
// passed on is the one whose channel delivered the frame, not the one written in it. The text is a
// view into frame.bytes, so the frame must stay alive until the task ends.
rt::Task<std::expected<WireMessage, TransportError>> open_incoming_frame(Transport& transport,
                                                                         const IncomingFrame& frame) {
  auto guard = co_await transport.links_lock.lock();
  const auto link = transport.links.find(frame.match_id);
  if (link == transport.links.end()) co_return std::unexpected(TransportError{TransportErrorCode::not_open, {}});
  const std::string_view text(reinterpret_cast<const char*>(frame.bytes.data()), frame.bytes.size());
  auto message = open_frame(link->second.frames, frame.seat, text);
  // The link state is no longer needed, so the lock is released before the error text is built.
  guard.unlock();
  if (!message) {
    co_return std::unexpected(TransportError{TransportErrorCode::frame, envelope_error_text(message.error())});
  }
  co_return std::move(*message);
}

// The second phase of a piece of work: send the messages, then tell the page if `emit` is set. It
// must run even when there is nothing to send, since the flush is what passes the turn on.
rt::Task<void> finish_work(GameRegistry& registry, Transport& transport, MatchWork work, bool emit) {
  auto flush = flush_outbound(std::move(work.outbound), registry, transport, work.match_id, std::move(work.turn));
  co_await flush;
  if (!emit) co_return;
  auto events = emit_runtime_events(registry, work.match_id);
  co_await events;
}

// Runs one step on a registered match and then finishes its work. The step is called under the
// registry lock, so it should be short and must not take that lock itself. A missing match or a
// failed step returns its error with nothing sent and the page not told.
rt::Task<std::expected<void, okey::OkeyCommandError>> with_match(GameRegistry& registry, Transport& transport,
                                                                 std::string match_id, MatchStep step) {
  MatchWork work;
  {
    auto guard = co_await registry.lock.lock();
    const auto it = registry.matches.find(match_id);
    if (it == registry.matches.end()) co_return std::unexpected(okey::OkeyCommandError::no_match());
    auto stepped = step(it->second);
    if (!stepped) co_return std::unexpected(std::move(stepped.error()));
    work.outbound = std::move(*stepped);
    // Taken only after the step succeeded, so a failed step leaves no turn that others would have
    // to wait for.
    work.turn = it->second.send_order->take();
  }
  work.match_id = std::move(match_id);
  auto finish = finish_work(registry, transport, std::move(work));
  co_await finish;
  co_return std::expected<void, okey::OkeyCommandError>{};
}

// Registers a runtime, replacing one with the same id, and sends its opening messages.
rt::Task<void> install_match(GameRegistry& registry, Transport& transport, MatchRuntime runtime,
                             OutboundList outbound) {
  MatchWork work{runtime.match_id, std::move(outbound), {}};
  {
    auto guard = co_await registry.lock.lock();
    if (const auto it = registry.matches.find(runtime.match_id); it != registry.matches.end()) {
      // Carrying over the old runtime's send order makes the new messages queue behind those the
      // replaced match has not sent yet. With a fresh order, the two could overlap.
      runtime.send_order = it->second.send_order;
    }
    work.turn = runtime.send_order->take();
    std::string key = runtime.match_id;
    registry.matches.insert_or_assign(std::move(key), std::move(runtime));
  }
  auto finish = finish_work(registry, transport, std::move(work));
  co_await finish;
}

// Takes a received frame from bytes to a finished step. False means the frame could not be opened
// or the match is not registered; a message that opened but that the step ignored still gives
// true. The lambda refers to locals of this coroutine, which stay alive because the work is
// awaited here.
rt::Task<bool> handle_incoming_frame(GameRegistry& registry, Transport& transport, const IncomingFrame& frame) {
  auto open = open_incoming_frame(transport, frame);
  auto message = co_await open;
  if (!message) co_return false;
  auto work = with_match(registry, transport, frame.match_id, [&](MatchRuntime& runtime) -> StepResult {
    return handle_peer_message(runtime, frame.seat, *message);
  });
  auto done = co_await work;
  co_return done.has_value();
}

// Steps all matches under one lock with the same time, then sends match by match once it is
// released, so no sending happens while the registry is locked.
rt::Task<void> tick_all_matches(GameRegistry& registry, Transport& transport, std::uint64_t now_ms) {
  std::vector<MatchWork> ticks;
  {
    auto guard = co_await registry.lock.lock();
    ticks.reserve(registry.matches.size());
    for (auto& [id, runtime] : registry.matches) {
      ticks.push_back(MatchWork{id, tick_match(runtime, now_ms), runtime.send_order->take()});
    }
  }
  for (auto& work : ticks) {
    // The page is told only when a tick produced something other than a Ping. A client's regular
    // tick and a host tick without outputs therefore cause no event. This is worked out first
    // because the work is moved away on the next step.
    bool beyond_pings = false;
    for (const auto& item : work.outbound) beyond_pings = beyond_pings || !item.message.is<W::Ping>();
    auto finish = finish_work(registry, transport, std::move(work), beyond_pings);
    co_await finish;
  }
}

// Lets the authority of each hosted match make the bot moves that are due; client matches are
// skipped.
rt::Task<void> tick_bots(GameRegistry& registry, Transport& transport, std::uint64_t now_ms) {
  std::vector<MatchWork> moves;
  {
    auto guard = co_await registry.lock.lock();
    for (auto& [id, runtime] : registry.matches) {
      if (runtime.role != RuntimeRole::Host || !runtime.authority) continue;
      OutboundList outbound = apply_host_outputs(runtime, okey::host_bot_pacing(*runtime.authority, now_ms));
      // A match with no bot output takes no turn and is not finished, so the page gets no event
      // for it.
      if (!outbound.empty()) moves.push_back(MatchWork{id, std::move(outbound), runtime.send_order->take()});
    }
  }
  for (auto& work : moves) {
    auto finish = finish_work(registry, transport, std::move(work));
    co_await finish;
  }
}

}  // namespace veltrom::okey_transport
