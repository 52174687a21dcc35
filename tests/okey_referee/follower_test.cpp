/*
 * Tests the receiving side of a match: a follower takes updates, snapshots and escrow messages and
 * accepts just those that fit its host, epoch, chain and seat. Real hosts driven by bots supply
 * the messages, which the table tests then spoil one way at a time. An accepted update moves
 * version, chain head and view together, while a refused one leaves them alone. The last test runs
 * two whole matches and feeds the host's output to three followers.
 */
#include <functional>

#include "okey/leaderboard.hpp"
#include "referee_fixture.hpp"

namespace veltrom::okey {
namespace {

using namespace testing;

// The host's first updates: one per accepted move, each with the views of all four seats.
struct Published {
  AuthorityEvent event;
  std::array<SeatView, 4> views;
};

// Lets bots play until enough moves are collected. The host sends one update per seat, and the
// update for seat 0 opens a new entry that the other three then fill. A batch is consumed whole,
// so the result can hold more moves than asked for.
std::vector<Published> play_moves(HostAuthority& host, int moves) {
  std::vector<Published> out;
  make_all_bots(host);
  while (static_cast<int>(out.size()) < moves) {
    for (const auto& o : host_autoplay(host)) {
      if (const auto* u = o.get_if<HostOutput::Update>()) {
        // Relies on seat 0 coming first for each move; otherwise back() would touch the previous
        // move or an empty vector.
        if (u->seat == 0) out.push_back(Published{u->event, {}});
        out.back().views[u->seat] = u->view;
      }
    }
  }
  return out;
}

TEST(FollowerUpdate, AcceptsTheChainInOrderAndARepeat) {
  auto host = make_host().host;
  const auto moves = play_moves(host, 3);
  auto f = FollowerState::make(kMatchId, 2);
  // The follower begins where the host does, at version 0 with an all-zero head, so the first
  // event links without a snapshot.
  EXPECT_EQ(f.version, 0u);
  EXPECT_EQ(f.chain_head, Hash32{});
  ASSERT_TRUE(follower_check_update(f, 0, moves[0].event, moves[0].views[2]));
  EXPECT_EQ(f.version, 1u);
  EXPECT_EQ(hex_lower(f.chain_head), moves[0].event.hash);
  EXPECT_EQ(f.view, moves[0].views[2]);
  const auto after_first = f.chain_head;
  // The same update again is accepted and changes nothing.
  ASSERT_TRUE(follower_check_update(f, 0, moves[0].event, moves[0].views[2]));
  EXPECT_EQ(f.version, 1u);
  EXPECT_EQ(f.chain_head, after_first);
  // The repeat did not disturb the chain: versions 2 and 3 still link.
  ASSERT_TRUE(follower_check_update(f, 0, moves[1].event, moves[1].views[2]));
  ASSERT_TRUE(follower_check_update(f, 0, moves[2].event, moves[2].views[2]));
  EXPECT_EQ(f.version, 3u);
  EXPECT_EQ(hex_lower(f.chain_head), moves[2].event.hash);
}

TEST(FollowerUpdate, RefusalTable) {
  auto host = make_host().host;
  // moves[i] carries version i + 1, so moves[5] is the next one for a follower at version 5 and
  // moves[6] skips one.
  const auto moves = play_moves(host, 8);
  // A follower of seat 1 that has accepted versions 1 to 5.
  auto base = FollowerState::make(kMatchId, 1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(follower_check_update(base, 0, moves[i].event, moves[i].views[1]));
  ASSERT_EQ(base.version, 5u);

  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const auto text = [](const char* t) { return FollowerError::of_text(t); };
  struct Case {
    const char* name;
    Seat from;
    // Receives copies of the follower, the event and the view, and may alter any of them before
    // the check runs.
    std::function<void(FollowerState&, AuthorityEvent&, SeatView&)> change;
    std::optional<FollowerError> error;  // nothing: accepted
  };
  // Error numbers come from different sides: the epoch errors carry the follower's epoch,
  // stale_version and view_mismatch the event's version, and version_gap the follower's version
  // followed by the event's.
  const std::vector<Case> cases{
      {"next version", 0, [](auto&, auto&, auto&) {}, std::nullopt},
      {"next version in upper-case hex", 0,
       [&](auto&, AuthorityEvent& e, auto&) {
         // The bytes are unchanged, yet the update is refused, so a host must send these fields in
         // lower case.
         e.prevHash = upper(e.prevHash);
         e.hash = upper(e.hash);
         e.stateDigest = upper(e.stateDigest);
       },
       FollowerError::view_mismatch(6)},
      {"from a seat that is not the host", 2, [](auto&, auto&, auto&) {}, text("olay host dışı koltuktan geldi")},
      {"from seat 2 before anything else is looked at", 2,
       [](auto&, AuthorityEvent& e, SeatView& v) {
         // Three further faults at once; the sender error must win, which fixes that check as the
         // first of them.
         e.matchId = "x";
         e.hash = "bad";
         v.viewer = 3;
       },
       text("olay host dışı koltuktan geldi")},
      {"no known host", 0, [](FollowerState& f, auto&, auto&) { f.host_seat.reset(); },
       text("olay host dışı koltuktan geldi")},
      {"another match", 0, [](auto&, AuthorityEvent& e, auto&) { e.matchId += "0"; }, text("maç kimliği uyuşmuyor")},
      {"forged field", 0, [](auto&, AuthorityEvent& e, auto&) { e.seat ^= 1; },
       text("olay hash'i alanlarla uyuşmuyor")},
      {"short hash", 0, [](auto&, AuthorityEvent& e, auto&) { e.hash.pop_back(); },
       text("olay hash'i alanlarla uyuşmuyor")},
      {"foreign seat's view", 0, [&](auto&, auto&, SeatView& v) { v = moves[5].views[3]; },
       text("görünüm başka koltuğa ait")},
      {"older epoch", 0, [](FollowerState& f, auto&, auto&) { f.epoch = 2; }, FollowerError::older_epoch(2)},
      {"newer epoch", 0, [](FollowerState& f, auto&, auto&) { f.epoch = 0; }, FollowerError::newer_epoch(0)},
      {"stale version", 0,
       [&](auto&, AuthorityEvent& e, SeatView& v) {
         // Version 4 arrives at a follower that already has 5.
         e = moves[3].event;
         v = moves[3].views[1];
       },
       FollowerError::stale_version(4)},
      {"same version, another hash", 0,
       [&](FollowerState& f, AuthorityEvent& e, SeatView& v) {
         // With the head altered, version 5 no longer counts as a harmless repeat. Equal versions
         // are accepted just when the event's hash is the current head.
         f.chain_head[0] ^= 1;
         e = moves[4].event;
         v = moves[4].views[1];
       },
       FollowerError::stale_version(5)},
      {"gap", 0,
       [&](auto&, AuthorityEvent& e, SeatView& v) {
         // Version 7 arrives while 6 is still missing; the follower does not jump ahead.
         e = moves[6].event;
         v = moves[6].views[1];
       },
       FollowerError::version_gap(5, 7)},
      {"fork", 0, [](FollowerState& f, auto&, auto&) { f.chain_head[31] ^= 0x80; }, text("zincir kopuk (fork)")},
      {"view of another version", 0, [&](auto&, auto&, SeatView& v) { v = moves[4].views[1]; },
       FollowerError::view_mismatch(6)},
      {"view whose public part differs", 0, [](auto&, auto&, SeatView& v) { v.penalties[0] += 1; },
       FollowerError::view_mismatch(6)},
      {"private part of the view is not covered", 0,
       [](auto&, auto&, SeatView& v) {
         // The state digest covers the public view, so a follower cannot detect a change to its
         // own hand or penalty from it.
         v.ownHand.pop_back();
         v.ownPenalty = 1;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Each row starts from the same follower at version 5 and the valid version 6 update.
    FollowerState f = base;
    AuthorityEvent event = moves[5].event;
    SeatView view = moves[5].views[1];
    c.change(f, event, view);
    // Taken after the change, because some rows alter the follower itself and must be compared
    // with that altered state.
    const FollowerState before = f;
    const auto result = follower_check_update(f, c.from, event, view);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name << ": " << result.error().describe();
      // A refusal must leave the follower able to accept the proper update later.
      EXPECT_EQ(f.version, before.version) << c.name;
      EXPECT_EQ(f.chain_head, before.chain_head) << c.name;
      EXPECT_EQ(f.view, before.view) << c.name;
    } else {
      // The streamed text is evaluated when the expectation fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result) << c.name << ": " << result.error().describe();
      EXPECT_EQ(f.version, 6u) << c.name;
    }
  }
  EXPECT_EQ(FollowerError::version_gap(5, 7).describe(), "VersionGap(5, 7)");
}

TEST(FollowerSnapshot, Table) {
  auto host = make_host().host;
  const SeatView view = host_seat_view(host, 3);
  // 64 digits ending in mixed case. Together with the "upper case" row it shows that a snapshot's
  // head is decoded rather than compared as text.
  const std::string head = std::string(62, 'a') + "0F";
  struct Case {
    const char* name;
    Seat from;
    std::uint64_t epoch;
    std::string head;
    Seat viewer;
    std::optional<std::string> error;
  };
  // Epoch 2 is refused although it is newer than the follower's 1: a snapshot must match the epoch
  // exactly. The 'g' row keeps 64 characters so that the bad digit is the cause.
  const std::vector<Case> cases{
      {"accepted", 0, 1, head, 3, std::nullopt},
      {"upper case", 0, 1, "ABCDEF" + std::string(58, '0'), 3, std::nullopt},
      {"not from the host", 1, 1, head, 3, "görünüm yetkisiz ya da eski epoch"},
      {"another epoch", 0, 2, head, 3, "görünüm yetkisiz ya da eski epoch"},
      {"another seat's view", 0, 1, head, 2, "görünüm başka koltuğa ait"},
      {"63 digits", 0, 1, head.substr(1), 3, "chain_head"},
      {"65 digits", 0, 1, head + "0", 3, "chain_head"},
      {"not hexadecimal", 0, 1, "g" + head.substr(1), 3, "chain_head"},
  };
  for (const auto& c : cases) {
    auto f = FollowerState::make(kMatchId, 3);
    f.version = 40;  // a snapshot may move the follower back
    SeatView v = view;
    v.viewer = c.viewer;
    const auto result = follower_check_snapshot(f, c.from, c.epoch, c.head, v);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
      // The refused snapshot changed neither the version nor the missing view.
      EXPECT_EQ(f.version, 40u) << c.name;
      EXPECT_FALSE(f.view) << c.name;
    } else {
      ASSERT_TRUE(result) << c.name;
      // The version comes from the view, which was taken before any move, so the follower goes
      // from 40 back to 0.
      EXPECT_EQ(f.version, 0u) << c.name;
      EXPECT_EQ(f.chain_head, *hash_from_hex(c.head)) << c.name;
      EXPECT_EQ(f.view, v) << c.name;
    }
  }
}

TEST(FollowerEscrow, KeepsTheLastFourFromTheHost) {
  auto f = FollowerState::make(kMatchId, 1);
  // The text "h" is not hexadecimal, so acceptance shows that the contents are kept without being
  // decoded.
  for (std::uint64_t v = 1; v <= 5; ++v) ASSERT_TRUE(follower_check_escrow(f, 0, EscrowMsg{1, v, "h", "c"}));
  ASSERT_EQ(f.escrows.size(), 4u);
  // Five messages into four places: version 1 is dropped and 2 to 5 stay, oldest first.
  EXPECT_EQ(f.escrows.front().version, 2u);
  EXPECT_EQ(f.escrows.back().version, 5u);
  EXPECT_EQ(follower_check_escrow(f, 2, EscrowMsg{1, 6, "h", "c"}).error(), "escrow host dışından");
  EXPECT_EQ(f.escrows.back().version, 5u);
}

// One host and three followers play a whole match with bots; every message from the host is
// accepted by the seat it is meant for, and every follower ends on the host's chain.
TEST(FullMatch, EveryFollowerAcceptsEveryUpdate) {
  // Tag 12 plays in pair mode, tag 11 in single mode.
  for (std::uint8_t tag : {11, 12}) {
    auto [host, first] = make_host(tag, settings_with(3, 45, tag == 12 ? GameMode::pair : GameMode::single));
    // The entry for seat 0 is a placeholder that lets the array be indexed by seat; deliver skips
    // the host's own messages.
    std::array<FollowerState, 4> followers{FollowerState::make("", 0), FollowerState::make(kMatchId, 1),
                                           FollowerState::make(kMatchId, 2), FollowerState::make(kMatchId, 3)};
    std::size_t updates = 0, snapshots = 0, escrows = 0;
    // Routes each output to the follower it is addressed to and counts it. A failed ASSERT leaves
    // just this lambda: the failure is recorded, but the match goes on.
    const auto deliver = [&](const HostOutputs& outputs) {
      for (const auto& o : outputs) {
        if (const auto* u = o.get_if<HostOutput::Update>()) {
          if (u->seat == 0) continue;
          const auto r = follower_check_update(followers[u->seat], 0, u->event, u->view);
          ASSERT_TRUE(r) << "seat " << int(u->seat) << " v" << u->event.version << ": " << r.error().describe();
          ++updates;
        } else if (const auto* s = o.get_if<HostOutput::Snapshot>()) {
          if (s->seat == 0) continue;
          ASSERT_TRUE(follower_check_snapshot(followers[s->seat], 0, s->epoch, s->chainHead, s->view));
          ++snapshots;
        } else if (const auto* e = o.get_if<HostOutput::Escrow>()) {
          // Escrow has no addressee, so all three followers receive the same message.
          for (Seat seat = 1; seat < 4; ++seat) ASSERT_TRUE(follower_check_escrow(followers[seat], 0, e->msg));
          ++escrows;
        }
      }
    };
    deliver(first);
    // Bots only draw and discard, so hands where nobody opens score alike: seat 0 opens the
    // first hand itself to give the match a leader.
    use_round(host, opening_round());
    // Opening has to come before the discard, which ends the turn.
    auto opened = host_check_move(host, 1, request(host, 0, "open", Action{Action::Open{kOpeningMelds}}));
    ASSERT_TRUE(opened);
    deliver(*opened);
    auto discarded =
        host_check_move(host, 1, request(host, 0, "discard", Action{Action::Discard{host.round.hands[0].back()}}));
    ASSERT_TRUE(discarded);
    deliver(*discarded);
    // Seats 1 to 3 go to bots, and seat 0 follows by leaving below, after which autoplay can carry
    // the match alone.
    deliver(host_start_controls(host, {false, true, true, true}));
    auto left = host_seat_leave(host, 0, 1);  // the host's own player leaves too
    ASSERT_TRUE(left);
    deliver(*left);
    // Counts the hand already dealt, whose snapshots were in the first delivery.
    int hands = 1;
    while (!host.match_parts.finished) {
      // The limit of 100 calls turns a hand that gets stuck into a failure of the next check
      // instead of an endless loop. The limit of 40 hands below does the same for the match.
      for (int i = 0; i < 100 && host.round.phase != TurnPhase::finished; ++i) deliver(host_autoplay(host));
      ASSERT_EQ(host.round.phase, TurnPhase::finished);
      auto next = host_next_hand(host);
      ASSERT_TRUE(next) << next.error().text();
      deliver(*next);
      ++hands;
      ASSERT_LT(hands, 40);
    }
    for (Seat s = 1; s < 4; ++s) {
      // Equal version and view mean that nothing was lost or refused on the way.
      EXPECT_EQ(followers[s].version, host.version);
      EXPECT_EQ(followers[s].view, host_seat_view(host, s));
      EXPECT_EQ(followers[s].escrows.size(), 4u);
    }
    EXPECT_GT(updates, 3u * 100);
    // One snapshot per follower for the first deal and for each host_next_hand call, including the
    // one that finishes the match.
    EXPECT_EQ(snapshots, 3u * static_cast<std::size_t>(hands));
    EXPECT_GT(escrows, 100u);
    EXPECT_GE(host.match_parts.hands_played, 3u);
    EXPECT_TRUE(host.match_parts.winner);
    EXPECT_FALSE(leaderboard_standings(host.match_parts).tiebreak);
  }
}

}  // namespace
}  // namespace veltrom::okey
