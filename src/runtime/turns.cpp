#include "runtime/turns.hpp"

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "runtime/runtime.hpp"

namespace veltrom::rt {

struct TurnQueue::State {
  struct Waiter {
    std::coroutine_handle<> handle;
    Runtime* runtime = nullptr;
  };

  std::mutex mu;
  std::uint64_t next = 0;          // the number the next take() gives
  std::uint64_t serving = 0;       // the turn that may act now
  std::set<std::uint64_t> passed;  // turns given up before they were reached
  std::map<std::uint64_t, Waiter> waiting;

  // Under `mu`: moves on past `serving` and every turn already given up; the waiter of the new
  // turn, if it waits already.
  Waiter advance() {
    ++serving;
    while (!passed.empty() && *passed.begin() == serving) {
      passed.erase(passed.begin());
      ++serving;
    }
    Waiter w;
    if (auto it = waiting.find(serving); it != waiting.end()) {
      w = it->second;
      waiting.erase(it);
    }
    return w;
  }
};

TurnQueue::TurnQueue() : state_(std::make_shared<State>()) {}

Turn TurnQueue::take() {
  std::lock_guard lock(state_->mu);
  return Turn(state_, state_->next++);
}

std::size_t TurnQueue::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiting.size();
}

Turn& Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    pass();
    state_ = std::move(other.state_);
    number_ = other.number_;
  }
  return *this;
}

void Turn::pass() noexcept {
  if (!state_) return;
  TurnQueue::State::Waiter next;
  {
    std::lock_guard lock(state_->mu);
    if (state_->serving == number_) {
      next = state_->advance();
    } else {
      state_->passed.insert(number_);
      state_->waiting.erase(number_);
    }
  }
  state_.reset();
  if (next.handle) detail::resume_on(next.runtime, next.handle);
}

bool Turn::WaitAwaiter::await_ready() const noexcept {
  if (!turn_.state_) return true;
  std::lock_guard lock(turn_.state_->mu);
  return turn_.state_->serving == turn_.number_;
}

bool Turn::WaitAwaiter::await_suspend(std::coroutine_handle<> h) noexcept {
  std::lock_guard lock(turn_.state_->mu);
  if (turn_.state_->serving == turn_.number_) return false;
  turn_.state_->waiting[turn_.number_] = TurnQueue::State::Waiter{h, Runtime::current()};
  return true;
}

}  // namespace veltrom::rt
