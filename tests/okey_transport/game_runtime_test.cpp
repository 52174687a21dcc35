// The match runtime over the in-memory WebRTC stack: what each role does with each message, what
// the referee's outputs become, the frames that leave, the page events and the ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json/write.hpp"
#include "okey/seat_view.hpp"
#include "okey_transport/game_runtime.hpp"
#include "okey_transport/peer.hpp"
#include "okey_transport/runtime_tasks.hpp"
#include "runtime/stop.hpp"
#include "runtime/turns.hpp"
#include "support/deadlines.hpp"
#include "support/log_capture.hpp"
#include "support/match_fixture.hpp"

namespace veltrom::okey_transport {
namespace {

using namespace std::chrono_literals;
using test::MatchBench;
using W = WireMessage;
using Channel = MatchBench::Channel;

const std::string kMatch = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";
// Milliseconds handed to `start_game` as the time of the deal. It has to lie behind the real
// clock, since the ping test expects the time read there to be later.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// An upper bound and not a pause: the polling loops leave as soon as their condition holds, so a
// larger value costs time just in a failing run.
constexpr auto kWait = test::stretched(10s);  // for what the runtime's workers do

// Gives different but repeatable bytes per tag, so the deal is the same in each run. Tag 1 starts
// 17, 18, 19 and tag 2 starts 34, 35. The cast keeps the low eight bits, so tag 15 would go from
// 255 to 0.
okey::Hash32 seed(std::uint8_t tag) {
  okey::Hash32 s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(tag * 17 + i);
  return s;
}

// Seat 0 hosts a freshly dealt match, and the result holds both the runtime and the messages of
// the deal. Failure is thrown because the fatal gtest assertions cannot be used in a function that
// returns a value.
StartedGame hosted(const std::string& match = kMatch) {
  auto game = start_game(match, okey::standard_game_settings(), seed(1), seed(2), kNow);
  if (!game) throw std::runtime_error(game.error());
  return std::move(*game);
}

std::vector<std::string> tags(const OutboundList& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.emplace_back(item.message.tag());
  return out;
}

std::vector<std::uint8_t> seats(const OutboundList& list) {
  std::vector<std::uint8_t> out;
  for (const auto& item : list) out.push_back(item.to_seat);
  return out;
}

// The first message of the list addressed to `seat` with the given kind.
template <class T>
const T* first_for(const OutboundList& list, std::uint8_t seat) {
  // The result points into the list, so the list must outlive it, and callers that keep the
  // message copy it. Without a match it is null, and callers dereference it unchecked, so they ask
  // just for messages the list is known to hold.
  for (const auto& item : list) {
    if (item.to_seat != seat) continue;
    if (const auto* m = item.message.get_if<T>()) return m;
  }
  return nullptr;
}

// Picks the first tile of the hand, which is enough where the test needs a legal discard and not a
// clever one. The hand must not be empty.
okey::Action discard_of(const okey::SeatView& view) {
  return okey::Action{okey::Action::Discard{view.ownHand.front()}};
}

// ---- what each role does with each message ----------------------------------------------------

// Every kind on a host that has just dealt (seat 0 to move), sent on the channel of seat 1.
TEST(HandlePeerMessage, HostRefereesMovesAndSeatControlAndIgnoresTheRest) {
  // Dealt once and then copied for each case. A copy has a referee state of its own, so `host`
  // stays a valid picture of the time before the message.
  const auto base = hosted().runtime;
  const auto& host = *base.authority;
  // Epoch and version are the host's current ones, so the turn is the one thing wrong with this
  // move. The two variants below change just the seat or the match.
  okey::MoveRequest move{kMatch, 1, "c1", host.epoch, host.version, okey::Action{okey::Action::Draw{}}};
  okey::MoveRequest spoofed = move;
  spoofed.seat = 2;
  okey::MoveRequest other_match = move;
  other_match.matchId = kOther;

  // A leave is told to four seats, first the control changes and then the penalties. The kinds
  // that a host itself sends out, such as update or snapshot, have no effect when a seat sends
  // them to it.
  const struct {
    const char* name;
    WireMessage message;
    std::vector<std::string> sent;  // tags of the outbound list
    bool referee_changes;
  } cases[] = {
      {"move out of turn", W::Move{move}, {"reject"}, false},
      {"move for another seat", W::Move{spoofed}, {"reject"}, false},
      {"move for another match", W::Move{other_match}, {"reject"}, false},
      {"leave",
       W::Leave{kMatch},
       {"control", "control", "control", "control", "penalty", "penalty", "penalty", "penalty"},
       true},
      {"leave of another match", W::Leave{kOther}, {}, false},
      {"rejoin of a human seat", W::Rejoin{kMatch}, {}, false},
      {"confirm without an offer", W::Confirm{kMatch}, {}, false},
      {"ping", W::Ping{kMatch}, {}, false},
      {"update", W::Update{}, {}, false},
      {"snapshot", W::Snapshot{}, {}, false},
      {"escrow", W::Escrow{}, {}, false},
      {"key_share", W::KeyShare{}, {}, false},
      {"share_reply", W::ShareReply{}, {}, false},
      {"share_request", W::ShareRequest{kMatch, 1, 1}, {}, false},
      {"control", W::Control{1, okey::Control::bot()}, {}, false},
      {"penalty", W::Penalty{1, -100.0}, {}, false},
      {"handover", W::Handover{2}, {}, false},
      {"match_info", W::MatchInfo{kMatch, 1, host.match_parts}, {}, false},
      {"ack", W::Ack{kMatch, "c1", 1}, {}, false},
      {"reject", W::Reject{kMatch, "c1", okey::RejectReason::not_host()}, {}, false},
      {"claim", W::Claim{}, {}, false},
      {"vote", W::Vote{kMatch, 1, 1, true}, {}, false},
      {"heartbeat", W::Heartbeat{kMatch, 1, 0, 0}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchRuntime runtime = base;
    const OutboundList out = handle_peer_message(runtime, 1, c.message);
    EXPECT_EQ(tags(out), c.sent);
    for (const auto& item : out) {
      // The answer goes to the seat of the channel, also for the move that names seat 2. Otherwise
      // one seat could cause rejects to land at another.
      if (item.message.is<W::Reject>()) {
        EXPECT_EQ(item.to_seat, 1);
      }
    }
    const auto& after = *runtime.authority;
    // A change shows in the controls or in the version. A leave hands the seat to a bot, and
    // comparing both catches a message that touches either of them.
    EXPECT_EQ(after.controls != host.controls || after.version != host.version, c.referee_changes);
    // No message in the table moves a connection number, not even the leave. The number moves when
    // a seat that was left is taken back.
    EXPECT_EQ(runtime.conns, base.conns);
  }
}

TEST(HandlePeerMessage, HostRejectsCarryTheRefereesReasonOrTheSeatMismatch) {
  auto runtime = hosted().runtime;
  const auto& host = *runtime.authority;
  okey::MoveRequest move{kMatch, 1, "c1", host.epoch, host.version, okey::Action{okey::Action::Draw{}}};
  auto out = handle_peer_message(runtime, 1, W::Move{move});
  ASSERT_EQ(out.size(), 1u);
  const auto& reject = *out[0].message.get_if<W::Reject>();
  EXPECT_EQ(reject.clientMoveId, "c1");
  ASSERT_TRUE(std::holds_alternative<okey::RejectReason::RuleViolation>(reject.reason.value));
  // Compares just the start of the detail, which names the rule, and leaves the rest of the text
  // free.
  EXPECT_TRUE(std::get<okey::RejectReason::RuleViolation>(reject.reason.value).detail.starts_with("NotYourTurn"));

  // The move names seat 2 but comes on the channel of seat 1. Seat 2 is not on turn either, so
  // getting the mismatch and not a rule violation shows that the seat is compared before the rules
  // are asked.
  move.seat = 2;
  out = handle_peer_message(runtime, 1, W::Move{move});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].message.get_if<W::Reject>()->reason, okey::RejectReason::bad_request("koltuk uyuşmuyor"));
}

TEST(HandlePeerMessage, ClientFollowsItsHostOnlyAndIgnoresTheRest) {
  auto game = hosted();
  auto& host_runtime = game.runtime;
  // Real messages from a real deal, copied out of the list, so the client is tested with what a
  // host does send. The list holds a message of each of these two kinds for seat 1.
  const W::Snapshot snapshot = *first_for<W::Snapshot>(game.outbound, 1);
  const W::MatchInfo info = *first_for<W::MatchInfo>(game.outbound, 1);
  // The first hand opens with the starter's discard.
  auto played = play_move(host_runtime, "h1", discard_of(okey::host_seat_view(*host_runtime.authority, 0)));
  ASSERT_TRUE(played);
  const W::Update update = *first_for<W::Update>(*played, 1);

  // Gathers the parts of a client's runtime that a host's message may change, so that "ignored"
  // comes down to one comparison. Any part left out here would go unwatched, so a new field that
  // messages can change belongs here too.
  struct Seen {
    std::uint64_t version;
    bool view;
    std::array<okey::Control, 4> controls;
    bool info;
    bool reject;
    bool operator==(const Seen&) const = default;
  };
  const auto seen = [](const MatchRuntime& r) {
    return Seen{r.follower->version, r.follower->view.has_value(), r.controls, r.match_info.has_value(),
                r.pending_reject.has_value()};
  };
  // An empty follower at version 0 without a view. The cases copy it, so the update is tested as
  // the first thing a client hears as well as the snapshot.
  const MatchRuntime base = MatchRuntime::client(kMatch, 1);

  // The first five are the kinds a client acts on. The next block repeats them with one thing
  // wrong: sender, match, epoch, or a seat of 4, which lies beyond the four controls 0 to 3. The
  // rest are kinds that leave the watched parts alone even when they come from the host.
  const struct {
    const char* name;
    std::uint8_t from;
    WireMessage message;
    bool changes;
  } cases[] = {
      {"update", 0, update, true},
      {"snapshot", 0, snapshot, true},
      {"control", 0, W::Control{2, okey::Control::bot()}, true},
      {"match_info", 0, info, true},
      {"reject", 0, W::Reject{kMatch, "c1", okey::RejectReason::not_host()}, true},
      {"update from seat 2", 2, update, false},
      {"control from seat 2", 2, W::Control{2, okey::Control::bot()}, false},
      {"control of seat 4", 0, W::Control{4, okey::Control::bot()}, false},
      {"match_info from seat 2", 2, info, false},
      {"match_info of epoch 2", 0, W::MatchInfo{kMatch, 2, info.info}, false},
      {"match_info of another match", 0, W::MatchInfo{kOther, 1, info.info}, false},
      {"reject from seat 2", 2, W::Reject{kMatch, "c1", okey::RejectReason::not_host()}, false},
      {"reject of another match", 0, W::Reject{kOther, "c1", okey::RejectReason::not_host()}, false},
      {"move", 0, W::Move{}, false},
      {"escrow", 0, W::Escrow{}, false},
      {"key_share", 0, W::KeyShare{}, false},
      {"share_reply", 0, W::ShareReply{}, false},
      {"share_request", 0, W::ShareRequest{kMatch, 1, 0}, false},
      {"penalty", 0, W::Penalty{1, -100.0}, false},
      {"handover", 0, W::Handover{1}, false},
      {"ack", 0, W::Ack{kMatch, "c1", 1}, false},
      {"ping", 0, W::Ping{kMatch}, false},
      {"leave", 0, W::Leave{kMatch}, false},
      {"rejoin", 0, W::Rejoin{kMatch}, false},
      {"confirm", 0, W::Confirm{kMatch}, false},
      {"claim", 0, W::Claim{}, false},
      {"vote", 0, W::Vote{kMatch, 1, 0, true}, false},
      {"heartbeat", 0, W::Heartbeat{kMatch, 1, 0, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MatchRuntime runtime = base;
    // The list stays empty in the accepted cases too: a client takes in what its host says without
    // answering.
    EXPECT_TRUE(handle_peer_message(runtime, c.from, c.message).empty());
    EXPECT_EQ(seen(runtime) != seen(base), c.changes);
  }
}

TEST(HandlePeerMessage, TwoRejectsLeaveTheSecondPending) {
  auto runtime = MatchRuntime::client(kMatch, 2);
  handle_peer_message(runtime, 0, W::Reject{kMatch, "a", okey::RejectReason::not_host()});
  handle_peer_message(runtime, 0, W::Reject{kMatch, "b", okey::RejectReason::version_mismatch(4)});
  // There is one slot for a reject, not a queue, so the later one replaces the earlier. Work that
  // may be followed by another reject has to tell the page first.
  ASSERT_TRUE(runtime.pending_reject);
  EXPECT_EQ(runtime.pending_reject->first, "b");
  EXPECT_EQ(runtime.pending_reject->second, okey::RejectReason::version_mismatch(4));
}

// ---- seat control and connection numbers ------------------------------------------------------

// After rejoin and confirm a left seat is a bot that hands the seat back to the new connection
// after its next turn.
TEST(SeatControl, RejoinMovesTheConnectionNumberOnlyWhenTheSeatIsOffered) {
  // Taking a left seat back adds one to its connection number, so 1 becomes 2 and 5 becomes 6.
  // After 0xffffffff comes 2, which skips both 0 and the 1 that seats start with.
  const struct {
    const char* name;
    std::uint32_t conn;  // the seat's number before
    bool left;           // the seat was left to a bot first
    std::uint32_t after;
    okey::Control control;
  } cases[] = {
      {"human seat", 1, false, 1, okey::Control::human(1)},
      {"left seat", 1, true, 2, okey::Control::bot(std::nullopt, 2)},
      {"left again", 5, true, 6, okey::Control::bot(std::nullopt, 6)},
      {"number at the top wraps to 2", 0xffffffffu, true, 2, okey::Control::bot(std::nullopt, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = hosted().runtime;
    // The number is held in two places, the runtime's list and the human control of the seat. Both
    // are set, so that the match starts the case in a consistent state.
    runtime.conns[1] = c.conn;
    runtime.authority->controls[1] = okey::Control::human(c.conn);
    if (c.left) {
      ASSERT_FALSE(handle_peer_message(runtime, 1, W::Leave{kMatch}).empty());
    }
    // For a left seat the four control messages come first and the snapshot for the returning seat
    // last. A seat that is still human gets no answer at all.
    const auto rejoin = handle_peer_message(runtime, 1, W::Rejoin{kMatch});
    if (c.left) {
      EXPECT_EQ(tags(rejoin), (std::vector<std::string>{"control", "control", "control", "control", "snapshot"}));
      EXPECT_EQ(rejoin.back().to_seat, 1);
    } else {
      EXPECT_TRUE(rejoin.empty());
    }
    // Sent in the human case too, where there is no offer to confirm, so the number and the
    // control must stay as they were.
    handle_peer_message(runtime, 1, W::Confirm{kMatch});
    EXPECT_EQ(runtime.conns[1], c.after);
    // The seat is still a bot's after the confirm. The control carries the new number for the
    // handing back that follows later.
    EXPECT_EQ(runtime.authority->controls[1], c.control);
  }
}

TEST(SeatControl, PingRefreshesOnlyTheSeatOnItsConnection) {
  auto runtime = hosted().runtime;
  auto& host = *runtime.authority;
  // An old time that no clock reading would give, so a refresh cannot be missed. Both seats get
  // it, and then just seat 2 is moved to connection 7 while the runtime still has 1 for it.
  host.presence.seats[1].last_seen = 5;
  host.presence.seats[2].last_seen = 5;
  host.presence.seats[2].conn = 7;  // another connection than the runtime's
  // Each ping reads the clock anew, so look at the seat's time before the next ping moves it.
  handle_peer_message(runtime, 1, W::Ping{kMatch});
  EXPECT_GT(host.now_ms, kNow);
  EXPECT_EQ(host.presence.seats[1].last_seen, host.now_ms);
  handle_peer_message(runtime, 2, W::Ping{kMatch});
  // The ping of seat 2 is taken in but does not count as a sign of life, since the referee knows
  // the seat under another connection.
  EXPECT_EQ(host.presence.seats[2].last_seen, 5u);
}

TEST(ControlGame, ClientQueuesForTheHostAndTheHostActsOnItsOwnSeat) {
  auto client = MatchRuntime::client(kMatch, 3);
  // With true the seat is taken back and with false it is left. A client cannot decide this
  // itself, so it sends rejoin and confirm, in this order, or leave to seat 0.
  auto out = control_game(client, true);
  EXPECT_EQ(tags(out), (std::vector<std::string>{"rejoin", "confirm"}));
  EXPECT_EQ(seats(out), (std::vector<std::uint8_t>{0, 0}));
  out = control_game(client, false);
  EXPECT_EQ(tags(out), (std::vector<std::string>{"leave"}));
  EXPECT_EQ(seats(out), (std::vector<std::uint8_t>{0}));

  auto host = hosted().runtime;
  EXPECT_TRUE(control_game(host, true).empty());  // a human seat: nothing to take back
  EXPECT_EQ(host.conns[0], 1u);
  // The host has no one to ask, so leaving acts on its own referee at once, and the list holds
  // what the seats must be told.
  ASSERT_FALSE(control_game(host, false).empty());
  EXPECT_TRUE(host.authority->controls[0].is_bot());
  control_game(host, true);
  // Taking the seat back raises the number from 1 to 2 as it does for a client, and the bot
  // control now names connection 2.
  EXPECT_EQ(host.conns[0], 2u);
  EXPECT_EQ(host.authority->controls[0], okey::Control::bot(std::nullopt, 2));
}

// ---- referee outputs --------------------------------------------------------------------------

TEST(ApplyHostOutputs, EachKindBecomesItsMessagesInOrder) {
  const auto runtime = hosted().runtime;
  using O = okey::HostOutput;
  // Outputs meant for one seat become one message for it. Control, penalty and handover become
  // four, one per seat and the host's own among them. Key share and escrow produce no message
  // here, although they are outputs of the referee.
  const struct {
    const char* name;
    O output;
    std::vector<std::string> sent;
    std::vector<std::uint8_t> to;
  } cases[] = {
      {"key share", O{O::KeyShare{2, {}}}, {}, {}},
      {"escrow", O{O::Escrow{}}, {}, {}},
      {"snapshot", O{O::Snapshot{2, 1, std::string(64, 'a'), {}}}, {"snapshot"}, {2}},
      {"update", O{O::Update{3, {}, {}}}, {"update"}, {3}},
      {"control", O{O::Control{1, okey::Control::bot()}}, {"control", "control", "control", "control"}, {0, 1, 2, 3}},
      {"penalty", O{O::Penalty{2, -100.0}}, {"penalty", "penalty", "penalty", "penalty"}, {0, 1, 2, 3}},
      {"ack", O{O::Ack{1, "m", 5}}, {"ack"}, {1}},
      {"reject", O{O::Reject{2, "m", okey::RejectReason::not_host()}}, {"reject"}, {2}},
      {"handover", O{O::Handover{1}}, {"handover", "handover", "handover", "handover"}, {0, 1, 2, 3}},
  };
  // Collects the outputs of the cases and the tags they gave one by one. The joint call below must
  // give the same tags in a row, so nothing is merged, dropped or reordered between outputs of one
  // batch.
  okey::HostOutputs all;
  std::vector<std::string> all_tags;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = apply_host_outputs(runtime, {c.output});
    EXPECT_EQ(tags(out), c.sent);
    EXPECT_EQ(seats(out), c.to);
    all.push_back(c.output);
    all_tags.insert(all_tags.end(), c.sent.begin(), c.sent.end());
  }
  EXPECT_EQ(tags(apply_host_outputs(runtime, all)), all_tags);

  const auto ack = apply_host_outputs(runtime, {O{O::Ack{1, "m", 5}}});
  // The referee's ack names a seat, a move id and a version but no match. The match id in the
  // message is filled in from the runtime.
  EXPECT_EQ(*ack[0].message.get_if<W::Ack>(), (W::Ack{kMatch, "m", 5}));
}

TEST(StartGame, FirstListIsASnapshotPerSeatThenTheRecordForTheOthers) {
  auto game = hosted();
  // Seven messages: four snapshots and three match records. The host's seat gets a snapshot but no
  // record, since its runtime already holds it. The order matters to the callers that look up the
  // first message of a kind.
  EXPECT_EQ(tags(game.outbound), (std::vector<std::string>{"snapshot", "snapshot", "snapshot", "snapshot", "match_info",
                                                           "match_info", "match_info"}));
  EXPECT_EQ(seats(game.outbound), (std::vector<std::uint8_t>{0, 1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(game.runtime.role, RuntimeRole::Host);
  EXPECT_EQ(game.runtime.seat, 0);
  EXPECT_EQ(game.runtime.conns, (std::array<std::uint32_t, 4>{1, 1, 1, 1}));
  // A client has no record to hand on, so asking it for these messages gives an empty list and not
  // an error.
  EXPECT_TRUE(match_info_messages(MatchRuntime::client(kMatch, 2)).empty());

  auto refused = okey::standard_game_settings();
  // Shows that settings are judged before a match is built: two hands are refused, and the caller
  // gets an error where the standard settings give a game.
  refused.hands = 2;
  EXPECT_FALSE(start_game(kMatch, refused, seed(1), seed(2), kNow));
}

TEST(NextHand, ClientIsNotHostAndTheHostNeedsAFinishedHand) {
  // The role is judged first, so a client learns that it is not the host and not that a hand is
  // unfinished.
  auto client = MatchRuntime::client(kMatch, 1);
  auto refused = next_hand(client);
  ASSERT_FALSE(refused);
  EXPECT_EQ(okey::okey_game_error_text(refused.error()), "okey game: NotHost");

  // Just dealt, so the hand is still open and the host must not deal over it.
  auto host = hosted().runtime;
  refused = next_hand(host);
  ASSERT_FALSE(refused);
  EXPECT_EQ(okey::okey_game_error_text(refused.error()), "okey game: HandNotFinished");
}

TEST(TickMatch, ClientPingsItsHostAndAQuietHostSendsNothing) {
  auto client = MatchRuntime::client(kMatch, 2);
  const auto out = tick_match(client, kNow);
  ASSERT_EQ(out.size(), 1u);
  // Compares the whole item, so the address is checked along with the message: a client sends its
  // ping to seat 0.
  EXPECT_EQ(out[0], (Outbound{W::Ping{kMatch}, 0}));

  auto host = hosted().runtime;
  EXPECT_TRUE(tick_match(host, kNow + 1000).empty());
  // A tick that sends nothing still moves the referee's clock to the time passed in, here one
  // second after the deal.
  EXPECT_EQ(host.authority->now_ms, kNow + 1000);
}

// ---- views and their JSON ---------------------------------------------------------------------

TEST(GameView, HostAndClientViewsAndTheirTwoWrittenForms) {
  auto game = hosted();
  // Set directly in the referee and after the deal, so no message tells of it. The host's view
  // shows the bot at seat 2, while the client further down, which follows the messages of the
  // deal, still shows four humans.
  game.runtime.authority->controls[2] = okey::Control::bot();
  const auto host_view = game_view_of(game.runtime, kMatch);
  ASSERT_TRUE(host_view);
  EXPECT_EQ(host_view->view.viewer, 0);
  // The host has the match record from the start. The client's view lacks it until the match_info
  // message has been handled.
  EXPECT_TRUE(host_view->match);
  EXPECT_EQ(host_view->bots, (std::array<bool, 4>{false, false, true, false}));

  auto client = MatchRuntime::client(kMatch, 1);
  EXPECT_FALSE(game_view_of(client, kMatch));  // nothing before the first snapshot
  handle_peer_message(client, 0, *first_for<W::Snapshot>(game.outbound, 1));
  auto view = game_view_of(client, kMatch);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->view.viewer, 1);
  EXPECT_FALSE(view->match);
  // The missing record is written as null and not left out, so the page finds the key in both
  // states.
  EXPECT_EQ(json::to_compact(game_view_value(*view)).find("\"match\":null") != std::string::npos, true);
  handle_peer_message(client, 0, *first_for<W::MatchInfo>(game.outbound, 1));
  view = game_view_of(client, kMatch);
  // Tests the view before the record inside it, so a missing view fails the assertion and is not
  // dereferenced.
  ASSERT_TRUE(view && view->match);

  // The command's answer keeps the records' order, the event sorts every object's keys.
  std::string answer;
  // Two writers serve one view: this one appends text straight to the string in record order, and
  // the other builds a value with sorted keys. The prefixes below pin the two orders, the first
  // beginning with `matchId` and the second with `bots`.
  write_game_view(*view, answer);
  EXPECT_TRUE(answer.starts_with("{\"matchId\":\"" + kMatch + "\",\"epoch\":1,\"version\":0,\"view\":{\"viewer\":1,"));
  const std::string event = json::to_compact(game_view_value(*view));
  EXPECT_TRUE(event.starts_with("{\"bots\":[false,false,false,false],\"epoch\":1,\"match\":{"));
  auto parsed_answer = json::parse(answer);
  ASSERT_TRUE(parsed_answer);
  // Sorting the keys of the first form must give the second byte for byte. A field added to one
  // writer and forgotten in the other fails here.
  json::sort_keys(*parsed_answer);
  EXPECT_EQ(json::to_compact(*parsed_answer), event);
}

TEST(MoveRejected, EachReasonHasItsOwnKeys) {
  // Each reason brings its own extra key or none: `currentEpoch` for an epoch, `expected` for a
  // version, `detail` for a text. They stand in sorted order, which is why `currentEpoch` and
  // `detail` come before `reason`.
  const struct {
    okey::RejectReason reason;
    const char* json;
  } cases[] = {
      {okey::RejectReason::stale_epoch(3), R"({"currentEpoch":3,"reason":"stale_epoch"})"},
      {okey::RejectReason::version_mismatch(9), R"({"expected":9,"reason":"version_mismatch"})"},
      {okey::RejectReason::not_host(), R"({"reason":"not_host"})"},
      {okey::RejectReason::rule_violation("WrongPhase"), R"({"detail":"WrongPhase","reason":"rule_violation"})"},
      {okey::RejectReason::bad_request("x"), R"({"detail":"x","reason":"bad_request"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_compact(move_rejected_value(kMatch, "m-1", c.reason)),
              R"({"clientMoveId":"m-1","matchId":")" + kMatch + R"(","reason":)" + c.json + "}");
  }
}

// ---- sending ----------------------------------------------------------------------------------

TEST(Flush, FramesLeaveInListOrderAndOnlyForLinkedSeats) {
  MatchBench bench;
  // Seat 0 is the bench's own end and has no peer. Seat 2 has a peer whose channel is closed,
  // which is a different case for the numbering than having no peer.
  bench.link(kMatch, 0, {{1, Channel::open}, {2, Channel::closed}, {3, Channel::open}});
  OutboundList list{
      {W::Ping{kMatch}, 1},   {W::Ping{kMatch}, 0},  // own seat: no peer, no number
      {W::Leave{kMatch}, 2},                         // a peer whose channel is not open: a number
      {W::Rejoin{kMatch}, 1}, {W::Confirm{kMatch}, 3}, {W::Ping{kMatch}, 3},
  };
  bench.run(flush_outbound(std::move(list), *bench.registry, bench.transport(), kMatch));
  const auto to1 = bench.sent(kMatch, 1);
  const auto to3 = bench.sent(kMatch, 3);
  ASSERT_EQ(to1.size(), 2u);
  ASSERT_EQ(to3.size(), 2u);
  EXPECT_TRUE(bench.sent(kMatch, 2).empty());
  // One counter serves the seats of a match together. The list uses it as 1 for the ping to seat
  // 1, none for seat 0, 2 for the closed channel, 3 for the rejoin, and 4 and 5 for seat 3. A
  // receiver therefore sees gaps, which the envelope check allows.
  EXPECT_EQ(to1[0].envelope.seq, 1u);
  EXPECT_EQ(to1[1].envelope.seq, 3u);  // the closed channel used number 2
  EXPECT_EQ(to1[1].envelope.body.tag(), "rejoin");
  EXPECT_EQ(to3[0].envelope.seq, 4u);
  EXPECT_EQ(to3[1].envelope.seq, 5u);
  EXPECT_EQ(to3[0].envelope.msgId, "0-4");
  // Five numbers for six messages, as the one to the own seat took none.
  EXPECT_EQ(bench.link_seq(kMatch), 5u);

  // Unknown matches and unknown seats use no number.
  EXPECT_FALSE(bench.run(send_message(bench.transport(), kOther, 1, W::Ping{kOther})));
  auto no_peer = bench.run(send_message(bench.transport(), kMatch, 0, W::Ping{kMatch}));
  ASSERT_FALSE(no_peer);
  // A seat without a peer gives the error `not_open`, and the counter stays where it was.
  EXPECT_EQ(no_peer.error().code, TransportErrorCode::not_open);
  EXPECT_EQ(bench.link_seq(kMatch), 5u);
}

// Messages for seats without a link (the own seat, an empty one, a match without links) go
// nowhere without a word in the log; a channel that refuses every send is told once for its link.
TEST(Flush, DropsForSeatsWithoutALinkAreSilentAndARefusingLinkIsLoggedOnce) {
  MatchBench bench;
  bench.link(kMatch, 0, {{1, Channel::open}, {2, Channel::open}});
  // The channel still counts as open but fails when written to, which is the case that is worth a
  // line in the log.
  bench.channel(kMatch, 2)->refuse_sends("send buffer full");
  // The capture is shared, so the test notes where it stands and later reads just what was added
  // after this point.
  const auto mark = test::LogCapture::get().size();
  // Five rounds make repeated logging visible. The refusing seat comes last in the list, and a
  // seat without a link stands before seat 1, yet its five pings all arrive.
  for (int i = 0; i < 5; ++i) {
    OutboundList list{{W::Ping{kMatch}, 0}, {W::Ping{kMatch}, 3}, {W::Ping{kMatch}, 1}, {W::Ping{kMatch}, 2}};
    bench.run(flush_outbound(std::move(list), *bench.registry, bench.transport(), kMatch));
    bench.run(flush_outbound({{W::Ping{kOther}, 1}}, *bench.registry, bench.transport(), kOther));
  }
  EXPECT_EQ(bench.sent(kMatch, 1).size(), 5u);
  const std::string log = test::LogCapture::get().since(mark);
  EXPECT_EQ(log.find("message not sent"), std::string::npos) << log;
  const auto first = log.find("frame not sent");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("send buffer full"), std::string::npos) << log;
  // Looks for a second line behind the first. Five sends were refused on this link, and one was
  // told.
  EXPECT_EQ(log.find("frame not sent", first + 1), std::string::npos) << log;
}

TEST(Flush, AnEmptyListTakesNoLock) {
  MatchBench bench;
  bench.link(kMatch, 0, {{1, Channel::open}});
  // The guard is held until the test ends. A flush that asked for this lock, even with nothing to
  // send, would wait for it and the run would not come back.
  auto held = bench.transport().links_lock.try_lock();
  ASSERT_TRUE(held);
  bench.run(flush_outbound({}, *bench.registry, bench.transport(), kMatch));
}

TEST(Flush, ConcurrentFlushesKeepEachChannelInNumberOrder) {
  MatchBench bench;
  bench.link(kMatch, 0, {{1, Channel::open}});
  constexpr int kFlushes = 8;
  constexpr int kEach = 50;
  for (int f = 0; f < kFlushes; ++f) {
    OutboundList list;
    for (int i = 0; i < kEach; ++i) list.push_back({W::Ping{kMatch}, 1});
    // The flushes run as separate tasks that use the bench by reference, so the test waits for
    // them to end before it reads the channel. The list itself is moved along.
    rt::spawn(bench.runtime, [&, list = std::move(list)]() mutable -> rt::Task<void> {
      co_await flush_outbound(std::move(list), *bench.registry, bench.transport(), kMatch);
    });
  }
  ASSERT_TRUE(bench.runtime.wait_tasks(kWait));
  const auto frames = bench.sent(kMatch, 1);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFlushes * kEach));
  // 400 frames must carry 1 to 400 in the order they were sent. Taking a number and sending the
  // frame must therefore be one step under the lock. If another flush got in between, a later
  // number would leave first and the receiver would refuse the earlier one as out of order.
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].envelope.seq, i + 1);
}

// Lists go out in the order their turns were taken, whenever their flushes start: the later list
// of a match never reaches a seat before the earlier one.
TEST(Flush, ListsGoOutInTheOrderOfTheirTurns) {
  MatchBench bench;
  bench.link(kMatch, 0, {{1, Channel::open}});
  rt::TurnQueue order;
  constexpr int kLists = 6;
  std::vector<rt::Turn> turns;
  // The turns are taken one after another here, before a task exists. This order is what must
  // count later, not the order in which the flushes start.
  for (int n = 0; n < kLists; ++n) turns.push_back(order.take());
  std::vector<OutboundList> lists(kLists);
  for (int n = 0; n < kLists; ++n) {
    // List n holds n + 1 acks whose version is n, so the received versions show the order of the
    // lists and also whether one was split by another.
    for (int i = 0; i <= n; ++i) lists[n].push_back({W::Ack{kMatch, "m", static_cast<std::uint64_t>(n)}, 1});
  }
  // Started last to first; the turn taken second is given up without a list.
  turns[1].pass();
  for (int n = kLists - 1; n >= 0; --n) {
    if (n == 1) continue;
    // Starting from the last list means that the later ones are likely to be ready first and have
    // to be held back by their turns.
    rt::spawn(bench.runtime,
              flush_outbound(std::move(lists[n]), *bench.registry, bench.transport(), kMatch, std::move(turns[n])));
  }
  ASSERT_TRUE(bench.runtime.wait_tasks(kWait));
  std::vector<std::uint64_t> sent;
  for (const auto& frame : bench.sent(kMatch, 1)) sent.push_back(frame.envelope.body.get_if<W::Ack>()->version);
  // One 0, three 2s, four 3s, five 4s and six 5s. The 1s are missing because that turn was passed
  // without its list being sent.
  EXPECT_EQ(sent, (std::vector<std::uint64_t>{0, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5}));
}

// ---- events -----------------------------------------------------------------------------------

TEST(Events, RejectComesBeforeTheViewOfTheSameWork) {
  MatchBench bench;
  auto game = hosted();
  auto client = MatchRuntime::client(kMatch, 1);
  // Gives the client a view, without which the frame below would produce the reject event alone.
  handle_peer_message(client, 0, *first_for<W::Snapshot>(game.outbound, 1));
  bench.put(client);
  bench.link(kMatch, 1, {{0, Channel::open}});

  // Sealed as if sent by seat 0, whose channel the client listens to, so the frame passes the
  // envelope check.
  const auto frame = bench.frame_from(kMatch, 0, W::Reject{kMatch, "m-7", okey::RejectReason::version_mismatch(3)});
  EXPECT_TRUE(bench.run(handle_incoming_frame(*bench.registry, bench.transport(), frame)));
  const auto events = bench.page->take();
  // One frame leads to two events. The page learns that its move was refused before it gets the
  // view that follows from the same work.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "okey-move-rejected");
  EXPECT_EQ(events[0].payload, R"({"clientMoveId":"m-7","matchId":")" + kMatch +
                                   R"(","reason":{"expected":3,"reason":"version_mismatch"}})");
  EXPECT_EQ(events[1].name, "okey-seat-view");
  EXPECT_EQ(events[1].value().find("match")->is_null(), true);
  // Telling the page takes the reject out of the runtime, so the next piece of work does not tell
  // it again.
  EXPECT_FALSE(bench.get(kMatch)->pending_reject);
}

