// Frames per second through the host's inbound task: each frame is opened against its link,
// handed to the referee under the registry lock, the replies sealed for the other seats and the
// host's seat view emitted to the page. The data channels are the in-memory stack's, left closed
// so that frames are sealed but not kept.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "okey/seat_view.hpp"
#include "okey_transport/game_runtime.hpp"
#include "okey_transport/runtime_tasks.hpp"
#include "support/match_fixture.hpp"

namespace {

using namespace veltrom;
using namespace veltrom::okey_transport;
using Channel = test::MatchBench::Channel;
using W = WireMessage;

const std::string kMatch = "0123456789abcdef0123456789abcdef";

class CountingPage final : public platform::PageEmitter {
 public:
  void emit(std::string_view, std::string) override { count.fetch_add(1, std::memory_order_release); }
  void emit_to(std::string_view, std::string_view, std::string) override {}
  std::atomic<std::uint64_t> count{0};
};

okey::Hash32 seed(std::uint8_t tag) {
  okey::Hash32 s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(tag * 29 + i);
  return s;
}

// A hosted match whose own seat is played by the referee's bot at once, so that every turn of
// seats 1 to 3 arrives as a frame.
MatchRuntime bot_hosted() {
  auto game = start_game(kMatch, okey::standard_game_settings(), seed(3), seed(4), 1'700'000'000'000);
  if (!game) throw std::runtime_error(game.error());
  MatchRuntime runtime = std::move(game->runtime);
  runtime.authority->controls[0] = okey::Control::bot();
  (void)okey::host_autoplay(*runtime.authority);
  return runtime;
}

struct Move {
  std::uint8_t seat;
  WireMessage message;
};

// The moves of seats 1 to 3 for one whole hand, each checked on a copy: a stock draw, then the
// first tile of the hand that the rules let go.
std::vector<Move> one_hand(MatchRuntime runtime) {
  std::vector<Move> moves;
  auto& host = *runtime.authority;
  const auto play = [&](std::uint8_t seat, int n, okey::Action action) {
    W::Move move;
    move.matchId = kMatch;
    move.seat = seat;
    move.clientMoveId = std::string("m").append(std::to_string(n));
    move.epoch = host.epoch;
    move.baseVersion = host.version;
    move.action = std::move(action);
    const auto before = host.version;
    (void)handle_peer_message(runtime, seat, move);
    if (host.version == before) return false;
    moves.push_back({seat, std::move(move)});
    return true;
  };
  for (int n = 0; host.round.phase != okey::TurnPhase::finished; ++n) {
    const std::uint8_t seat = host.round.turn;
    if (seat == 0) throw std::runtime_error("the bot seat did not move");
    bool played = false;
    if (host.round.phase == okey::TurnPhase::draw) {
      played = play(seat, n, okey::Action::Draw{});
    } else {
      for (auto tile : okey::host_seat_view(host, seat).ownHand) {
        played = play(seat, n, okey::Action::Discard{tile});
        if (played) break;
      }
    }
    if (!played) throw std::runtime_error("no move found");
  }
  return moves;
}

struct Rig {
  Rig() : page(std::make_shared<CountingPage>()), registry(std::make_shared<GameRegistry>()) {
    registry->emitter.install(page);
    bench.link(kMatch, 0, {{1, Channel::closed}, {2, Channel::closed}, {3, Channel::closed}});
    auto [tx, rx] = rt::unbounded_channel<IncomingFrame>();
    frames_tx = std::make_unique<rt::Sender<IncomingFrame>>(std::move(tx));
    rt::spawn(bench.runtime, frame_in_task(std::move(rx), registry, bench.parts.transport));
  }
  ~Rig() { frames_tx.reset(); }

  void reset(const MatchRuntime& runtime) {
    bench.run([&]() -> rt::Task<void> {
      {
        auto guard = co_await registry->lock.lock();
        registry->matches.insert_or_assign(kMatch, runtime);
      }
      auto guard = co_await bench.transport().links_lock.lock();
      bench.transport().links.at(kMatch).frames.senders.clear();
    }());
  }

  // Feeds the frames as fast as the channel takes them and waits until each has been handled.
  void pump(const std::vector<IncomingFrame>& frames) {
    const std::uint64_t target = page->count.load(std::memory_order_acquire) + frames.size();
    for (const auto& frame : frames) {
      while (!frames_tx->try_send(frame)) std::this_thread::yield();
    }
    while (page->count.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }

  test::MatchBench bench;
  std::shared_ptr<CountingPage> page;
  std::shared_ptr<GameRegistry> registry;
  std::unique_ptr<rt::Sender<IncomingFrame>> frames_tx;
};

void run(benchmark::State& state, const MatchRuntime& start, const std::vector<IncomingFrame>& frames) {
  Rig rig;
  for (auto _ : state) {
    state.PauseTiming();
    rig.reset(start);
    state.ResumeTiming();
    rig.pump(frames);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames.size()));
  state.counters["frames"] = static_cast<double>(frames.size());
}

// A whole hand of moves from seats 1 to 3: each accepted, published to every seat.
void BM_HostInboundMoves(benchmark::State& state) {
  const MatchRuntime start = bot_hosted();
  test::MatchBench sealer;
  std::vector<IncomingFrame> frames;
  for (auto& move : one_hand(start)) frames.push_back(sealer.frame_from(kMatch, move.seat, move.message));
  run(state, start, frames);
}
BENCHMARK(BM_HostInboundMoves)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pings from seats 1 to 3: the floor of a frame's cost (open, lookup, presence, seat view).
void BM_HostInboundPings(benchmark::State& state) {
  const MatchRuntime start = bot_hosted();
  test::MatchBench sealer;
  std::vector<IncomingFrame> frames;
  for (int i = 0; i < 300; ++i) {
    const auto seat = static_cast<std::uint8_t>(1 + i % 3);
    frames.push_back(sealer.frame_from(kMatch, seat, W::Ping{kMatch}));
  }
  run(state, start, frames);
}
BENCHMARK(BM_HostInboundPings)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
