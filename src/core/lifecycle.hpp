#pragma once

// The process lifecycle record, created once at start-up and shared for the whole run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace veltrom::core {

struct CoreState {
  std::chrono::steady_clock::time_point started_at;
  std::string app_id;        // "tr.veltrom.desktop.kesto"
  std::string product_name;  // "Veltrom"
  std::string phase;         // "1.3"

  // The shutting-down flag: whether the exit is under way, from the first exit request or exit
  // signal on, and never back. The process keeps one record of it, in the exit signals' handler
  // (core/exit_signals.hpp), which needs the moment it got under way; these read and set that one.
  bool shutting_down() const;
  void set_shutting_down();

  // Whole milliseconds elapsed on the monotonic clock since `started_at`; 0 when that lies ahead.
  std::uint64_t uptime_ms() const;
};

// A new record with the program's constants, started now.
std::shared_ptr<CoreState> make_core_state();

}  // namespace veltrom::core
