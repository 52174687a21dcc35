// Command dispatch: in process (an inline command, a sync command with one argument, an async
// no-op through the runtime) and round trips through veltrom-ipc.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/page_emitter.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"
#include "support/ipc_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace veltrom;

// Fixture that the in-process benchmarks each build for themselves before their timed loop.
// Members are initialised in declaration order, so the dispatcher has to stay last: it is
// constructed from the table, state, runtime and emitter declared above it, and it is destroyed
// before them.
struct InProcess {
  rt::Runtime runtime{rt::Runtime::Options{.workers = 2}};
  app::ManagedState state;
  dispatch::NullEmitter events;
  dispatch::CommandTable table;
  dispatch::Dispatcher dispatcher{table, state, runtime, events};

  InProcess() {
    // The dispatcher already exists at this point, so it has to see commands that enter the table
    // after its own construction.
    app::register_all_commands(table);
    table.add_sync("bench_sync", "enabled", [](dispatch::Invocation& c) -> dispatch::CommandResult {
      return json::Value(c.args.boolean("enabled"));
    });
    table.add_async("bench_async_noop", "",
                    [](dispatch::Invocation&) -> rt::Task<dispatch::CommandResult> { co_return json::Value(nullptr); });
  }
};

void BM_DispatchInline(benchmark::State& st) {
  InProcess p;
  std::string out;
  for (auto _ : st) {
    // Nothing waits here: the loop relies on this command being answered inside handle, so that
    // `out` is filled before the next line uses it.
    p.dispatcher.handle({"app_get_hardware_acceleration_active", json::Value::object(), "main",
                         [&out](dispatch::Answer a) { out = std::move(*a); }});
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DispatchInline);

void BM_DispatchSyncWithArgument(benchmark::State& st) {
  InProcess p;
  // Parsed once outside the loop, which keeps JSON reading out of the timing. bench_sync reads
  // `enabled` and leaves `other` untouched.
  json::Value args = *json::parse(R"({"enabled":true,"other":"x"})");
  std::string out;
  for (auto _ : st) {
    p.dispatcher.handle({"bench_sync", args, "main", [&out](dispatch::Answer a) { out = std::move(*a); }});
    benchmark::DoNotOptimize(out);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DispatchSyncWithArgument);

// One async call at a time: dispatch, run on a worker, answer back.
void BM_DispatchAsyncNoopRoundTrip(benchmark::State& st) {
  InProcess p;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  for (auto _ : st) {
    {
      // Cleared before the call, because clearing it afterwards could erase an answer that had
      // already come and leave the wait below hanging. The inner scope frees the mutex before
      // handle runs.
      std::lock_guard lock(mu);
      done = false;
    }
    p.dispatcher.handle({"bench_async_noop", json::Value::object(), "main", [&](dispatch::Answer) {
                           // Notifying while the lock is held keeps the waiting thread from
                           // returning and destroying `cv` during notify_one.
                           std::lock_guard lock(mu);
                           done = true;
                           cv.notify_one();
                         }});
    std::unique_lock lock(mu);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups.
    cv.wait(lock, [&] { return done; });
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DispatchAsyncNoopRoundTrip)->UseRealTime();

// 1,000 async calls in flight at once.
void BM_DispatchAsyncNoopBurst(benchmark::State& st) {
  InProcess p;
  constexpr int kBurst = 1000;
  // Atomic because answers may be counted on both workers at once.
  std::atomic<int> answered{0};
  for (auto _ : st) {
    answered = 0;
    for (int i = 0; i < kBurst; ++i) {
      p.dispatcher.handle({"bench_async_noop", json::Value::object(), "main", [&](dispatch::Answer) { ++answered; }});
    }
    // Spins instead of sleeping, so no wake-up delay is measured. Leaving only at 1,000 answers
    // also means no callback of this burst can touch the counter after its next reset.
    while (answered.load() < kBurst) {
    }
  }
  st.SetItemsProcessed(st.iterations() * kBurst);
}
BENCHMARK(BM_DispatchAsyncNoopBurst)->UseRealTime();

// Through the veltrom-ipc process: one request, wait for its answer, next.
void BM_IpcRoundTrip(benchmark::State& st) {
  test::TempDir dir;
  // Declared after `dir`, so the process object is destroyed before its data directory.
  test::IpcProcess ipc({.env = {{"APPDATA", dir.path().string()}}});
  std::int64_t id = 0;
  for (auto _ : st) {
    auto a = ipc.call(++id, "app_get_hardware_acceleration_active");
    benchmark::DoNotOptimize(a);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_IpcRoundTrip)->UseRealTime();

// Through veltrom-ipc with 100 requests written before the answers are read.
void BM_IpcPipelined(benchmark::State& st) {
  test::TempDir dir;
  test::IpcProcess ipc({.env = {{"APPDATA", dir.path().string()}}});
  constexpr int kBatch = 100;
  std::int64_t id = 0;
  for (auto _ : st) {
    std::string lines;
    // Ids run on across batches: the second starts with id 100, so it sends and then collects 101
    // to 200.
    std::int64_t first = id + 1;
    for (int i = 0; i < kBatch; ++i) {
      lines += "{\"id\":" + std::to_string(++id) + ",\"cmd\":\"app_get_hardware_acceleration_active\"}\n";
    }
    lines.pop_back();
    ipc.send(lines);
    for (std::int64_t k = first; k <= id; ++k) benchmark::DoNotOptimize(ipc.answer(k));
  }
  st.SetItemsProcessed(st.iterations() * kBatch);
}
// Wall time, since much of the work happens in the other process and this thread's processor time
// would miss it.
BENCHMARK(BM_IpcPipelined)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