TEST(Events, TwoRejectsGiveOneEventForTheLater) {
  MatchBench bench;
  auto client = MatchRuntime::client(kMatch, 1);
  handle_peer_message(client, 0, W::Reject{kMatch, "a", okey::RejectReason::not_host()});
  handle_peer_message(client, 0, W::Reject{kMatch, "b", okey::RejectReason::not_host()});
  bench.put(client);
  bench.run(emit_runtime_events(*bench.registry, kMatch));
  const auto events = bench.page->take();
  ASSERT_EQ(events.size(), 1u);  // no view yet: only the reject
  // The first reject was overwritten before an event went out, so the page hears of "b" alone.
  EXPECT_EQ(events[0].value().find("clientMoveId")->as_string(), "b");
  // The slot was emptied by the first call and there is still no view, so a second call has
  // nothing to tell.
  bench.run(emit_runtime_events(*bench.registry, kMatch));
  EXPECT_TRUE(bench.page->take().empty());
}

// A page whose telling of the reject "r0" is slow: it is held until two more rejects have been
// told, or until a later one waits for it.
class SlowFirstReject final : public platform::PageEmitter {
 public:
  // Keeps a plain reference, so the registry, which holds the page through its emitter, and the
  // page do not own each other. The registry must outlive the page's use.
  explicit SlowFirstReject(const GameRegistry& registry) : registry_(registry) {}

