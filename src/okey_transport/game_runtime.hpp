#pragma once

// The networked okey matches this client takes part in, one runtime per match id. A client
// runtime is registered when the match's peer links are opened; the host's runtime replaces it
// when the local player starts the match.
//
// Every piece of match work (a command, a received frame, a tick) has the same shape, and
// `with_match` is its one owner: a step on one runtime, run under the registry lock, returns the
// messages it wants sent as an ordered outbound list and takes the match's next send turn; after
// the lock is released the list is sealed and sent in its turn (`flush_outbound`), so lists
// reach the wire in the order their steps ran, and then the page is told what changed
// (`emit_runtime_events`).
//
//   auto work = with_match(registry, transport, id, [&](MatchRuntime& runtime) -> StepResult {
//     return control_game(runtime, returning);
//   });
//   auto done = co_await work;   // NoMatch, or the step's refusal, with nothing sent

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "okey/authority/follower.hpp"
#include "okey/authority/host.hpp"
#include "okey/command_errors.hpp"
#include "okey/game_match.hpp"
#include "okey/leaderboard.hpp"
#include "okey/protocol.hpp"
#include "okey_transport/transport.hpp"
#include "okey_transport/wire.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"
#include "runtime/turns.hpp"

namespace veltrom::platform {
class PageEmitter;
}

namespace veltrom::okey_transport {

enum class RuntimeRole : std::uint8_t { Host, Client };

// One queued message and the seat it is for.
struct Outbound {
  WireMessage message;
  std::uint8_t to_seat = 0;

  bool operator==(const Outbound&) const = default;
};
using OutboundList = std::vector<Outbound>;

struct MatchRuntime {
  RuntimeRole role = RuntimeRole::Client;
  std::optional<okey::HostAuthority> authority;  // Host: the referee of the match
  std::optional<okey::FollowerState> follower;   // Client: the verified copy of the host's state
  std::optional<okey::MatchParts> match_info;    // Client: the record the host last announced
  std::optional<std::pair<std::string, okey::RejectReason>> pending_reject;  // clientMoveId, why
  std::string match_id;
  std::array<okey::Control, 4> controls{};         // Client: as the host last announced them
  std::array<std::uint32_t, 4> conns{1, 1, 1, 1};  // Host: each seat's connection number
  std::array<bool, 4> vacant{};                    // empty seats of a started match; never the own seat
  std::uint8_t seat = 0;                           // the local seat
  // Send turns of the match's outbound lists, taken under the registry lock with each list. A
  // runtime that replaces another of the same match takes over its queue.
  std::shared_ptr<rt::TurnQueue> send_order = std::make_shared<rt::TurnQueue>();

  // A client seat's runtime: host seat 0, epoch 1, version 0, no view yet.
  static MatchRuntime client(std::string match_id, std::uint8_t seat);
};

// The one place the page's event sink is put, once; it is never replaced or emptied.
class EmitterSlot {
 public:
  // Whether it was installed: false when an emitter is there already (the new one is dropped).
  bool install(std::shared_ptr<platform::PageEmitter> emitter);
  std::shared_ptr<platform::PageEmitter> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<platform::PageEmitter> emitter_;
};

struct GameRegistry {
  GameRegistry() = default;
  GameRegistry(const GameRegistry&) = delete;
  GameRegistry& operator=(const GameRegistry&) = delete;

  rt::AsyncMutex lock;  // waiters served in arrival order; never held across a wait
  std::unordered_map<std::string, MatchRuntime, KeyedStringHash, std::equal_to<>> matches;  // under lock
  EmitterSlot emitter;
  // Turns of the rejects taken out of the runtimes, taken under `lock` with each: the page is told
  // of them in the order they were taken, whichever piece of work took them.
  rt::TurnQueue reject_order;
};

// Under the registry's lock, inserts the runtime unless its match id has one already (which then
// stays). Whether it was inserted.
rt::Task<bool> insert_if_absent(GameRegistry& registry, MatchRuntime runtime);

// Milliseconds since 1970 by the wall clock; 0 for a clock set before.
std::uint64_t wall_clock_ms();

// ---- steps on one runtime, run under the registry lock ----------------------------------------

// A message that arrived on the channel of seat `from`. On the host: moves go to the referee (a
// refused one is answered with a reject to `from`), ping, leave, rejoin and confirm to
// `apply_seat_control`. On a client seat: updates and snapshots advance the follower; control,
// match_info and reject from the host are kept for the page. Anything else is dropped.
OutboundList handle_peer_message(MatchRuntime& runtime, std::uint8_t from, const WireMessage& message);

// The host's handling of a seat's ping, leave, rejoin or confirm for this match; empty
// otherwise. A rejoin moves the seat's connection number on when the referee offers the seat.
OutboundList apply_seat_control(MatchRuntime& runtime, std::uint8_t seat, const WireMessage& message);

Outbound reject_message(std::uint8_t seat, std::string match_id, std::string client_move_id, okey::RejectReason reason);

// The referee's outputs as messages, in their order. Key shares and escrow stay on the host;
// control, penalty and handover go to all four seats, 0 to 3; the rest to their addressee.
OutboundList apply_host_outputs(const MatchRuntime& runtime, okey::HostOutputs outputs);

// On the host, the match record for every other seat, ascending; nothing on a client.
OutboundList match_info_messages(const MatchRuntime& runtime);

struct StartedGame {
  MatchRuntime runtime;
  OutboundList outbound;  // the first snapshots, then match_info
};

// A new hosted match at seat 0, or the referee's refusal of the settings or the deal.
std::expected<StartedGame, std::string> start_game(const std::string& match_id, const okey::GameSettings& settings,
                                                   const okey::Hash32& deal_seed, const okey::Hash32& host_seed,
                                                   std::uint64_t now_ms);

// The next hand on the host: NotHost on a client; the referee's refusal as its text.
std::expected<OutboundList, okey::OkeyCommandError> next_hand(MatchRuntime& runtime);

// The local player leaves the seat to a bot (`returning` false) or takes it back: on a client
// leave, or rejoin then confirm, for the host; on the host the same steps on its own seat.
OutboundList control_game(MatchRuntime& runtime, bool returning);

// One second of the match: the referee's timers on the host; a ping to the host elsewhere.
OutboundList tick_match(MatchRuntime& runtime, std::uint64_t now_ms);

// The move the local player makes: the referee's outputs on the host (or its refusal), the move
// message for the host on a client seat.
std::expected<OutboundList, okey::RejectReason> play_move(MatchRuntime& runtime, std::string client_move_id,
                                                          okey::Action action);

// ---- what the page sees -----------------------------------------------------------------------

struct GameView {
  std::string matchId;
  std::uint64_t epoch = 0;
  std::uint64_t version = 0;
  okey::SeatView view;
  std::optional<okey::MatchSummary> match;
  std::array<bool, 4> bots{};

