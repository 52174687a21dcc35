// Time from okey_transport_open to "channel_open" on both sides between two veltrom-ipc
// processes on loopback, the benchmark relaying the signalling as the pages would. Each
// repetition opens a new match; the median is the figure to read. One match is opened before
// the measured ones: the first open of a process also starts GStreamer and loads its plugins.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/okey_ipc_seats.hpp"

namespace {

std::string match_id(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", n + 1);
  return buf;
}

void BM_OpenToChannelOpen(benchmark::State& state) {
  static int matches = 0;
  static auto seats = [] {
    auto s = std::make_unique<veltrom::test::OkeyIpcSeats>(2);
    s->open_and_connect(match_id(matches++));  // warm-up
    return s;
  }();
  for (auto _ : state) {
    auto outcome = seats->open_and_connect(match_id(matches++));
    if (!outcome.connected || !outcome.failures.empty()) {
      state.SkipWithError(outcome.failures.empty() ? "not connected" : outcome.failures.front().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(outcome.elapsed).count());
  }
}
BENCHMARK(BM_OpenToChannelOpen)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(25)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