  void emit(std::string_view event, std::string payload) override {
    // Views are let through without a record, as the test is about the order of rejects.
    if (event != "okey-move-rejected") return;
    const std::string id = test::PageEvent{std::string(event), payload}.value().find("clientMoveId")->as_string();
    if (id == "r0") {
      // Tells the test's thread that the telling of "r0" has begun and that the other rejects may
      // now arrive.
      held = true;
      const auto deadline = std::chrono::steady_clock::now() + kWait;
      // There are three ways out. Two told rejects mean that the order was broken, a waiter in
      // `reject_order` means that a later reject queues behind this one as it should, and the
      // deadline keeps a fault from hanging the test.
      while (told().size() < 2 && registry_.reject_order.waiting() == 0 &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
    }
    // Taken after the wait and not before it, since `told()` locks the same mutex and other
    // threads must be able to record their rejects meanwhile.
    std::lock_guard lock(mu_);
    told_.push_back(id);
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}

  std::vector<std::string> told() const {
    std::lock_guard lock(mu_);
    return told_;
  }
  // Written by a worker and polled by the test's thread, hence atomic.
  std::atomic<bool> held{false};

 private:
  const GameRegistry& registry_;
  mutable std::mutex mu_;
  std::vector<std::string> told_;
};

rt::Task<void> leave_seat(GameRegistry& registry, Transport& transport) {
  // Stands for a command of the page: it changes the runtime through `with_match`, and the pending
  // reject is told as part of that work. What the command returns does not matter here.
  auto work = with_match(registry, transport, kMatch,
                         [](MatchRuntime& runtime) -> StepResult { return control_game(runtime, false); });
  (void)co_await work;
}

// The host's rejects reach the page in the order they came, even when a command of the page
// takes the first one out of the runtime and is slow to tell it while the frame task handles the
// next two.
TEST(Events, RejectsReachThePageInTheOrderTheyCame) {
  MatchBench bench;
  auto registry = std::make_shared<GameRegistry>();
  // The page needs the registry to see who waits in `reject_order`, so the registry is created
  // first and the page is installed afterwards.
  auto page = std::make_shared<SlowFirstReject>(*registry);
  registry->emitter.install(page);
  bench.link(kMatch, 1, {{0, Channel::open}});
  auto client = MatchRuntime::client(kMatch, 1);
  // Handled directly and not sent as a frame, so "r0" lies in the runtime untold until the command
  // comes along and picks it up.
  handle_peer_message(client, 0, W::Reject{kMatch, "r0", okey::RejectReason::not_host()});
  // The match list is guarded by the registry's lock, so it is filled from a coroutine that holds
  // it. The closure is a temporary that lives to the end of this statement, and `run` gives back
  // control when the coroutine is done.
  bench.run([&]() -> rt::Task<void> {
    auto guard = co_await registry->lock.lock();
    registry->matches.emplace(kMatch, client);
  }());

  // The page leaves its seat to a bot; that work tells the page of "r0".
  rt::spawn(bench.runtime, leave_seat(*registry, bench.transport()));
  // Without this wait the frame task might overwrite or tell "r0" itself, and the race between the
  // two tasks would not take place.
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!page->held && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(page->held);

  // Meanwhile the next two arrive.
  auto [tx, rx] = rt::unbounded_channel<IncomingFrame>();
  rt::spawn(bench.runtime, frame_in_task(std::move(rx), registry, bench.parts.transport));
  // Sealed in turn, so their numbers rise and both pass the check of the client's link.
  for (const char* id : {"r1", "r2"}) {
    tx.try_send(bench.frame_from(kMatch, 0, W::Reject{kMatch, id, okey::RejectReason::not_host()}));
  }
  // Closing lets the frame task handle what is queued and then end, so `wait_tasks` can finish.
  tx.close();
  ASSERT_TRUE(bench.runtime.wait_tasks(kWait));
  // If telling were not put in order, "r1" and "r2" would get past the held call and the list
  // would end with "r0".
  EXPECT_EQ(page->told(), (std::vector<std::string>{"r0", "r1", "r2"}));
}

TEST(Events, NothingBeforeTheEmitterIsInstalledAndNothingForUnknownMatches) {
  MatchBench bench;
  GameRegistry registry;  // no emitter yet
  auto client = MatchRuntime::client(kMatch, 1);
  handle_peer_message(client, 0, W::Reject{kMatch, "a", okey::RejectReason::not_host()});
  bench.run([&]() -> rt::Task<void> {
    auto guard = co_await registry.lock.lock();
    registry.matches.emplace(kMatch, client);
  }());
  // With no emitter the call leaves the reject in the runtime. The last call of the test, after
  // the install, still finds it and tells it.
  bench.run(emit_runtime_events(registry, kMatch));
  EXPECT_TRUE(bench.page->events().empty());
  EXPECT_TRUE(registry.emitter.install(bench.page));
  // An emitter can be installed once. The second attempt returns false, and the event at the end
  // reaches the first page.
  EXPECT_FALSE(registry.emitter.install(std::make_shared<test::RecordingEmitter>()));
  bench.run(emit_runtime_events(registry, kOther));
  EXPECT_TRUE(bench.page->events().empty());
  bench.run(emit_runtime_events(registry, kMatch));
  EXPECT_EQ(bench.page->names(), (std::vector<std::string>{"okey-move-rejected"}));
}

// ---- frames in --------------------------------------------------------------------------------

// Seat 0 hosts at the bench and has opened the hand with a discard, so seat 1 is to draw; every
// other seat is linked with an open channel. The host's version.
std::uint64_t hosted_after_first_discard(MatchBench& bench) {
  auto game = hosted();
  auto& runtime = game.runtime;
  // Played before the runtime is stored in the bench, so its messages are not sent: the channels
  // start empty and the tests count just the frames they cause themselves.
  if (!play_move(runtime, "h1", discard_of(okey::host_seat_view(*runtime.authority, 0)))) {
    throw std::runtime_error("the host's discard was refused");
  }
  bench.put(runtime);
  bench.link(kMatch, 0, {{1, Channel::open}, {2, Channel::open}, {3, Channel::open}});
  return runtime.authority->version;
}

TEST(IncomingFrames, HostAnswersTheMoverAndUpdatesEverySeat) {
  MatchBench bench;
  const auto version = hosted_after_first_discard(bench);

  okey::MoveRequest move{kMatch, 1, "c1", 1, version, okey::Action{okey::Action::Draw{}}};
  // The same draw under another id and based on version 0, which the host has left behind with its
  // opening discard. It differs from the good move in nothing else that counts.
  const auto stale = bench.frame_from(kMatch, 1, W::Move{[&] {
                                        auto m = move;
                                        m.clientMoveId = "old";
                                        m.baseVersion = 0;
                                        return m;
                                      }()});
  // A refused move is still a handled frame, so the call returns true, and the mover gets one
  // reject that names the version the host expects.
  ASSERT_TRUE(bench.run(handle_incoming_frame(*bench.registry, bench.transport(), stale)));
  ASSERT_EQ(bench.sent(kMatch, 1).size(), 1u);
  EXPECT_EQ(bench.sent(kMatch, 1)[0].envelope.body,
            WireMessage(W::Reject{kMatch, "old", okey::RejectReason::version_mismatch(version)}));
  EXPECT_EQ(bench.page->names(), (std::vector<std::string>{"okey-seat-view"}));  // the host's own view

  ASSERT_TRUE(
      bench.run(handle_incoming_frame(*bench.registry, bench.transport(), bench.frame_from(kMatch, 1, W::Move{move}))));
  for (std::uint8_t s = 1; s < 4; ++s) {
    const auto frames = bench.sent(kMatch, s);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().envelope.body.tag(), "update");
    // The seats do not share one message: the update sent to seat 2 holds the view of seat 2.
    // Mixing them up would show a player another hand.
    EXPECT_EQ(frames.back().envelope.body.get_if<W::Update>()->view.viewer, s);
  }
  // The draw raised the version by one, and the stale move before it by nothing.
  EXPECT_EQ(bench.get(kMatch)->authority->version, version + 1);
}

