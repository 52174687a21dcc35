#include "runtime/stop.hpp"

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "core/fault.hpp"
#include "runtime/runtime.hpp"

namespace veltrom::rt {

struct StopSignal::State {
  mutable std::mutex mu;
  bool stopped = false;
  std::uint64_t next_id = 0;
  // The timers of the sleeps in progress. A timer is started and cancelled only under `mu`, so
  // the two never meet on one timer.
  std::unordered_map<std::uint64_t, std::shared_ptr<asio::steady_timer>> timers;
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

void StopSignal::request() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  for (auto& [id, timer] : state_->timers) timer->cancel();
}

bool StopSignal::requested() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

bool StopSignal::SleepAwaiter::await_ready() const noexcept {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

bool StopSignal::SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) core::fault("sleep awaited outside the runtime");
  std::lock_guard lock(state_->mu);
  if (state_->stopped) return false;
  const std::uint64_t id = state_->next_id++;
  auto timer = std::make_shared<asio::steady_timer>(runtime->io_context(), deadline_);
  state_->timers.emplace(id, timer);
  timer->async_wait([state = state_, timer, id, h](const std::error_code&) {
    {
      std::lock_guard done(state->mu);
      state->timers.erase(id);
    }
    h.resume();
  });
  return true;
}

bool StopSignal::SleepAwaiter::await_resume() const noexcept {
  std::lock_guard lock(state_->mu);
  return !state_->stopped;
}

}  // namespace veltrom::rt
