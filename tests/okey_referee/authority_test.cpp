#include "okey/leaderboard.hpp"
#include "okey/rules.hpp"
#include "referee_fixture.hpp"

namespace veltrom::okey {
namespace {

using namespace testing;

// Plays bot turns until the hand is over.
void finish_hand(HostAuthority& host) {
  make_all_bots(host);
  for (int i = 0; i < 50 && host.round.phase != TurnPhase::finished; ++i) host_autoplay(host);
  ASSERT_EQ(host.round.phase, TurnPhase::finished);
}

TEST(HostNextHand, Refusals) {
  auto host = make_host().host;
  host.own_seat = 1;
  EXPECT_EQ(host_next_hand(host).error(), HostError(NextHandError::Kind::NotHost));
  host.own_seat = 0;
  EXPECT_EQ(host_next_hand(host).error(), HostError(NextHandError::Kind::HandNotFinished));
  finish_hand(host);
  auto broken = host;
  broken.match_parts.settings.hands = 4;
  EXPECT_EQ(host_next_hand(broken).error(), HostError(NextHandError::Kind::Internal, "Settings(InvalidHands(4))"));
  auto finished = host;
  finished.match_parts.finished = true;
  EXPECT_EQ(host_next_hand(finished).error(), HostError(NextHandError::Kind::MatchFinished));
  auto not_started = host;
  not_started.match_parts.started = false;
  EXPECT_EQ(host_next_hand(not_started).error(), HostError(NextHandError::Kind::Internal, "NotStarted"));
  EXPECT_EQ(not_started.match_parts.hands_played, 0u);
}

TEST(HostNextHand, FinishingHandDealsNothingAndSealsUnderANewNonce) {
  auto host = make_host(3, settings_with(1)).host;
  finish_hand(host);
  const auto scores = hand_scores(host.round);
  // Make seat 2 the single lowest total whatever the hand's scores.
  host.match_parts.seat_totals = {1000 - scores[0], 1000 - scores[1], 10 - scores[2], 1000 - scores[3]};
  const auto last_escrow = host_escrow_message(host).get_if<HostOutput::Escrow>()->msg;
  const auto final_round = host.round;

  auto outputs = host_next_hand(host);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 5u);
  EXPECT_TRUE(host.match_parts.finished);
  EXPECT_EQ(host.match_parts.winner, 2u);
  EXPECT_EQ(host.match_parts.last_hand, scores);
  const auto& escrow = (*outputs)[0].get_if<HostOutput::Escrow>()->msg;
  // The recorded hand changes the body, so the seal must not reuse the last move's nonce.
  EXPECT_NE(escrow_nonce(escrow.epoch, escrow.version), escrow_nonce(last_escrow.epoch, last_escrow.version));
  EXPECT_EQ(escrow.version, final_round.version + 1);
  EXPECT_EQ(host.version, host.round.version);
  EXPECT_EQ(open_escrow(host, escrow)["table"]["finished"], true);
  for (Seat s = 0; s < 4; ++s) {
    const auto* snap = (*outputs)[1 + s].get_if<HostOutput::Snapshot>();
    ASSERT_NE(snap, nullptr);
    EXPECT_EQ(snap->view.phase, TurnPhase::finished);
    EXPECT_EQ(snap->view.version, host.version);
  }
  EXPECT_EQ(host.round.hands, final_round.hands);
  EXPECT_EQ(host_next_hand(host).error(), HostError(NextHandError::Kind::MatchFinished));
}

TEST(HostNextHand, ATieDealsAnotherHand) {
  auto host = make_host(4, settings_with(1)).host;
  finish_hand(host);
  const auto scores = hand_scores(host.round);
  host.match_parts.seat_totals = {-scores[0], -scores[1], 50 - scores[2], 50 - scores[3]};
  const auto chain = host.chain_head;
  const auto applied = host.applied.size();
  const auto old_version = host.round.version;
  host.controls.fill(Control::human(1));
  auto outputs = host_next_hand(host);
  ASSERT_TRUE(outputs);
  EXPECT_FALSE(host.match_parts.finished);
  EXPECT_EQ(host.match_parts.hands_played, 1u);
  EXPECT_TRUE(leaderboard_standings(host.match_parts).tiebreak);
  EXPECT_EQ(host.round.phase, TurnPhase::discard);
  EXPECT_EQ(host.round.turn, 1);
  EXPECT_EQ(host.round.version, old_version + 1);
  EXPECT_EQ(host.match_parts.next_starter, 2);
  EXPECT_EQ(host.chain_head, chain);
  EXPECT_EQ(host.applied.size(), applied);
  ASSERT_EQ(outputs->size(), 5u);
  EXPECT_TRUE((*outputs)[0].is<HostOutput::Escrow>());
}

TEST(HostNextHand, StartersRotateAndBotsOpenTheHand) {
  auto host = make_host(5, settings_with(11)).host;
  std::vector<Seat> starters;
  for (int hand = 2; hand <= 6; ++hand) {
    finish_hand(host);
    auto outputs = host_next_hand(host);
    ASSERT_TRUE(outputs);
    starters.push_back(outputs->at(1).get_if<HostOutput::Snapshot>()->view.turn);
    // With bots at every seat the new hand is played on at once.
    EXPECT_GT(outputs->size(), 5u);
  }
  EXPECT_EQ(starters, (std::vector<Seat>{1, 2, 3, 0, 1}));
}

TEST(HostNextHand, TheSecondHandDependsOnTheMatchId) {
  auto a = host_new(kMatchId, settings_with(3), seed_of(1), seed_of(2), 0).value().host;
  auto b = host_new("ffffffffffffffffffffffffffffffff", settings_with(3), seed_of(1), seed_of(2), 0).value().host;
  EXPECT_EQ(a.round.hands, b.round.hands);
  for (auto* h : {&a, &b}) {
    finish_hand(*h);
    h->controls.fill(Control::human(1));
    ASSERT_TRUE(host_next_hand(*h));
  }
  EXPECT_NE(a.round.hands, b.round.hands);
}

TEST(SeatControl, LeaveOfferAcceptAndHandBack) {
  auto host = make_host().host;
  // Seat 2 leaves on its connection: a bot takes it, with the penalty.
  EXPECT_FALSE(host_seat_leave(host, 2, 5));
  auto left = host_seat_leave(host, 2, 1);
  ASSERT_TRUE(left);
  ASSERT_GE(left->size(), 2u);
  EXPECT_EQ((*left)[0], (HostOutput{HostOutput::Control{2, Control::bot()}}));
  EXPECT_EQ((*left)[1], (HostOutput{HostOutput::Penalty{2, -100.0}}));
  EXPECT_TRUE(host.leave_penalized[2]);
  EXPECT_FALSE(host_seat_leave(host, 2, 1));  // a bot seat cannot leave

  // Offers: a human seat refuses; a bot seat is offered, and a second offer replaces the first.
  EXPECT_FALSE(host_seat_offer(host, 1, 2));
  auto offered = host_seat_offer(host, 2, 2);
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->size(), 2u);
  EXPECT_EQ((*offered)[0], (HostOutput{HostOutput::Control{2, Control::bot(2, std::nullopt)}}));
  const auto* snap = (*offered)[1].get_if<HostOutput::Snapshot>();
  ASSERT_NE(snap, nullptr);
  EXPECT_EQ(snap->seat, 2);
  EXPECT_EQ(snap->view.viewer, 2);
  ASSERT_TRUE(host_seat_offer(host, 2, 3));
  EXPECT_FALSE(host_seat_accept(host, 2, 2));
  ASSERT_TRUE(host_seat_accept(host, 2, 3));
  EXPECT_EQ(host.controls[2], Control::bot(std::nullopt, 3));
  EXPECT_FALSE(host_seat_accept(host, 2, 3));  // a hand-back is pending