// A seat that floods the host with frames loses its own, never another seat's moves.
TEST(IncomingFrames, AFloodingSeatCostsAnHonestSeatNoMove) {
  MatchBench bench;
  const auto version = hosted_after_first_discard(bench);
  // Taken from the hand of seat 1 before it draws. The draw adds a tile and takes none away, so
  // this one can still be discarded in the second move.
  const auto tile = okey::host_seat_view(*bench.get(kMatch)->authority, 1).ownHand.front();

  // The channels the two seats announce, as their frames arrive through them.
  const auto connection = [&](std::uint8_t seat) {
    return bench.run([&]() -> rt::Task<std::shared_ptr<platform::FakePeerConnection>> {
      auto guard = co_await bench.transport().links_lock.lock();
      co_return std::dynamic_pointer_cast<platform::FakePeerConnection>(
          bench.transport().links.at(kMatch).peers.at(seat)->connection);
    }());
  };
  const auto honest = connection(1);
  const auto flooding = connection(2);
  // Announces an incoming channel as the remote end would, so the frames below pass through the
  // transport's own receiving path and its limits and not straight into a handler.
  const auto honest_in = honest->emit_data_channel("okey-v1");
  const auto flood_in = flooding->emit_data_channel("okey-v1");
  const auto text = [](const IncomingFrame& f) { return std::string(f.bytes.begin(), f.bytes.end()); };
  const auto flood = [&] {
    // Twice the budget of a link per call, so the flood goes past it whatever its value. The
    // frames are valid pings, so what is tested is their number and not their form.
    for (std::size_t i = 0; i < 2 * kLinkFrameBudget; ++i)
      flood_in->receive(text(bench.frame_from(kMatch, 2, W::Ping{kMatch})));
  };
  // The honest moves lie between and behind the floods. If the links shared one budget, the first
  // flood would use it up and the draw would be lost.
  flood();
  honest_in->receive(text(bench.frame_from(
      kMatch, 1, W::Move{okey::MoveRequest{kMatch, 1, "c1", 1, version, okey::Action{okey::Action::Draw{}}}})));
  flood();
  // Based on version + 1, the state after the draw. It is accepted just when the draw was handled
  // first, so losing or swapping either move shows in the final version.
  honest_in->receive(text(bench.frame_from(
      kMatch, 1,
      W::Move{okey::MoveRequest{kMatch, 1, "c2", 1, version + 1, okey::Action{okey::Action::Discard{tile}}}})));
  // Each connection's handlers run in order: its state change comes after all its messages.
  honest->emit_state(platform::PeerState::connected);
  flooding->emit_state(platform::PeerState::connected);
  auto& states = bench.parts.receivers.states;
  // Counts just the "connected" reports, one from each connection, and skips other states. Once
  // both are in, the messages raised before them have gone through the handlers.
  for (int reported = 0; reported < 2;) {
    auto state = bench.run([&]() -> rt::Task<std::optional<TransportState>> { co_return co_await states.recv(); }());
    ASSERT_TRUE(state);
    if (state->state == "connected") ++reported;
  }

  // Started after the frames have piled up. A task that ran alongside would drain them as they
  // came, and the budget might not be reached.
  rt::spawn(bench.runtime,
            frame_in_task(std::move(bench.parts.receivers.frames), bench.registry, bench.parts.transport));
  bench.transport().frame_tx.close();  // the task ends once it has handled what waits
  ASSERT_TRUE(bench.runtime.wait_tasks(kWait));
  const auto host = bench.get(kMatch)->authority;
  // Draw and discard both took effect. The two lookups below confirm that they were applied as
  // moves of seat 1 under their own ids.
  EXPECT_EQ(host->version, version + 2);
  EXPECT_EQ(host->applied.count(okey::AppliedKey{1, "c1"}), 1u);
  EXPECT_EQ(host->applied.count(okey::AppliedKey{1, "c2"}), 1u);
}

