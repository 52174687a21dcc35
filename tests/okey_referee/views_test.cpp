/*
 * Checks what each seat is shown of a round and that the public part hashes to the same digest
 * from all four seats. A RoundState holds the full truth; seat_view cuts it down for one viewer,
 * and both the state and a seat's view can be turned into a PublicView, whose written text is
 * hashed. While an opening is hidden, the mover's view carries the earlier table in public_, which
 * is what keeps the digests equal. The later tests fix the written forms and play bot hands
 * through the host.
 */
#include "okey/labels.hpp"
#include "okey/privacy.hpp"
#include "okey/rules.hpp"
#include "referee_fixture.hpp"

namespace veltrom::okey {
namespace {

using namespace testing;

std::string digest_of_view(const SeatView& v) { return hex_lower(public_view_digest(public_view_of_seat_view(v))); }
std::string digest_of_state(const RoundState& r) { return hex_lower(public_view_digest(public_view_of_state(r))); }

// The expected digest comes from the full state, the others by way of a seat's own view. A view
// that lost or altered a public field would give another hash.
void expect_digests_agree(const RoundState& round, const std::string& where) {
  const std::string expected = digest_of_state(round);
  for (Seat s = 0; s < 4; ++s) EXPECT_EQ(digest_of_view(*seat_view(round, s)), expected) << where << " seat " << int(s);
}

TEST(SeatView, OnlyOwnTilesAndCounts) {
  const auto host = make_host().host;
  EXPECT_FALSE(seat_view(host.round, 4));
  for (Seat s = 0; s < 4; ++s) {
    const auto v = *seat_view(host.round, s);
    EXPECT_EQ(v.viewer, s);
    EXPECT_EQ(v.ownHand, host.round.hands[s]);
    // Seat 0 holds one more tile because it starts with a discard. 22 + 3*21 + 20 in stock is 105,
    // and the indicator is the 106th.
    EXPECT_EQ(v.handCounts, (HandCounts{22, 21, 21, 21}));
    EXPECT_EQ(v.stockCount, 20u);
    EXPECT_FALSE(v.public_);
    // No other seat's tile and no stock tile is in the view's text.
    std::string text = v.to_json();
    // The closing quote in the search lets stockCount pass and would catch a key that ends in
    // stock; the next line does the same for hands.
    EXPECT_EQ(text.find("stock\""), std::string::npos);
    EXPECT_EQ(text.find("hands\""), std::string::npos);
  }
}

// What lies hidden (other hands, the stock and its order) never changes what a seat is shown.
TEST(SeatView, HiddenTilesNeverReachAView) {
  const RoundState r = opening_round();
  for (Seat viewer = 0; viewer < 4; ++viewer) {
    const std::string shown = seat_view(r, viewer)->to_json();
    for (Seat other = 0; other < 4; ++other) {
      if (other == viewer) continue;
      RoundState x = r;
      // Swapping keeps the counts equal, so the texts could differ only through the identity or
      // order of hidden tiles.
      std::swap(x.hands[other][3], x.stock[5]);
      std::swap(x.stock.front(), x.stock.back());
      EXPECT_EQ(seat_view(x, viewer)->to_json(), shown) << int(viewer) << " sees " << int(other);
    }
  }
}

TEST(SeatView, OnlyTheMoverSeesTheSideTile) {
  auto host = make_host().host;
  // Followed through two moves: seat 0 throws it, seat 1 takes it from the discard pile, and it
  // then counts as seat 1's side tile.
  const TileId top = host.round.hands[0].front();
  use_round(host, apply_action(host.round, 0, Action{Action::Discard{top}}, host.rules_settings).value());
  use_round(host, apply_action(host.round, 1, Action{Action::Draw{DrawSource::discard}}, host.rules_settings).value());
  for (Seat s = 0; s < 4; ++s) {
    const auto v = *seat_view(host.round, s);
    EXPECT_EQ(v.sideTile, s == 1 ? std::optional<TileId>(top) : std::nullopt) << int(s);
    EXPECT_EQ(v.canUndoOpen, false);
  }
  // The digest leaves the side tile out, so seat 1 agrees with the rest despite seeing more.
  expect_digests_agree(host.round, "side tile held");
}

TEST(SeatView, DiscardOwnersAlignAtTheEnd) {
  RoundState r = opening_round();
  // Move five stock tiles to the discard pile with three recorded owners.
  for (int i = 0; i < 5; ++i) {
    r.discards.push_back(r.stock.back());
    r.stock.pop_back();
  }
  // Owners are matched to discards from the newest end. Three owners for five discards leave the
  // two oldest unknown; with seven owners the first two are dropped. 255 reads as no owner.
  struct Case {
    std::vector<std::uint8_t> owners;
    std::vector<std::optional<Seat>> expected;
  };
  const std::vector<Case> cases{
      {{1, 2, 3}, {std::nullopt, std::nullopt, 1, 2, 3}},
      {{0, 255, 2, 1, 3}, {0, std::nullopt, 2, 1, 3}},
      {{3, 3, 0, 1, 2, 3, 0}, {0, 1, 2, 3, 0}},
      {{}, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    r.discard_owners = c.owners;
    EXPECT_EQ(seat_view(r, 2)->discardOwners, c.expected);
  }
}

TEST(SeatView, OwnPenalty) {
  RoundState r = opening_round();  // okey yellow 2: ids 40 and 92
  struct Case {
    // Tile 4 counts 5, while 104 and the okey 40 count 101 apiece: 5 + 101 + 101 = 207. Having
    // opened with pairs doubles that to 414; having opened with series gives the same as not
    // opening.
    std::vector<TileId> hand;
    std::optional<OpenedKind> opened;
    std::uint32_t penalty;
  };
  const std::vector<Case> cases{
      {{4, 104, 40}, std::nullopt, 207},
      {{4, 104, 40}, OpenedKind::pairs, 414},
      {{4, 104, 40}, OpenedKind::series, 207},
      {{}, std::nullopt, 0},
      {{12, 25, 105, 92}, std::nullopt, 13 + 13 + 101 + 101},
  };
  for (const auto& c : cases) {
    r.hands[3] = c.hand;
    r.opened[3] = c.opened;
    EXPECT_EQ(seat_view(r, 3)->ownPenalty, c.penalty);
  }
}

TEST(SeatView, AnOpeningStaysHiddenUntilTheTurnPasses) {
  auto host = make_host().host;
  use_round(host, opening_round());
  // Copied before the move, because host.round changes in place.
  const auto before = host.round;
  ASSERT_TRUE(host_check_move(host, 1, request(host, 0, "open", Action{Action::Open{kOpeningMelds}})));
  ASSERT_TRUE(host.round.turn_hidden);
  ASSERT_EQ(host.round.table.size(), 3u);

  const auto mover = *seat_view(host.round, 0);
  ASSERT_TRUE(mover.public_);
  EXPECT_EQ(mover.table.size(), 3u);
  EXPECT_EQ(mover.opened[0], OpenedKind::series);
  // The three melds used up 11 of 22 tiles, which the mover sees at once. The others are still
  // shown 22, the same count as in the mover's overlay.
  EXPECT_EQ(mover.handCounts[0], 11u);
  EXPECT_TRUE(mover.canUndoOpen);
  EXPECT_TRUE(mover.public_->table.empty());
  EXPECT_EQ(mover.public_->opened[0], std::nullopt);
  EXPECT_EQ(mover.public_->handCounts, (HandCounts{22, 21, 21, 21}));
  for (Seat s = 1; s < 4; ++s) {
    const auto other = *seat_view(host.round, s);
    EXPECT_FALSE(other.public_);
    EXPECT_EQ(other.table, mover.public_->table);
    EXPECT_EQ(other.opened, mover.public_->opened);
    EXPECT_EQ(other.handCounts, mover.public_->handCounts);
    EXPECT_EQ(other.openedValue[0], 0u);
    EXPECT_FALSE(other.canUndoOpen);
    EXPECT_FALSE(other.sideTile);
  }
  expect_digests_agree(host.round, "opening hidden");
  // The public part is the one before the opening, apart from the version.
  PublicView was = public_view_of_state(before);
  // The opening raised the version, which isn't hidden, so it's carried over before comparing.
  was.version = host.round.version;
  EXPECT_EQ(public_view_of_state(host.round), was);

  // Discarding passes the turn: every seat now sees the same table.
  ASSERT_TRUE(host_check_move(host, 1, request(host, 0, "d", Action{Action::Discard{host.round.hands[0].back()}})));
  EXPECT_FALSE(host.round.turn_hidden);
  for (Seat s = 0; s < 4; ++s) {
    const auto v = *seat_view(host.round, s);
    EXPECT_EQ(v.table.size(), 3u);
    EXPECT_FALSE(v.public_);
  }
  expect_digests_agree(host.round, "opening shown");
}

TEST(SeatView, WrittenFormPutsThePublicKeyLast) {
  auto host = make_host().host;
  use_round(host, opening_round());
  ASSERT_TRUE(host_check_move(host, 1, request(host, 0, "open", Action{Action::Open{kOpeningMelds}})));
  const std::string mover = seat_view(host.round, 0)->to_json();
  const std::string other = seat_view(host.round, 1)->to_json();
  EXPECT_NE(
      mover.find(
          R"(,"canUndoOpen":true,"public":{"table":[],"opened":[null,null,null,null],"handCounts":[22,21,21,21]}})"),
      std::string::npos);
  EXPECT_EQ(other.find("\"public\""), std::string::npos);
  EXPECT_EQ(other.rfind(R"("canUndoOpen":false})"), other.size() - 20);
  EXPECT_EQ(other.substr(0, 24), R"({"viewer":1,"version":1,)");

  std::vector<std::string> keys;
  const json::Value value = seat_view(host.round, 0)->to_value();
  for (const auto& m : value.as_object()) keys.push_back(m.key);
  EXPECT_EQ(keys.front(), "canUndoOpen");
  EXPECT_EQ(keys.back(), "winner");
  // Gives the index of a key, or the length of the list if it's missing. The tree form is sorted
  // by name, so public sits between phase and sideTile instead of at the end.
  const auto pos = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("discardOwners"), pos("discards"));
  EXPECT_EQ(pos("public"), pos("phase") + 1);
  EXPECT_EQ(pos("sideTile"), pos("public") + 1);
}

TEST(PublicView, WrittenFormAndWhatTheDigestCovers) {
  RoundState r = opening_round();
  std::string text;
  public_view_of_state(r).serialize(text);
  EXPECT_EQ(text.substr(0, 61), R"({"version":0,"okey":{"color":"yellow","value":2},"indicator":)");
  EXPECT_NE(text.find(R"("hand_counts":[22,21,21,21],"stock_count":20,"discards":[],"table":[],)"
                      R"("opened":[null,null,null,null],"turn":0,"phase":"discard","side_used":false,)"
                      R"("must_draw_stock":false,"last_discarder":null,"winner":null,"penalties":[0,0,0,0],)"
                      R"("faults":[0,0,0,0],"finish_bonus":0,"last_note":{"kind":"none"}})"),
            std::string::npos);
  // hand_finish is written only when true, as the search further down shows, so false leaves the
  // text without the key.
  EXPECT_EQ(text.find("hand_finish"), std::string::npos);

  const std::string base = digest_of_state(r);
  struct Case {
    const char* name;
    std::function<void(RoundState&)> change;
    // False marks what the digest doesn't cover: who holds which hidden tile, the stock order, the
    // side tile, discard owners and opened values. Counts are covered, hence the swaps in the
    // first rows, which leave them alone.
    bool changes_digest;
  };
  const std::vector<Case> cases{
      {"another seat's hand order", [](RoundState& x) { std::swap(x.hands[1][0], x.hands[1][1]); }, false},
      {"hand tile swapped with stock", [](RoundState& x) { std::swap(x.hands[2][0], x.stock[0]); }, false},
      {"stock order", [](RoundState& x) { std::swap(x.stock.front(), x.stock.back()); }, false},
      {"side tile", [](RoundState& x) { x.side = x.hands[0][0]; }, false},
      {"discard owners", [](RoundState& x) { x.discard_owners = {1}; }, false},
      {"opened value", [](RoundState& x) { x.opened_value[1] = 5; }, false},
      {"a discard",
       [](RoundState& x) {
         x.discards.push_back(x.stock.back());
         x.stock.pop_back();
       },
       true},
      {"a count",
       [](RoundState& x) {
         x.hands[1].push_back(x.stock.back());
         x.stock.pop_back();
       },
       true},
      {"a penalty", [](RoundState& x) { x.penalties[3] = 1; }, true},
      {"the version", [](RoundState& x) { x.version = 1; }, true},
      {"a meld",
       [](RoundState& x) {
         x.table.push_back(TableMeld{0, MeldKind::run, {9, 10, 11}, {}});
       },
       true},
      {"hand finish", [](RoundState& x) { x.hand_finish = true; }, true},
  };
  for (const auto& c : cases) {
    RoundState x = r;
    c.change(x);
    EXPECT_EQ(digest_of_state(x) != base, c.changes_digest) << c.name;
  }
  r.hand_finish = true;
  text.clear();
  public_view_of_state(r).serialize(text);
  EXPECT_NE(text.find(R"("finish_bonus":0,"hand_finish":true,"last_note":)"), std::string::npos);

  // The digest is SHA-256 over the length-prefixed label and text, not over the bare bytes.
  text.clear();
  public_view_of_state(r).serialize(text);
  std::string framed, bare;
  const auto le64 = [](std::string& out, std::uint64_t v) {
    // Lowest byte first: 300 becomes 44, 1 and six zero bytes.
    for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
  };
  // Giving the lengths keeps the border between label and text in the hash. Joined bare, ab + c
  // and a + bc would be the same bytes.
  le64(framed, labels::public_view.size());
  framed += labels::public_view;
  le64(framed, text.size());
  framed += text;
  bare = std::string(labels::public_view) + text;
  Hash32 framed_hash{}, bare_hash{};
  crypto_hash_sha256(framed_hash.data(), reinterpret_cast<const unsigned char*>(framed.data()), framed.size());
  crypto_hash_sha256(bare_hash.data(), reinterpret_cast<const unsigned char*>(bare.data()), bare.size());
  EXPECT_EQ(public_view_digest(public_view_of_state(r)), framed_hash);
  EXPECT_NE(public_view_digest(public_view_of_state(r)), bare_hash);
}

// Bots play whole hands; every published view gives the event's digest back, on every seat.
TEST(PublicView, DigestFromEveryViewMatchesTheStateOverRandomPlay) {
  for (std::uint8_t tag = 1; tag <= 6; ++tag) {
    auto host = make_host(tag).host;
    // Even tags start from a hidden opening, so the bots also take over in the middle of such a
    // turn; odd tags play the dealt round.
    if (tag % 2 == 0) {
      use_round(host, opening_round());
      ASSERT_TRUE(host_check_move(host, 1, request(host, 0, "open", Action{Action::Open{kOpeningMelds}})));
      expect_digests_agree(host.round, "after opening");
    }
    make_all_bots(host);
    std::size_t updates = 0;
    // The cap of 20 calls lets a hand that doesn't end fail the check on phase below instead of
    // looping forever.
    for (int round = 0; round < 20 && host.round.phase != TurnPhase::finished; ++round) {
      for (const auto& out : host_autoplay(host)) {
        if (const auto* u = out.get_if<HostOutput::Update>()) {
          ++updates;
          // The left side is worked out from the view sent out; the right side came with the event
          // from the host.
          ASSERT_EQ(digest_of_view(u->view), u->event.stateDigest) << "seed " << int(tag) << " v" << u->event.version;
        }
      }
    }
    EXPECT_EQ(host.round.phase, TurnPhase::finished) << int(tag);
    // Guards against an empty pass: with no updates the comparison above would not have run at
    // all.
    EXPECT_GT(updates, 4u * 20);
    expect_digests_agree(host.round, "finished");
  }
}

}  // namespace
}  // namespace veltrom::okey
