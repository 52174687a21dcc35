// System commands and push-to-talk: the costs that hold the event loop (the process listing,
// the app information) or run many times a second (a push-to-talk poll on the X server's key
// map), and the signature check of an update package.

#include <benchmark/benchmark.h>

#include <fstream>

#include "app/minisign.hpp"
#include "commands/process_cmds.hpp"
#include "commands/ptt_cmds.hpp"
#include "commands/system_cmds.hpp"
#include "core/lifecycle.hpp"
#include "dispatch/page_emitter.hpp"
#include "json/write.hpp"
#include "platform/key_state.hpp"
#include "platform/process_list.hpp"
#include "support/fake_key_state.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace veltrom;

// list_running_apps as the command answers it: /proc walk, names, de-duplication, sort, JSON.
void BM_ListRunningApps(benchmark::State& state) {
  std::size_t entries = 0;
  for (auto _ : state) {
    auto apps = commands::running_apps(platform::running_process_names());
    entries = apps.size();
    benchmark::DoNotOptimize(json::to_compact(commands::running_apps_json(apps)));
  }
  state.counters["processes"] = static_cast<double>(platform::running_process_names().size());
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ListRunningApps)->Unit(benchmark::kMicrosecond);

// The sort alone, over 500 names of mixed case (the Unicode lower-casing of every key).
void BM_RunningAppsSort(benchmark::State& state) {
  std::vector<std::string> names;
  names.reserve(500);
  for (int i = 0; i < 500; ++i) names.push_back((i % 3 ? "Proc" : "proc") + std::to_string(i * 7919 % 1000) + ".exe");
  for (auto _ : state) benchmark::DoNotOptimize(commands::running_apps(names));
}
BENCHMARK(BM_RunningAppsSort)->Unit(benchmark::kMicrosecond);

void BM_Diagnostics(benchmark::State& state) {
  auto core = core::make_core_state();
  for (auto _ : state) benchmark::DoNotOptimize(json::to_compact(commands::diagnostics(*core)));
}
BENCHMARK(BM_Diagnostics);

class NoEvents final : public dispatch::PageEmitter {
 public:
  void emit(std::string_view, std::string) override {}
  void emit_to(std::string_view, std::string_view, std::string) override {}
};

// One bound poll of the listener on the X server of $DISPLAY: one key map query and the checks.
void BM_PttPollX11(benchmark::State& state) {
  auto keys = platform::make_x11_key_state();
  auto ptt = std::make_shared<commands::PushToTalk>(nullptr);
  (void)ptt->store_binding(commands::PttBinding{.vk = 32, .ctrl = true});
  NoEvents events;
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no X display");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ptt->poll_once(*keys, events));
}
BENCHMARK(BM_PttPollX11)->Unit(benchmark::kMicrosecond);

// The same poll's own logic, on a keyboard in memory.
void BM_PttPollLogic(benchmark::State& state) {
  test::FakeKeyState keys;
  keys.press(32);
  keys.press(17);
  auto ptt = std::make_shared<commands::PushToTalk>(nullptr);
  (void)ptt->store_binding(commands::PttBinding{.vk = 32, .ctrl = true, .alt = true});
  NoEvents events;
  for (auto _ : state) {
    keys.asked.clear();
    benchmark::DoNotOptimize(ptt->poll_once(keys, events));
  }
}
BENCHMARK(BM_PttPollLogic);

// Verifying a package of the given size in MiB from disk (BLAKE2b-512 and two Ed25519 checks).
void BM_VerifyPackage(benchmark::State& state) {
  test::TempDir dir;
  const auto file = dir / "package";
  {
    std::ofstream out(file, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < state.range(0); ++i) out << chunk;
  }
  test::MinisignKey key;
  auto pub = *app::parse_minisign_public_key(key.public_key_file_text());
  auto sig = *app::parse_minisign_signature(key.sign(file, "bench"));
  for (auto _ : state) {
    if (!app::minisign_verify_file(file, sig, pub)) state.SkipWithError("not verified");
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * (1 << 20));
}
BENCHMARK(BM_VerifyPackage)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