TEST(IncomingFrames, DroppedWithoutLinkOnRefusalAndWithoutRuntime) {
  MatchBench bench;
  bench.link(kMatch, 1, {{0, Channel::open}});
  // No link: not even read.
  IncomingFrame nowhere{kOther, 0, {'x'}};
  // The bytes are not a frame at all, but the missing link ends the handling before that matters.
  EXPECT_FALSE(bench.run(handle_incoming_frame(*bench.registry, bench.transport(), nowhere)));
  // Not an envelope.
  IncomingFrame garbage{kMatch, 0, {'{', '}'}};
  EXPECT_FALSE(bench.run(handle_incoming_frame(*bench.registry, bench.transport(), garbage)));
  // A good frame for a match without a runtime still counts as received.
  const auto frame = bench.frame_from(kMatch, 0, W::Reject{kMatch, "m", okey::RejectReason::not_host()});
  // Opening the frame comes before the search for a runtime, so its seq and id are already noted
  // when none is found. Sending the same frame again cannot make up for it, even once the runtime
  // exists.
  EXPECT_FALSE(bench.run(handle_incoming_frame(*bench.registry, bench.transport(), frame)));
  bench.put(MatchRuntime::client(kMatch, 1));
  EXPECT_FALSE(bench.run(handle_incoming_frame(*bench.registry, bench.transport(), frame)));  // a replay now
  // The reject was dropped both times, so nothing is left for a later event to tell.
  EXPECT_FALSE(bench.get(kMatch)->pending_reject);
  EXPECT_TRUE(bench.page->events().empty());
  EXPECT_TRUE(bench.sent(kMatch, 0).empty());
}

