#pragma once

// A lock that a task can wait on. Waiters are served strictly in arrival order: on release the
// lock passes straight to the oldest waiter, so a newcomer never overtakes it.
//
//   rt::AsyncMutex mu;
//   rt::Task<void> step() {
//     auto guard = co_await mu.lock();   // released when `guard` goes out of scope
//     ...
//   }
//
// Hold it only for short steps; never across network or disk I/O.

#include <coroutine>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace veltrom::rt {

class Runtime;

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mu) noexcept : mu_(mu) {}
    Guard(Guard&& other) noexcept : mu_(std::exchange(other.mu_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mu_ = std::exchange(other.mu_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() noexcept {
      if (mu_) std::exchange(mu_, nullptr)->unlock();
    }
    bool owns_lock() const noexcept { return mu_ != nullptr; }

   private:
    AsyncMutex* mu_ = nullptr;
  };

  struct Waiter {
    std::coroutine_handle<> handle;
    Runtime* runtime = nullptr;
    Waiter* next = nullptr;
  };

  class LockAwaiter {
   public:
    explicit LockAwaiter(AsyncMutex& mu) noexcept : mu_(mu) {}
    bool await_ready() noexcept { return mu_.try_acquire(); }
    bool await_suspend(std::coroutine_handle<> h) noexcept { return mu_.enqueue(&node_, h); }
    Guard await_resume() noexcept { return Guard(&mu_); }

   private:
    AsyncMutex& mu_;
    Waiter node_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  LockAwaiter lock() noexcept { return LockAwaiter(*this); }
  std::optional<Guard> try_lock() noexcept {
    if (try_acquire()) return Guard(this);
    return std::nullopt;
  }
  // Number of tasks waiting now (for tests and diagnostics).
  std::size_t waiting() const noexcept;

 private:
  bool try_acquire() noexcept;
  // Queues the waiter unless the lock became free; returns whether the caller suspends.
  bool enqueue(Waiter* w, std::coroutine_handle<> h) noexcept;
  void unlock() noexcept;

  mutable std::mutex mu_;
  bool locked_ = false;
  std::size_t waiting_ = 0;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

}  // namespace veltrom::rt
