// Whole hands played to the end, by the bot and by a random player that tries every kind of action:
// every accepted state keeps the round invariants and every finished hand scores as the rules say.
#include <gtest/gtest.h>

#include <random>

#include "okey/bot.hpp"
#include "okey/rng.hpp"
#include "okey_fixtures.hpp"

namespace {

using namespace okey_test;

Seed seed_for(std::uint64_t i) {
  std::array<std::uint8_t, 8> n{};
  for (int k = 0; k < 8; ++k) n[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return framed_sha256({"test-hand", n});
}

void expect_scores_follow_the_rules(const RoundState& st, const RulesSettings& rules) {
  ASSERT_EQ(st.phase, TurnPhase::finished);
  int unopened = 0;
  for (Seat s = 0; s < 4; ++s) unopened += !st.opened[s];
  const auto scores = hand_scores(st);
  std::int64_t total = 0, expected_total = 0;
  for (Seat s = 0; s < 4; ++s) {
    total += scores[s];
    expected_total += std::int64_t{st.penalties[s]} + st.faults[s];
    if (st.winner == s) {
      EXPECT_EQ(st.penalties[s], 0u);
      EXPECT_EQ(scores[s], std::int64_t{st.faults[s]} - st.finish_bonus);
      continue;
    }
    EXPECT_EQ(scores[s], std::int64_t{st.penalties[s]} + st.faults[s]);
    if (!st.opened[s]) {
      const std::uint32_t want =
          st.hand_finish ? (st.finish_bonus == 404 ? 202u : 101u) : (unopened == 4 ? 101u : 101u * unopened);
      EXPECT_EQ(st.penalties[s], want);
    } else {
      std::uint32_t sum = 0;
      for (TileId t : st.hands[s]) sum += tile_points(t, st.okey, rules.wild_points);
      EXPECT_EQ(st.penalties[s], *st.opened[s] == OpenedKind::pairs ? 2 * sum : sum);
    }
  }
  if (st.winner) {
    expected_total -= st.finish_bonus;
    EXPECT_TRUE(st.finish_bonus == 101 || st.finish_bonus == 202 || (st.hand_finish && st.finish_bonus == 404));
    EXPECT_TRUE(st.hands[*st.winner].empty());
  } else {
    EXPECT_EQ(st.finish_bonus, 0u);
    EXPECT_FALSE(st.hand_finish);
  }
  EXPECT_EQ(total, expected_total);
}

TEST(PlayProperty, BotHandsKeepTheInvariants) {
  const RulesSettings rules = default_rules();
  for (std::uint64_t i = 0; i < 2000; ++i) {
    const Seed seed = seed_for(i);
    auto st = deal(seed, static_cast<Seat>(i % 4));
    ASSERT_TRUE(st);
    ASSERT_FALSE(check_invariants(*st));
    int moves = 0;
    while (st->phase != TurnPhase::finished) {
      ASSERT_LT(++moves, 400);
      const Seat s = st->turn;
      std::optional<Action> a;
      if (st->phase == TurnPhase::draw) {
        a = Action::Draw{DrawSource::stock};
      } else {
        std::array<std::uint8_t, 8> v{};
        for (int k = 0; k < 8; ++k) v[k] = static_cast<std::uint8_t>(st->version >> (8 * k));
        OkeyRng rng(framed_sha256({"test-bot", seed, v, std::array<std::uint8_t, 1>{s}}));
        a = bot_play(*st, s, rules, rng);
      }
      ASSERT_TRUE(a) << "hand " << i;
      auto next = apply_action(*st, s, *a, rules);
      ASSERT_TRUE(next) << "hand " << i << ": " << next.error().text();
      ASSERT_FALSE(check_invariants(*next));
      ASSERT_EQ(next->version, st->version + 1);
      st = std::move(*next);
    }
    EXPECT_FALSE(st->winner);  // bots never open, so the stock runs out
    expect_scores_follow_the_rules(*st, rules);
  }
}

// Melds a random player might try: runs and groups from the hand, pairs, with a wild tile now and then.
std::vector<std::vector<TileId>> candidate_melds(const std::vector<TileId>& hand, Okey okey, std::mt19937& gen) {
  std::vector<std::vector<TileId>> out;
  std::array<std::array<int, 14>, 4> at{};  // tile per colour and value, -1 if none
  for (auto& c : at) c.fill(-1);
  std::vector<TileId> wild;
  for (TileId t : hand) {
    if (is_wild(t, okey)) {
      wild.push_back(t);
      continue;
    }
    auto& slot = at[static_cast<int>(tile_color(t))][tile_value(t)];
    if (slot >= 0 && gen() % 2) out.push_back({static_cast<TileId>(slot), t});  // a pair
    slot = t;
  }
  for (int c = 0; c < 4; ++c) {
    std::vector<TileId> run;
    for (int v = 1; v <= 13; ++v) {
      if (at[c][v] >= 0) {
        run.push_back(static_cast<TileId>(at[c][v]));
        continue;
      }
      if (run.size() >= 3) out.push_back(run);
      run.clear();
    }
    if (run.size() >= 3) out.push_back(run);
  }
  for (int v = 1; v <= 13; ++v) {
    std::vector<TileId> group;
    for (int c = 0; c < 4; ++c)
      if (at[c][v] >= 0) group.push_back(static_cast<TileId>(at[c][v]));
    if (group.size() >= 3)
      out.push_back(group);
    else if (group.size() == 2 && !wild.empty())
      out.push_back({group[0], group[1], wild[0]});
  }
  std::shuffle(out.begin(), out.end(), gen);
  return out;
}

Action random_action(const RoundState& st, std::mt19937& gen) {
  const auto& hand = st.hands[st.turn];
  auto pick = [&](const std::vector<TileId>& v) { return v.empty() ? TileId{0} : v[gen() % v.size()]; };
  if (st.phase == TurnPhase::draw) {
    if (gen() % 10 == 0) return Action::Timeout{45000};
    return Action::Draw{gen() % 3 == 0 ? DrawSource::discard : DrawSource::stock};
  }
  const std::uint8_t idx = st.table.empty() ? 0 : static_cast<std::uint8_t>(gen() % st.table.size());
  switch (gen() % 12) {
    case 0:
    case 1:
    case 2: {
      auto melds = candidate_melds(hand, st.okey, gen);
      // Take a few non-overlapping melds.
      std::vector<std::vector<TileId>> chosen;
      std::array<bool, 256> used{};
      for (auto& m : melds) {
        if (chosen.size() >= 1 + gen() % 5) break;
        bool clash = false;
        for (TileId t : m) clash |= used[t];
        if (clash) continue;
        for (TileId t : m) used[t] = true;
        chosen.push_back(std::move(m));
      }
      return Action::Open{std::move(chosen)};
    }
    case 3:
    case 4:
      return Action::Lay{idx, {pick(hand)}};
    case 5:
      return Action::SwapJoker{idx, pick(hand)};
    case 6:
      return Action::UndoOpen{};
    case 7:
      return Action::ReturnSide{};
    case 8:
      return Action::Timeout{45000};
    case 9:
      return Action::GoOut{pick(hand)};
    default:
      return Action::Discard{pick(hand)};
  }
}

// Random players, 2,000 hands per stream under varied settings. At every position reached, the
// time-out that the host's turn timer would play is accepted and moves the turn on (or ends the
// hand), so no turn can get stuck; a seat that has tried too long is timed out, as the host would do.
// While a time-out could be refused, each of these streams met such a dead end a few times.
class RandomPlayers : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RandomPlayers, KeepTheInvariantsAndAlwaysMoveOn) {
  constexpr int kHands = 2000;
  constexpr int kTriesPerTurn = 200;
  std::mt19937 gen(GetParam());
  int winners = 0, openings = 0;
  for (std::uint64_t i = 0; i < kHands; ++i) {
    RulesSettings rules = default_rules();
    rules.settings.seriesOpenerExtendsPairs = gen() % 2;
    rules.settings.pairOpenerExtendsSeries = gen() % 2;
    rules.settings.openBoth = gen() % 2;
    rules.settings.finishWithOkey = gen() % 2;
    // A low bar makes openings, lays and going out common.
    rules.settings.openingScore = 10 + gen() % 40;
    rules.settings.openingPairs = 1 + gen() % 3;
    const std::uint32_t limit_ms = *rules.settings.turnTimeoutSecs * 1000;
    auto st = deal(seed_for(100000 + i), static_cast<Seat>(i % 4));
    int moves = 0, tries_this_turn = 0;
    Seat last_turn = st->turn;
    while (st->phase != TurnPhase::finished) {
      ASSERT_LT(++moves, 20000) << "hand " << i;
      const Seat s = st->turn;
      if (s != last_turn) tries_this_turn = 0;
      last_turn = s;
      const auto& own = st->hands[s];
      ASSERT_FALSE(own.empty()) << "hand " << i << ": an empty hand in a hand that goes on";
      ASSERT_FALSE(st->phase == TurnPhase::discard && own.size() == 1 && is_wild(own[0], st->okey) &&
                   !rules.settings.finishWithOkey)
          << "hand " << i << ": a lone wild tile that may not go out\n"
          << st->to_json();

      auto timed_out = apply_action(*st, s, Action::Timeout{limit_ms}, rules);
      ASSERT_TRUE(timed_out) << "hand " << i << ": the time-out is refused (" << timed_out.error().text() << ")\n"
                             << st->to_json();
      ASSERT_TRUE(timed_out->phase == TurnPhase::finished || timed_out->turn != s) << "hand " << i;
      ASSERT_FALSE(check_invariants(*timed_out));
      if (++tries_this_turn > kTriesPerTurn) {
        st = std::move(*timed_out);
        continue;
      }

      std::optional<Action> tried;
      if (st->phase == TurnPhase::discard && tries_this_turn < 4 && gen() % 4 != 0) {
        // Put down as many melds as the hand offers.
        std::vector<std::vector<TileId>> chosen;
        std::array<bool, 256> used{};
        for (auto& m : candidate_melds(st->hands[s], st->okey, gen)) {
          bool clash = false;
          for (TileId t : m) clash |= used[t];
          if (clash) continue;
          for (TileId t : m) used[t] = true;
          chosen.push_back(std::move(m));
        }
        if (!chosen.empty() && apply_action(*st, s, Action::Open{chosen}, rules)) tried = Action::Open{chosen};
      }
      if (!tried && st->phase == TurnPhase::discard && st->opened[s] && gen() % 2) {
        // An opened seat looks for a tile that fits a table meld.
        auto hand = st->hands[s];
        std::shuffle(hand.begin(), hand.end(), gen);
        for (std::size_t k = 0; k < hand.size() && k < 4 && !tried; ++k)
          for (std::size_t m = 0; m < st->table.size() && !tried; ++m)
            if (apply_action(*st, s, Action::Lay{static_cast<std::uint8_t>(m), {hand[k]}}, rules))
              tried = Action::Lay{static_cast<std::uint8_t>(m), {hand[k]}};
      }
      auto next = apply_action(*st, s, tried ? *tried : random_action(*st, gen), rules);
      if (!next) {
        ASSERT_NE(next.error().kind, RuleError::Kind::InvariantBroken) << "hand " << i << ": " << next.error().text();
        continue;
      }
      ASSERT_FALSE(check_invariants(*next));
      ASSERT_EQ(next->version, st->version + 1);
      for (Seat k = 0; k < 4; ++k)
        if (k != s) {
          ASSERT_EQ(next->hands[k], st->hands[k]);
        }
      st = std::move(*next);
    }
    winners += st->winner.has_value();
    for (Seat k = 0; k < 4; ++k) openings += st->opened[k].has_value();
    expect_scores_follow_the_rules(*st, rules);
    if (!rules.settings.finishWithOkey && st->winner) {
      // Only a finish with the okey tile pays the okey's bonus.
      EXPECT_EQ(st->finish_bonus, st->hand_finish ? 202u : 101u) << "hand " << i;
    }
  }
  // The random player must actually reach the interesting endings.
  EXPECT_GT(winners, 75);
  EXPECT_GT(openings, 1000);
}

INSTANTIATE_TEST_SUITE_P(PlayProperty, RandomPlayers, ::testing::Values(20240607u, 2u, 3u, 4u));

}  // namespace
