#pragma once

// Benchmarks whose every iteration runs in a child process of its own (support/self_child.hpp),
// so that a peak resident set is the measured call's alone. Each child prints one line:
//   <seconds> <base MiB> <peak MiB> <figure>
// the time of the measured call, the resident set before it, the process's peak, and one figure
// of the benchmark's own (decoding time, processor time, ...).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/self_child.hpp"

namespace veltrom::bench {

// Runs this program with `args` once per iteration of `state`, timing each iteration with the
// child's seconds, and sets base_MiB, peak_MiB and extra_MiB (peak minus base) from the child
// whose memory rose most. Returns the mean of the children's own figure; none when a child failed
// (the benchmark then reports why).
inline std::optional<double> run_children(benchmark::State& state, const std::vector<std::string>& args) {
  struct Figures {
    double seconds = 0, base = 0, peak = 0, figure = 0;
  } f, worst;
  bool first = true;
  double total = 0;
  for (auto _ : state) {
    auto out = test::run_self(args);
    if (!out || std::sscanf(out->c_str(), "%lf %lf %lf %lf", &f.seconds, &f.base, &f.peak, &f.figure) != 4) {
      const std::string error =
          "child " + args.front() + " failed (" + (out ? std::string("bad output") : out.error()) + ")";
      state.SkipWithError(error.c_str());
      return std::nullopt;
    }
    state.SetIterationTime(f.seconds);
    total += f.figure;
    if (first || f.peak - f.base > worst.peak - worst.base) worst = f;
    first = false;
  }
  state.counters["base_MiB"] = worst.base;
  state.counters["peak_MiB"] = worst.peak;
  state.counters["extra_MiB"] = worst.peak - worst.base;
  return total / static_cast<double>(state.iterations());
}

}  // namespace veltrom::bench
