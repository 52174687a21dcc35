/*
 * Checks the order of discards that bot_candidates proposes and the move bot_play picks, on hands
 * dealt through a Board. Generators start from fixed seeds, so one seed must repeat its order,
 * while the shuffle between equal tiles shows only across many seeds.
 */
#include <gtest/gtest.h>

#include "okey/bot.hpp"
#include "okey_fixtures.hpp"

namespace {

using namespace okey_test;

// Turns the actions into tile ids. An action of another kind fails the test but still adds a 0, so
// positions stay aligned with the input.
std::vector<TileId> discarded(const std::vector<Action>& actions) {
  std::vector<TileId> out;
  for (const auto& a : actions) {
    auto* d = a.get_if<Action::Discard>();
    EXPECT_TRUE(d);
    out.push_back(d ? d->tile : 0);
  }
  return out;
}

TEST(Bot, CandidateOrder) {
  // Okey red 9: red 1, 2, 3 score 2 each, blue 7 scores 0, black 12 and yellow 12 score 1.
  Board b;
  b.hand(0, {R(1), R(2), R(3), B(7), K(12), Y(12), R(9), FJ1});
  const RoundState st = b.seal();
  bool seen_k12_first = false, seen_y12_first = false, seen_okey_first = false, seen_fj_first = false;
  // Each seed gives one order, so 32 of them are tried to see both tiles of each tied pair come
  // first at least once.
  for (std::uint8_t i = 0; i < 32; ++i) {
    Seed seed{};
    seed[0] = i;
    OkeyRng rng(seed);
    const auto order = discarded(bot_candidates(st, 0, rng));
    ASSERT_EQ(order.size(), 8u);
    EXPECT_EQ(order[0], B(7));
    EXPECT_TRUE((order[1] == K(12) && order[2] == Y(12)) || (order[1] == Y(12) && order[2] == K(12)));
    // The three red tiles tie on score, so the higher value goes first and no shuffle applies.
    EXPECT_EQ((std::vector<TileId>(order.begin() + 3, order.begin() + 6)), (std::vector<TileId>{R(3), R(2), R(1)}));
    EXPECT_TRUE((order[6] == R(9) && order[7] == FJ1) || (order[6] == FJ1 && order[7] == R(9)));
    seen_k12_first |= order[1] == K(12);
    seen_y12_first |= order[1] == Y(12);
    seen_okey_first |= order[6] == R(9);
    seen_fj_first |= order[6] == FJ1;

    OkeyRng again(seed);
    EXPECT_EQ(discarded(bot_candidates(st, 0, again)), order);
  }
  // The shuffle decides between equals.
  EXPECT_TRUE(seen_k12_first && seen_y12_first && seen_okey_first && seen_fj_first);
}

TEST(Bot, PlaysTheFirstAcceptedDiscard) {
  Board b;
  b.hand(0, {B(5), B(5, 1), K(1), Y(13)});
  RoundState st = b.seal();
  EXPECT_GE(bot_connection_score(st.hands[0], st.okey, B(5)), 1u);
  OkeyRng rng(Seed{});
  auto a = bot_play(st, 0, default_rules(), rng);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, Action(Action::Discard{Y(13)}));  // unconnected, highest value

  // Outside the discard phase no candidate is accepted, so bot_play returns nothing. Seat 4 must
  // give an empty list.
  st.phase = TurnPhase::draw;
  OkeyRng rng2(Seed{});
  EXPECT_FALSE(bot_play(st, 0, default_rules(), rng2));
  EXPECT_TRUE(bot_candidates(st, 4, rng2).empty());
}

}  // namespace