  // Seat 0 discards, seat 1 plays; then the bot plays seat 2's turn and hands it back.
  ASSERT_TRUE(host_check_move(host, 1, request(host, 0, "a", some_discard(host, 0))));
  ASSERT_TRUE(host_check_move(host, 1, request(host, 1, "b", Action{Action::Draw{DrawSource::stock}})));
  host.now_ms = 77777;
  auto played = host_check_move(host, 1, request(host, 1, "c", some_discard(host, 1)));
  ASSERT_TRUE(played);
  // The player's discard, the bot's draw and discard (five records each), then the hand-back.
  ASSERT_EQ(played->size(), 16u);
  EXPECT_EQ(played->back(), (HostOutput{HostOutput::Control{2, Control::human(3)}}));
  EXPECT_EQ(host.controls[2], Control::human(3));
  EXPECT_EQ(host.presence.seats[2], (PresenceTracker::Entry{77777, 3, PresenceTracker::kFresh}));
  EXPECT_EQ(host.round.turn, 3);

  // The seat's player leaves again: control, but no second penalty.
  auto again = host_seat_leave(host, 2, 3);
  ASSERT_TRUE(again);
  EXPECT_EQ(all_of<HostOutput::Penalty>(*again).size(), 0u);
  EXPECT_EQ(all_of<HostOutput::Control>(*again).size(), 1u);
}

