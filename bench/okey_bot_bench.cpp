// Practice games against bots through veltrom-ipc: okey_bot_action round trips, and whole hands.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "json/value.hpp"
#include "support/ipc_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace veltrom;

// The player's move in a view of seat 0 to move: draw from the stock, or discard the first tile.
std::string simple_move(const json::Value& view) {
  if (view.find("phase")->as_string() == "draw") return R"({"action":{"type":"draw","source":"stock"}})";
  const auto tile = view.find("ownHand")->as_array().front().as_u64();
  return R"({"action":{"type":"discard","tile":)" + std::to_string(tile) + "}}";
}

bool finished(const json::Value& view) { return view.find("phase")->as_string() == "finished"; }

class Practice {
 public:
  Practice() : ipc_({.env = {{"APPDATA", dir_.path().string()}}}) {}

  // A new game; its view.
  json::Value start() { return view_of(ipc_.call(++id_, "okey_bot_start")); }
  json::Value act(const json::Value& view) { return view_of(ipc_.call(++id_, "okey_bot_action", simple_move(view))); }

 private:
  static json::Value view_of(const json::Value& answer) {
    const json::Value* ok = answer.find("ok");
    if (ok == nullptr) throw std::runtime_error("practice command refused");
    return *ok->find("view");
  }

  test::TempDir dir_;
  test::IpcProcess ipc_;
  std::int64_t id_ = 0;
};

// One okey_bot_action per iteration, the player's draws and discards alternating (a discard
// answers after the three bots' turns as well). A finished hand starts a new game, untimed.
void BM_OkeyBotActionRoundTrip(benchmark::State& st) {
  Practice practice;
  json::Value view = practice.start();
  for (auto _ : st) {
    view = practice.act(view);
    if (finished(view)) {
      st.PauseTiming();
      view = practice.start();
      st.ResumeTiming();
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_OkeyBotActionRoundTrip)->UseRealTime()->MinTime(2.0);

// One whole practice hand per iteration: okey_bot_start, then the player's moves until the stock
// runs out (eleven okey_bot_action calls, sixty-three bot moves). The median over the repetitions
// is the figure. All repetitions share one warmed-up process.
void BM_PracticeHand(benchmark::State& st) {
  static Practice& practice = []() -> Practice& {
    static Practice p;
    json::Value view = p.start();
    while (!finished(view)) view = p.act(view);
    return p;
  }();
  for (auto _ : st) {
    json::Value view = practice.start();
    while (!finished(view)) view = practice.act(view);
    benchmark::DoNotOptimize(view);
  }
}
BENCHMARK(BM_PracticeHand)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(41)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
