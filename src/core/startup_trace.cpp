#include "core/startup_trace.hpp"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace veltrom::core {

namespace {

std::int64_t now_us(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

std::int64_t g_static_init_us = 0;

// Runs before the program's other constructors.
__attribute__((constructor(101))) void take_static_init_time() { g_static_init_us = now_us(CLOCK_MONOTONIC); }

// The process's start on the monotonic clock: /proc/self/stat counts it in clock ticks since
// boot (CLOCK_BOOTTIME), which runs ahead of CLOCK_MONOTONIC by the time spent suspended.
std::optional<std::int64_t> kernel_start_us() {
  std::ifstream in("/proc/self/stat");
  std::string stat;
  std::getline(in, stat);
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  std::string word;
  // starttime is the 20th field after the command name.
  for (int i = 0; i < 19 && rest >> word; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return std::nullopt;
  long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return std::nullopt;
  std::int64_t boot_offset = now_us(CLOCK_BOOTTIME) - now_us(CLOCK_MONOTONIC);
  return static_cast<std::int64_t>(ticks * 1000000ULL / static_cast<unsigned long long>(hz)) - boot_offset;
}

}  // namespace

std::int64_t monotonic_now_us() { return now_us(CLOCK_MONOTONIC); }

std::int64_t static_init_us() { return g_static_init_us; }

void trace_process_start(std::int64_t logging_us) {
  if (!startup_trace_enabled()) return;
  if (auto start = kernel_start_us()) trace_startup_at("process start", *start);
  trace_startup_at("static init", g_static_init_us);
  trace_startup_at("logging", logging_us);
}

}  // namespace veltrom::core