// The seat that a frame counts for is its channel's, whatever the envelope says.
TEST(IncomingFrames, TheChannelDecidesTheSender) {
  MatchBench bench;
  bench.put(MatchRuntime::client(kMatch, 1));
  bench.link(kMatch, 1, {{0, Channel::open}, {2, Channel::open}});
  // Seat 2 seals as if it were the host.
  auto frame = bench.frame_from(kMatch, 0, W::Reject{kMatch, "m", okey::RejectReason::not_host()});
  // The bytes still claim seat 0, and just the channel they came on changes. Seat 2 has an open
  // link of its own, so the refusal comes from the mismatch and not from a missing peer.
  frame.seat = 2;
  EXPECT_FALSE(bench.run(handle_incoming_frame(*bench.registry, bench.transport(), frame)));
  // Had the claim been believed, a reject from the host would be pending here.
  EXPECT_FALSE(bench.get(kMatch)->pending_reject);
}

// ---- ticks ------------------------------------------------------------------------------------

TEST(Ticks, ClientPingsEachTickWithoutEventsAndQuietHostsSendNothing) {
  MatchBench bench;
  bench.put(MatchRuntime::client(kMatch, 2));
  bench.link(kMatch, 2, {{0, Channel::open}});
  // A hosted match beside the followed one in the same registry, so one call has to treat both
  // roles in their own way.
  bench.put(hosted(kOther).runtime);
  bench.link(kOther, 0, {{1, Channel::open}});
  bench.run(tick_all_matches(*bench.registry, bench.transport(), kNow));
  bench.run(tick_all_matches(*bench.registry, bench.transport(), kNow + 1000));
  const auto pings = bench.sent(kMatch, 0);
  // Two ticks, two pings. The hosted match has nothing to say in either of them, and no event goes
  // to the page because neither tick changed a view.
  ASSERT_EQ(pings.size(), 2u);
  EXPECT_EQ(pings[1].envelope.body, WireMessage(W::Ping{kMatch}));
  EXPECT_TRUE(bench.sent(kOther, 1).empty());
  EXPECT_TRUE(bench.page->events().empty());

  // An empty registry: nothing at all.
  MatchBench empty;
  empty.run(tick_all_matches(*empty.registry, empty.transport(), kNow));
  empty.run(tick_bots(*empty.registry, empty.transport(), kNow));
  EXPECT_TRUE(empty.page->events().empty());
}

