/*
 * Fills the process record and answers from it: uptime is measured from the record's own start
 * instant, while the shutting-down flag is passed through to the exit signals' process-wide
 * record, so that separate CoreState objects agree on whether the exit is under way.
 */
#include "core/lifecycle.hpp"

#include "core/exit_signals.hpp"
#include "core/identity.hpp"

namespace veltrom::core {

std::uint64_t CoreState::uptime_ms() const {
  auto elapsed = std::chrono::steady_clock::now() - started_at;
  if (elapsed.count() < 0) return 0;  // a start instant later than now
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

bool CoreState::shutting_down() const { return exit_is_under_way(); }

void CoreState::set_shutting_down() { exit_under_way(); }

std::shared_ptr<CoreState> make_core_state() {
  auto state = std::make_shared<CoreState>();
  state->started_at = std::chrono::steady_clock::now();
  state->app_id = std::string(kIdentifier);
  state->product_name = std::string(kProductName);
  state->phase = "1.3";
  return state;
}

}  // namespace veltrom::core
