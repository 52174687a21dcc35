#pragma once

// A request to stop, for tasks that run until shut-down: a task sleeps against it and wakes at
// once when the stop is requested.
//
//   auto stop = std::make_shared<rt::StopSignal>();
//   while (co_await stop->sleep_until(rt::Clock::now() + period)) { ... }   // false once stopped
//   stop->request();                                                        // from any thread

#include <chrono>
#include <coroutine>
#include <memory>

namespace veltrom::rt {

class StopSignal {
 public:
  struct State;

  class SleepAwaiter {
   public:
    SleepAwaiter(std::shared_ptr<State> state, std::chrono::steady_clock::time_point deadline) noexcept
        : state_(std::move(state)), deadline_(deadline) {}
    bool await_ready() const noexcept;
    // Only inside a task running on a runtime.
    bool await_suspend(std::coroutine_handle<> h);
    // True when the deadline came, false when the stop was requested.
    bool await_resume() const noexcept;

   private:
    std::shared_ptr<State> state_;
    std::chrono::steady_clock::time_point deadline_;
  };

  StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // Wakes every task sleeping against the signal; later sleeps end at once. Idempotent.
  void request();
  bool requested() const;

  SleepAwaiter sleep_until(std::chrono::steady_clock::time_point deadline) const noexcept {
    return SleepAwaiter(state_, deadline);
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veltrom::rt