TEST(Ticks, ABotSeatMovesOnTheFirstBotTickAtOrAfterItsDelay) {
  MatchBench bench;
  auto game = hosted();
  auto& runtime = game.runtime;
  auto& host = *runtime.authority;
  host.bot_delay_ms = okey::kNetworkBotDelayMs;
  // The bot is set before the opening discard, so the turn passes to a seat that is already a
  // bot's.
  host.controls[1] = okey::Control::bot();
  ASSERT_TRUE(play_move(runtime, "h1", discard_of(okey::host_seat_view(host, 0))));
  // Makes sure that seat 1 is to move. Otherwise the quiet ticks below would pass for the wrong
  // reason.
  ASSERT_EQ(host.round.turn, 1);
  const auto version = host.version;
  bench.put(runtime);
  bench.link(kMatch, 0, {{1, Channel::open}, {2, Channel::open}, {3, Channel::open}});

  // The first bot tick that sees the turn, and the wait is counted from it. The time passed in
  // rules here, so the test needs no real waiting.
  const std::uint64_t due = kNow + 10'000;
  // Steps of 50 ms up to but not including the full delay. The version is checked at each step, so
  // a bot that moves early is reported with the time it moved.
  for (std::uint64_t t = due; t < due + okey::kNetworkBotDelayMs; t += 50) {
    bench.run(tick_bots(*bench.registry, bench.transport(), t));
    ASSERT_EQ(bench.get(kMatch)->authority->version, version) << "moved " << (t - due) << " ms after due";
  }
  EXPECT_TRUE(bench.sent(kMatch, 2).empty());
  EXPECT_TRUE(bench.page->events().empty());

  // Exactly at the delay the bot moves, so the limit itself counts as reached. One tick makes one
  // move: the version rises by one and not by two.
  bench.run(tick_bots(*bench.registry, bench.transport(), due + okey::kNetworkBotDelayMs));
  EXPECT_EQ(bench.get(kMatch)->authority->version, version + 1);  // the draw; the discard waits again
  EXPECT_EQ(bench.sent(kMatch, 2).back().envelope.body.tag(), "update");
  // The many idle ticks gave no event, and the one that moved gave a single view.
  EXPECT_EQ(bench.page->names(), (std::vector<std::string>{"okey-seat-view"}));

  // Client matches never reach the bot driver.
  auto client = MatchRuntime::client(kOther, 1);
  bench.put(client);
  // Ticked well past any wait that has begun, yet the client's version stays 0. A client learns of
  // bot moves from its host and must not make them itself.
  bench.run(tick_bots(*bench.registry, bench.transport(), due + 5000));
  EXPECT_EQ(bench.get(kOther)->follower->version, 0u);
}

