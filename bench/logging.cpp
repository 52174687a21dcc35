// Cost of a log event: rejected by the filter (no formatting) and written (to /dev/null).
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <string>

#include "core/logging.hpp"

namespace {

using namespace veltrom::core;

void install_once() {
  static const bool done = [] {
    LogSetup s;  // default directives: info, and debug for our own tree
    s.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return install_logger(std::make_shared<Logger>(std::move(s)));
  }();
  (void)done;
}

void BM_RejectedEvent(benchmark::State& state) {
  install_once();
  const std::string user = "someone";
  for (auto _ : state) {
    VLOG_DEBUG("webrtcbin", "rejected", field("user", user), field("n", 42), field("ok", true));
  }
}
BENCHMARK(BM_RejectedEvent);

void BM_RejectedEventOwnTarget(benchmark::State& state) {
  install_once();
  for (auto _ : state) {
    VLOG_TRACE("veltrom_desktop_kesto_lib::session", "rejected", field("generation", 7));
  }
}
BENCHMARK(BM_RejectedEventOwnTarget);

void BM_WrittenEvent(benchmark::State& state) {
  install_once();
  const std::string user = "some \"one\"";
  for (auto _ : state) {
    VLOG_INFO("veltrom_desktop_kesto_lib::session", "written", field("user", user), field("n", 42), field("ok", true));
  }
}
BENCHMARK(BM_WrittenEvent);

}  // namespace

BENCHMARK_MAIN();
