#pragma once

// Turns handed out in one order and served in that order. A task takes its turn where the order
// is decided (under some other lock), lets that lock go, and waits for the turn only when it is
// about to act, so work decided in one order is also done in that order.
//
//   rt::TurnQueue turns;
//   rt::Turn turn = turns.take();   // under the lock that decides the order
//   ...                             // the lock released
//   co_await turn.wait();           // every earlier turn has passed
//   ...                             // act
//   // the turn passes when `turn` is destroyed, awaited or not

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace veltrom::rt {

class Turn;

class TurnQueue {
 public:
  struct State;

  TurnQueue();
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  // The next turn, after every turn taken before.
  Turn take();
  // Number of turns waiting now (for tests and diagnostics).
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

class Turn {
 public:
  class WaitAwaiter {
   public:
    explicit WaitAwaiter(Turn& turn) noexcept : turn_(turn) {}
    bool await_ready() const noexcept;
    bool await_suspend(std::coroutine_handle<> h) noexcept;
    void await_resume() const noexcept {}

   private:
    Turn& turn_;
  };

  // No turn: waiting ends at once and nothing passes.
  Turn() = default;
  Turn(std::shared_ptr<TurnQueue::State> state, std::uint64_t number) noexcept
      : state_(std::move(state)), number_(number) {}
  Turn(Turn&& other) noexcept = default;
  Turn& operator=(Turn&& other) noexcept;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  ~Turn() { pass(); }

  // Resumes once every earlier turn has passed. One wait per turn.
  WaitAwaiter wait() noexcept { return WaitAwaiter(*this); }
  // Gives the turn up (the next one may go); a turn not reached yet is skipped when it comes.
  void pass() noexcept;

 private:
  std::shared_ptr<TurnQueue::State> state_;
  std::uint64_t number_ = 0;
};

}  // namespace veltrom::rt