  bool operator==(const GameView&) const = default;
};

// The view of a runtime now: none on a client seat before its first view.
std::optional<GameView> game_view_of(const MatchRuntime& runtime, const std::string& match_id);

// {matchId, epoch, version, view, match, bots} with the records' keys in their declared order
// (the answer of okey_game_view).
void write_game_view(const GameView& view, std::string& out);
// The same object as a tree, every object's keys in byte order ("okey-seat-view").
json::Value game_view_value(const GameView& view);
// {clientMoveId, matchId, reason} as a tree in byte order ("okey-move-rejected").
json::Value move_rejected_value(const std::string& match_id, const std::string& client_move_id,
                                const okey::RejectReason& reason);

// The GameView of a registered match, read under one hold of the registry lock.
rt::Task<std::optional<GameView>> read_game_view(GameRegistry& registry, std::string match_id);

// At most two events: "okey-move-rejected" for a pending reject (taken out, and told after every
// reject taken out before it), then "okey-seat-view". Nothing before the emitter is installed.
rt::Task<void> emit_runtime_events(GameRegistry& registry, std::string match_id);

// ---- sending and receiving frames -------------------------------------------------------------

// Seals one message for `seat` of the match and hands it to that seat's data channel, both under
// the link lock, so that one link's frames reach each channel in the order of their sequence
// numbers. not_open without a link or a peer for the seat (no number used); frame when it cannot
// be sealed. A channel that is missing or not open drops the frame; that is no failure.
rt::Task<std::expected<void, TransportError>> send_message(Transport& transport, std::string match_id,
                                                           std::uint8_t seat, WireMessage message);

// Sends the list in order, one message after the other, once every list whose turn was taken
// before `turn` has gone out; what becomes of each message is dropped. The turn passes when the
// list has been sent. Without a turn the list goes at once.
rt::Task<void> flush_outbound(OutboundList outbound, GameRegistry& registry, Transport& transport, std::string match_id,
                              rt::Turn turn = {});

// Opens a received frame against its link's receive state (by the link's match id and seat).
rt::Task<std::expected<WireMessage, TransportError>> open_incoming_frame(Transport& transport,
                                                                         const IncomingFrame& frame);

// ---- one piece of match work -------------------------------------------------------------------

// What a step on one runtime gives: the messages to send, or why it refused.
using StepResult = std::expected<OutboundList, okey::OkeyCommandError>;
using MatchStep = std::function<StepResult(MatchRuntime&)>;

// A list a step queued for its match, with the send turn it took under the registry lock.
struct MatchWork {
  std::string match_id;
  OutboundList outbound;
  rt::Turn turn;
};

// Sends the work's list in its turn, then (when `emit`) tells the page what changed.
rt::Task<void> finish_work(GameRegistry& registry, Transport& transport, MatchWork work, bool emit = true);

// Under the registry lock: finds the match (NoMatch without one), runs `step` on its runtime and
// takes the match's next send turn; then, the lock released, `finish_work`. A refusal of the step
// comes back with nothing sent or emitted.
rt::Task<std::expected<void, okey::OkeyCommandError>> with_match(GameRegistry& registry, Transport& transport,
                                                                 std::string match_id, MatchStep step);

// Under the registry lock: puts `runtime` in the place of its match's (taking over that one's
// send order) with the next send turn; then, the lock released, `finish_work` of `outbound`.
rt::Task<void> install_match(GameRegistry& registry, Transport& transport, MatchRuntime runtime, OutboundList outbound);

// One received frame through the checks, the runtime, the flush and the events. False when it
// was not taken (no link, refused envelope, no runtime).
rt::Task<bool> handle_incoming_frame(GameRegistry& registry, Transport& transport, const IncomingFrame& frame);

// One match tick over every match: sends each list; emits for a list holding more than pings.
rt::Task<void> tick_all_matches(GameRegistry& registry, Transport& transport, std::uint64_t now_ms);

// One bot tick: the due bot move of every hosted match, sent and emitted.
rt::Task<void> tick_bots(GameRegistry& registry, Transport& transport, std::uint64_t now_ms);

}  // namespace veltrom::okey_transport