// ---- the tasks --------------------------------------------------------------------------------

class ThrowingOnce final : public platform::PageEmitter {
 public:
  void emit(std::string_view event, std::string payload) override {
    // The exchange returns the earlier value, so just one call throws even if two come at once.
    // The later ones are passed on to the recording page.
    if (!thrown_.exchange(true)) throw std::runtime_error("page gone");
    page.emit(event, std::move(payload));
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}
  test::RecordingEmitter page;

 private:
  std::atomic<bool> thrown_{false};
};

TEST(FrameTask, GoesOnAfterAFaultAndTheMatchTickPingsTheHost) {
  MatchBench bench;
  auto registry = std::make_shared<GameRegistry>();
  auto page = std::make_shared<ThrowingOnce>();
  registry->emitter.install(page);
  auto game = hosted();
  auto client = MatchRuntime::client(kMatch, 1);
  // Without a snapshot there would be no view, the control frames would raise no events, and the
  // fault would not be triggered.
  handle_peer_message(client, 0, *first_for<W::Snapshot>(game.outbound, 1));
  bench.run([&]() -> rt::Task<void> {
    auto guard = co_await registry->lock.lock();
    registry->matches.emplace(kMatch, client);
  }());
  bench.link(kMatch, 1, {{0, Channel::open}});

  auto [tx, rx] = rt::unbounded_channel<IncomingFrame>();
  auto stop = std::make_shared<rt::StopSignal>();
  rt::spawn(bench.runtime, frame_in_task(std::move(rx), registry, bench.parts.transport));
  rt::spawn(bench.runtime, match_tick_task(registry, bench.parts.transport, stop));
  // Both frames change a control, so each leads to one view event. The first of these meets the
  // exception, and the second has to get through the same task.
  tx.try_send(bench.frame_from(kMatch, 0, W::Control{3, okey::Control::bot()}));
  tx.try_send(bench.frame_from(kMatch, 0, W::Control{2, okey::Control::bot()}));

  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Waits for one result from each task: an event recorded after the fault and a ping at the host.
  // The two come in no fixed order.
  while (std::chrono::steady_clock::now() < deadline &&
         (page->page.events().empty() || bench.sent(kMatch, 0).empty())) {
    std::this_thread::sleep_for(5ms);
  }
  // Both tasks end: the frame task once its channel is closed, the tick task at the stop.
  tx.close();
  // The tick task does not watch the frame channel and needs its own signal. Without it
  // `wait_tasks` would run into its limit.
  stop->request();
  ASSERT_TRUE(bench.runtime.wait_tasks(kWait));
  const auto events = page->page.events();
  ASSERT_EQ(events.size(), 1u);  // the first frame's event was lost to the fault
  // Seat 3 is marked as well, though its event was lost. The fault hit the telling and not the
  // work, so the first frame's change stayed in the runtime and shows in the next view.
  EXPECT_EQ(json::to_compact(*events[0].value().find("bots")), "[false,false,true,true]");
  ASSERT_FALSE(bench.sent(kMatch, 0).empty());
  EXPECT_EQ(bench.sent(kMatch, 0)[0].envelope.body, WireMessage(W::Ping{kMatch}));
}

}  // namespace
}  // namespace veltrom::okey_transport
