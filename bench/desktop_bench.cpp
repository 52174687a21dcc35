// veltrom-desktop under Xvfb: start-up to the main window on screen and the idle resident
// memory of the process; the page -> command -> page round trip through the bridge and the
// dispatcher. Needs an X display: `make bench` runs the benchmarks under scripts/test-env.sh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/backend.hpp"
#include "shell_gtk/desktop.hpp"
#include "shell_gtk/gui_harness.hpp"
#include "support/desktop_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace veltrom;
using namespace std::chrono_literals;

bool have_display(benchmark::State& state) {
  if (std::getenv("DISPLAY") != nullptr) return true;
  state.SkipWithError("needs an X display: run under scripts/test-env.sh");
  return false;
}

void BM_StartupToMainWindowShown(benchmark::State& state) {
  if (!have_display(state)) return;
  long rss = 0, web_rss = 0;
  for (auto _ : state) {
    test::TempDir home;
    test::XWindows x;
    auto started = std::chrono::steady_clock::now();
    test::DesktopProcess app(home);
    std::optional<test::XWindows::Id> window;
    while (!(window = x.find("Veltrom", app.pid())) || !x.viewable(*window)) {
      if (app.exited() || std::chrono::steady_clock::now() - started > 30s) {
        state.SkipWithError("the main window did not come up");
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    // Idle: the page has loaded and nothing happens.
    std::this_thread::sleep_for(3s);
    rss = test::resident_kib(app.pid());
    web_rss = 0;
    for (pid_t child : test::child_processes(app.pid())) web_rss += std::max(0L, test::resident_kib(child));
    app.kill();
  }
  state.counters["idle_rss_kib"] = static_cast<double>(rss);
  state.counters["web_processes_rss_kib"] = static_cast<double>(web_rss);
}
BENCHMARK(BM_StartupToMainWindowShown)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// A page whose bridge hands its calls to `invoke`; 10,000 calls of a command that answers at
// once, one after the other, each awaited by the page.
void page_round_trips(benchmark::State& state, const std::function<shell_gtk::InvokeHandler(app::Backend&)>& make) {
  if (!have_display(state)) return;
  test::TempDir home;
  test::ScopedEnv appdata("APPDATA", home.path().c_str());
  test::ScopedEnv quiet("VELTROM_LOG", "warn");
  test::ensure_gtk();
  app::Backend backend;
  test::write_text(home / "front" / "index.html", "<!doctype html><title>bench</title>");
  shell_gtk::ShellOptions options;
  options.assets = std::make_shared<assets::FolderAssetProvider>(home / "front");
  options.invoke = make(backend);
  auto shell = std::make_shared<shell_gtk::GtkShell>(std::move(options));
  backend.start(shell, shell.get());
  auto main = shell_gtk::main_window_options();
  main.visible = true;
  if (!shell->create_window(main) || !test::wait_loaded(*shell, "main")) {
    state.SkipWithError("the page did not load");
    return;
  }
  const std::string body =
      "const ipc = window.__VELTROM_IPC__; let n = 0;"
      "for (let i = 0; i < 10000; i++) { if (await ipc.invoke('app_get_hardware_acceleration_active') !== null) n++; }"
      "return n;";
  for (auto _ : state) {
    auto r = test::run_js(*shell, "main", body);
    if (r != "10000") {
      state.SkipWithError(("unexpected answer: " + r).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}

// Through the dispatcher: `app_get_hardware_acceleration_active`, answered inside it.
void BM_PageCommandRoundTrip(benchmark::State& state) {
  page_round_trips(state, [](app::Backend& backend) { return shell_gtk::backend_invoke_handler(backend); });
}
BENCHMARK(BM_PageCommandRoundTrip)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bridge alone: a handler that answers true at once.
void BM_PageBridgeRoundTrip(benchmark::State& state) {
  page_round_trips(state, [](app::Backend&) -> shell_gtk::InvokeHandler {
    return [](const shell_gtk::IpcCall& call) {
      call.reply->resolve("true");
      return true;
    };
  });
}
BENCHMARK(BM_PageBridgeRoundTrip)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
