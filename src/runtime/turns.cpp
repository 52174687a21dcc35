#include "runtime/turns.hpp"

#include <map>
#include <mutex>
#include <set>
#include <string>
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

struct KeyedTurns::State {
  // The queue of one key; kept while one of its turns is held.
  struct Entry {
    TurnQueue queue;
    std::size_t held = 0;
  };

  // A group's name holds no NUL, so the first one ends it: keys of two groups never meet.
  static std::string entry_key(std::string_view group, std::string_view key) {
    std::string out;
    out.reserve(group.size() + 1 + key.size());
    out += group;
    out += '\0';
    out += key;
    return out;
  }

  void forget(const std::string& key) noexcept {
    std::lock_guard lock(mu);
    const auto it = entries.find(key);
    if (it != entries.end() && --it->second.held == 0) entries.erase(it);
  }

  mutable std::mutex mu;  // held for the map's steps alone, never across a wait or a resumption
  std::map<std::string, Entry, std::less<>> entries;  // under mu
};

KeyedTurns::KeyedTurns() : state_(std::make_shared<State>()) {}

KeyedTurn KeyedTurns::take(std::string_view group, std::string_view key) {
  std::string entry = State::entry_key(group, key);
  std::lock_guard lock(state_->mu);
  State::Entry& turns = state_->entries.try_emplace(entry).first->second;
  ++turns.held;
  Turn turn = turns.queue.take();
  return KeyedTurn(state_, std::move(entry), std::move(turn));
}

std::size_t KeyedTurns::held(std::string_view group, std::string_view key) const {
  const std::string entry = State::entry_key(group, key);
  std::lock_guard lock(state_->mu);
  const auto it = state_->entries.find(entry);
  return it == state_->entries.end() ? 0 : it->second.held;
}

std::size_t KeyedTurns::keys() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

KeyedTurn& KeyedTurn::operator=(KeyedTurn&& other) noexcept {
  if (this != &other) {
    pass();
    owner_ = std::move(other.owner_);
    key_ = std::move(other.key_);
    turn_ = std::move(other.turn_);
  }
  return *this;
}

void KeyedTurn::pass() noexcept {
  if (!owner_) return;
  // The turn passes outside the map's lock, as the next one may be resumed at once; the key's
  // entry goes with the last turn held.
  turn_.pass();
  owner_->forget(key_);
  owner_.reset();
}

}  // namespace veltrom::rt
