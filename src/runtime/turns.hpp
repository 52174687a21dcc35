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
//
// KeyedTurns keeps one such queue per key, made when a turn of the key is taken and dropped with
// the last turn of it, so keys used once leave nothing behind:
//
//   rt::KeyedTurns turns;
//   rt::KeyedTurn turn = turns.take("match", match_id);   // where the order is decided
//   co_await turn.wait();                                 // every earlier turn of the key passed

#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

class KeyedTurn;

// Turn queues by key. A key is a group's name (a name of the code, without NUL) and a text: the
// turns of two groups never meet, whatever their texts. Taking, passing and the counts are safe
// from any thread.
class KeyedTurns {
 public:
  struct State;

  KeyedTurns();
  KeyedTurns(const KeyedTurns&) = delete;
  KeyedTurns& operator=(const KeyedTurns&) = delete;

  // The next turn of the key, after every turn of it taken before. Never waits.
  KeyedTurn take(std::string_view group, std::string_view key);
  // Turns of the key held now, waiting or acting (for tests and diagnostics).
  std::size_t held(std::string_view group, std::string_view key) const;
  // Keys with a turn held now.
  std::size_t keys() const;

 private:
  std::shared_ptr<State> state_;
};

class KeyedTurn {
 public:
  // No turn: waiting ends at once and nothing passes.
  KeyedTurn() = default;
  KeyedTurn(KeyedTurn&& other) noexcept = default;
  KeyedTurn& operator=(KeyedTurn&& other) noexcept;
  KeyedTurn(const KeyedTurn&) = delete;
  KeyedTurn& operator=(const KeyedTurn&) = delete;
  ~KeyedTurn() { pass(); }

  // Resumes once every earlier turn of the key has passed. One wait per turn.
  Turn::WaitAwaiter wait() noexcept { return turn_.wait(); }
  // Gives the turn up, as Turn::pass does; the key's queue goes with its last turn.
  void pass() noexcept;

 private:
  friend class KeyedTurns;
  KeyedTurn(std::shared_ptr<KeyedTurns::State> owner, std::string key, Turn turn) noexcept
      : owner_(std::move(owner)), key_(std::move(key)), turn_(std::move(turn)) {}

  std::shared_ptr<KeyedTurns::State> owner_;  // null without a turn, or once passed
  std::string key_;
  Turn turn_;
};

}  // namespace veltrom::rt
