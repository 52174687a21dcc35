#pragma once

// The start-up trace: each phase of a start is logged at trace level under the target
// "veltrom_startup" with its reading of the monotonic clock, `monotonic_us` (CLOCK_MONOTONIC in
// microseconds, the same clock in every process of the machine), and `since_start_ms`, the time
// since the program's own code began to run. Off unless the filter asks for it:
//   VELTROM_LOG=info,veltrom_desktop_kesto_lib=debug,veltrom_startup=trace

#include <cstdint>
#include <string_view>

#include "core/logging.hpp"

namespace veltrom::core {

inline constexpr std::string_view kStartupTarget = "veltrom_startup";

// Whether the filter lets the start-up trace through.
inline bool startup_trace_enabled() { return log_enabled(LogLevel::trace, kStartupTarget); }

// The monotonic clock now, in microseconds.
std::int64_t monotonic_now_us();
// When the program's own code began to run, on the same clock.
std::int64_t static_init_us();

// Logs one phase that happened at `at_us`; `fields` follow the two times.
template <typename... Fields>
void trace_startup_at(std::string_view phase, std::int64_t at_us, Fields... fields) {
  if (!startup_trace_enabled()) return;
  log_event(LogLevel::trace, kStartupTarget, phase,
            {field("monotonic_us", at_us),
             field("since_start_ms", static_cast<double>(at_us - static_init_us()) / 1000.0), fields...});
}

// Logs one phase, now.
template <typename... Fields>
void trace_startup(std::string_view phase, Fields... fields) {
  if (startup_trace_enabled()) trace_startup_at(phase, monotonic_now_us(), fields...);
}

// Logs the phases that come before logging can be written: "process start", when the kernel
// started the process (to its 10 ms clock tick, so it includes loading the libraries), "static
// init", when the program's own code began to run, and "logging", when the logger was installed
// (`logging_us`, a reading of `monotonic_now_us`).
void trace_process_start(std::int64_t logging_us);

}  // namespace veltrom::core