TEST(SeatControl, TheHostsOwnLeaveHandsOver) {
  auto host = make_host().host;
  auto left = host_seat_leave(host, 0, 1);
  ASSERT_TRUE(left);
  EXPECT_EQ((*left)[0], (HostOutput{HostOutput::Control{0, Control::bot()}}));
  EXPECT_EQ((*left)[1], (HostOutput{HostOutput::Penalty{0, -100.0}}));
  EXPECT_EQ((*left)[2], (HostOutput{HostOutput::Handover{1}}));
  // Seat 0 was to move: the bot plays its discard at once.
  EXPECT_EQ(all_of<HostOutput::Update>(*left).size(), 4u);
  EXPECT_EQ(host.round.turn, 1);
}

TEST(SeatControl, StartControlsSkipTheHostsOwnSeat) {
  auto host = make_host().host;
  const auto outputs = host_start_controls(host, {true, false, true, true});
  ASSERT_GE(outputs.size(), 2u);
  EXPECT_EQ(outputs[0], (HostOutput{HostOutput::Control{2, Control::bot()}}));
  EXPECT_EQ(outputs[1], (HostOutput{HostOutput::Control{3, Control::bot()}}));
  EXPECT_TRUE(host.controls[0].is_human());
  EXPECT_TRUE(host.controls[1].is_human());
  // Seat 0 is to move, so no bot has played yet.
  EXPECT_EQ(outputs.size(), 2u);
}

TEST(SeatControl, SilentSeatsPassToBotsAndPingsKeepThemFresh) {
  auto host = make_host(1, settings_with(3), 1000).host;
  host_seat_ping(host, 1, 1, 6000);
  host_seat_ping(host, 3, 2, 6000);  // another connection: no refresh
  EXPECT_EQ(host.now_ms, 6000u);
  EXPECT_TRUE(host_tick(host, 6999).empty());
  EXPECT_TRUE(host_tick(host, 7000).empty());  // seats 2 and 3 are warned
  EXPECT_EQ(host.presence.seats[2].state, PresenceTracker::kWarned);
  const auto lost = host_tick(host, 11000);
  EXPECT_EQ(lost, (HostOutputs{HostOutput{HostOutput::Control{2, Control::bot()}},
                               HostOutput{HostOutput::Control{3, Control::bot()}}}));
  EXPECT_TRUE(host.controls[1].is_human());
  EXPECT_TRUE(host_tick(host, 12000).empty());
  // A ping clears the mark, but the seat stays with its bot until it comes back.
  host_seat_ping(host, 2, 1, 12500);
  EXPECT_EQ(host.presence.seats[2].state, PresenceTracker::kFresh);
  EXPECT_TRUE(host.controls[2].is_bot());
}

TEST(TurnTimer, NoLimitNeverTimesOut) {
  auto host = make_host(1, settings_with(3, std::nullopt)).host;
  for (std::uint64_t t = 0; t < 200000; t += 1000) EXPECT_TRUE(host_turn_timer(host, t).empty());
  EXPECT_FALSE(host.turn_timer);
}

TEST(TurnTimer, TimesOutAtTheFirstTickPastTheLimit) {
  auto host = make_host(1, settings_with(3, 30)).host;
  EXPECT_TRUE(host_tick(host, 1500).empty());  // arms the timer for seat 0
  ASSERT_TRUE(host.turn_timer);
  EXPECT_EQ(host.turn_timer->armed_at, 1500u);
  host.presence.seats.fill(PresenceTracker::Entry{});  // keep the presence watch out of it
  EXPECT_TRUE(host_tick(host, 31499).empty());
  const auto outputs = host_tick(host, 31500);
  ASSERT_EQ(outputs.size(), 5u);
  const auto& event = outputs[1].get_if<HostOutput::Update>()->event;
  EXPECT_EQ(event.clientMoveId, "timeout-0-0");
  EXPECT_EQ(event.action, (Action{Action::Timeout{30000}}));
  EXPECT_FALSE(host.turn_timer);
  EXPECT_EQ(host.round.turn, 1);
  EXPECT_EQ(host.applied.count(AppliedKey{0, "timeout-0-0"}), 1u);
}

TEST(TurnTimer, BotSeatsAreNeverTimed) {
  auto host = make_host(1, settings_with(3, 30)).host;
  host.presence.seats.fill(PresenceTracker::Entry{});
  host.bot_delay_ms = 650;  // paced: the bots wait for the bot tick
  host.controls[0] = Control::bot();
  host_turn_timer(host, 0);
  EXPECT_TRUE(host_turn_timer(host, 100000).empty());
  EXPECT_EQ(host.round.version, 0u);
}

