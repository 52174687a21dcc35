// Cost of the okey rules: one action applied, one deal, and a whole hand played by four bots.
#include <benchmark/benchmark.h>

#include "okey/bot.hpp"
#include "okey/rng.hpp"
#include "okey/rules.hpp"

namespace {

using namespace veltrom::okey;

// Spreads the number over eight bytes, lowest first (258 gives 2, 1, 0 and so on), and hashes them
// under a label, so the same number gives the same deal in every run.
Seed seed_of(std::uint64_t i) {
  std::array<std::uint8_t, 8> n{};
  for (int k = 0; k < 8; ++k) n[k] = static_cast<std::uint8_t>(i >> (8 * k));
  return framed_sha256({"bench-hand", n});
}

const RulesSettings kRules{standard_game_settings(), kWildPoints};

void BM_ApplyDiscard(benchmark::State& state) {
  // `apply_action` returns a new state and leaves this one as it was, so each iteration applies
  // the same discard.
  const RoundState st = *deal(seed_of(1), 0);
  const TileId tile = st.hands[0][5];
  for (auto _ : state) {
    auto next = apply_action(st, 0, Action::Discard{tile}, kRules);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_ApplyDiscard);

void BM_ApplyDrawStock(benchmark::State& state) {
  RoundState st = *deal(seed_of(1), 0);
  // Seat 0 opens with a discard; only then is it seat 1's turn to draw.
  st = *apply_action(st, 0, Action::Discard{st.hands[0][5]}, kRules);
  for (auto _ : state) {
    auto next = apply_action(st, 1, Action::Draw{DrawSource::stock}, kRules);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_ApplyDrawStock);

void BM_ApplyRefused(benchmark::State& state) {
  const RoundState st = *deal(seed_of(1), 0);
  for (auto _ : state) {
    // Seat 1 acts while it is seat 0's turn. The result is never dereferenced, as it holds no
    // state.
    auto next = apply_action(st, 1, Action::Discard{0}, kRules);
    benchmark::DoNotOptimize(next);
  }
}
BENCHMARK(BM_ApplyRefused);

void BM_Deal(benchmark::State& state) {
  std::uint64_t i = 0;
  const Seed seed = seed_of(7);
  for (auto _ : state) {
    // The seed stays the same while the seat argument cycles through 0, 1, 2, 3.
    auto st = deal(seed, static_cast<Seat>(i++ & 3));
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Deal);

void BM_BotHand(benchmark::State& state) {
  std::uint64_t i = 0;
  std::int64_t actions = 0;
  for (auto _ : state) {
    const Seed seed = seed_of(i);
    // `i` is raised only after the seed was made from it, so hand 5 uses seed 5 and seat 1.
    RoundState st = *deal(seed, static_cast<Seat>(i++ & 3));
    while (st.phase != TurnPhase::finished) {
      const Seat s = st.turn;
      // In the draw phase the seat takes from the stock; the bot is asked only for discards.
      Action a = Action::Draw{DrawSource::stock};
      if (st.phase == TurnPhase::discard) {
        std::array<std::uint8_t, 8> v{};
        for (int k = 0; k < 8; ++k) v[k] = static_cast<std::uint8_t>(st.version >> (8 * k));
        // Seeding from hand, version and seat gives each decision its own random stream and makes
        // a hand replay identically. This hashing is part of the measured time.
        OkeyRng rng(framed_sha256({"bench-bot", seed, v, std::array<std::uint8_t, 1>{s}}));
        a = *bot_play(st, s, kRules, rng);
      }
      st = *apply_action(st, s, std::move(a), kRules);
      ++actions;
    }
    benchmark::DoNotOptimize(st);
  }
  state.counters["hands/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // An average over the hands played: 400 actions in 5 iterations would give 80.
  state.counters["actions/hand"] = static_cast<double>(actions) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BotHand);

}  // namespace

BENCHMARK_MAIN();