// Seat 0 to move holding the one tile given, the rest of its tiles in the stock; opened with the
// runs of `opening_round`, or not; yellow 12 from seat 3 on the discard pile.
RoundState lone_tile_round(TileId tile, bool opened, TurnPhase phase) {
  RoundState r = opening_round();
  r.stock.insert(r.stock.end(), r.hands[0].begin(), r.hands[0].end());
  r.hands[0].clear();
  auto take = [&](TileId t) {
    for (auto& hand : r.hands) std::erase(hand, t);
    std::erase(r.stock, t);
    return t;
  };
  r.hands[0] = {take(tile)};
  if (opened) {
    for (const auto& meld : kOpeningMelds) {
      for (TileId t : meld) take(t);
      r.table.push_back(TableMeld{0, MeldKind::run, meld, {}});
    }
    r.opened[0] = OpenedKind::series;
  }
  r.discards = {take(50)};
  r.discard_owners = {3};
  r.last_discarder = 3;
  r.phase = phase;
  return r;
}

// Turns that no move of the seat could end once finishWithOkey is off: within 600 simulated seconds
// of ticks the host plays the time-out, and the turn passes.
TEST(TurnTimer, EveryTurnTimesOut) {
  struct Case {
    const char* name;
    TileId tile;
    bool opened;
    TurnPhase phase;
    bool takes_discard;
  };
  const TileId false_joker = 104, red_1 = 0;
  const std::vector<Case> cases{
      {"an opened seat holding a lone wild tile", false_joker, true, TurnPhase::discard, false},
      {"a lone wild tile that took the discard", false_joker, true, TurnPhase::draw, true},
      {"a lone ordinary tile that took the discard", red_1, true, TurnPhase::draw, true},
      {"one tile, not opened", red_1, false, TurnPhase::discard, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameSettings settings = settings_with(3, 30);
    settings.finishWithOkey = false;
    auto host = make_host(1, settings).host;
    host.presence.seats.fill(PresenceTracker::Entry{});  // keep the presence watch out of it
    const RoundState round = lone_tile_round(c.tile, c.opened, c.phase);
    ASSERT_FALSE(check_invariants(round));
    use_round(host, round);
    if (c.takes_discard) {
      ASSERT_TRUE(host_check_move(host, 1, request(host, 0, "take", Action{Action::Draw{DrawSource::discard}})));
    }
    const std::uint64_t version = host.round.version;

    std::optional<AuthorityEvent> timed_out;
    for (std::uint64_t now = 0; now <= 600000 && !timed_out; now += 1000) {
      // The tick's outputs are kept: the pointers that all_of gives point into them.
      const auto outputs = host_tick(host, now);
      for (const auto* update : all_of<HostOutput::Update>(outputs)) timed_out = update->event;
    }
    ASSERT_TRUE(timed_out);
    EXPECT_EQ(timed_out->clientMoveId, "timeout-0-" + std::to_string(version));
    EXPECT_EQ(timed_out->action, (Action{Action::Timeout{30000}}));
    EXPECT_EQ(host.round.turn, 1);
    EXPECT_EQ(host.round.phase, TurnPhase::draw);
    EXPECT_FALSE(host.round.winner);
    EXPECT_EQ(host.round.hands[0].size(), 1u);
  }
}

TEST(BotPacing, ADrawAndADiscardOneDelayApart) {
  auto host = make_host().host;
  host.bot_delay_ms = kNetworkBotDelayMs;
  ASSERT_TRUE(host_check_move(host, 1, request(host, 0, "a", some_discard(host, 0))));
  host.controls[1] = Control::bot();
  EXPECT_TRUE(host_autoplay(host).empty());
  EXPECT_TRUE(host_bot_pacing(host, 10000).empty());  // first sight: due at 10650
  EXPECT_EQ(host.bot_due_ms, 10650u);
  EXPECT_TRUE(host_bot_pacing(host, 10600).empty());
  const auto draw = host_bot_pacing(host, 10700);
  ASSERT_EQ(draw.size(), 5u);
  EXPECT_EQ(draw[1].get_if<HostOutput::Update>()->event.clientMoveId, "bot-1-1");
  EXPECT_EQ(host.bot_due_ms, 11350u);
  EXPECT_TRUE(host_bot_pacing(host, 11300).empty());
  const auto discard = host_bot_pacing(host, 11400);
  ASSERT_EQ(discard.size(), 5u);
  EXPECT_EQ(discard[1].get_if<HostOutput::Update>()->event.clientMoveId, "bot-1-2");
  EXPECT_EQ(host.round.turn, 2);
  EXPECT_TRUE(host_bot_pacing(host, 20000).empty());  // a human is to move
  EXPECT_FALSE(host.bot_due_ms);
}

}  // namespace
}  // namespace veltrom::okey
