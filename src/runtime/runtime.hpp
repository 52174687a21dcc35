#pragma once

// The async runtime: an io_context run by a small pool of worker threads, detached tasks,
// sleeping until a monotonic deadline, and a pool of threads for blocking work.
//
//   rt::Runtime runtime;                                  // workers start here
//   rt::spawn(runtime, [&]() -> rt::Task<void> {          // detached; the lambda lives in the task
//     co_await rt::sleep_for(std::chrono::seconds(1));
//     int n = co_await rt::blocking([] { return slow_call(); });   // runs on a blocking thread
//   });
//   int v = rt::block_on(runtime, compute());             // from a thread outside the runtime
//
// An exception that escapes a spawned task is caught at the task's boundary and logged as
// "uncaught panic"; the runtime goes on.
//
// Shutting down: whoever owns the runtime ends its tasks first (`wait_tasks` tells when they
// have), then destroys it. The destructor drops what is posted through `handle()` from then on,
// waits for the running jobs of the blocking pool and joins every thread it started; then it
// destroys the frames of the spawned tasks that have not finished (each one suspended where it
// waits, never resumed again), which releases what they hold. Whatever such a task waits on
// must therefore not resume it after the runtime is gone.

#include <chrono>
#include <concepts>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/fault.hpp"
#include "runtime/task.hpp"

namespace asio {
class io_context;
}

namespace veltrom::rt {

using Clock = std::chrono::steady_clock;

namespace detail {
struct TaskCount;
}

class Runtime {
 public:
  class Handle;

  struct Options {
    unsigned workers = 0;        // 0: the number of cores, between 2 and 8
    unsigned max_blocking = 64;  // threads of the blocking pool at most; further work queues
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Resumes the coroutine on a worker thread.
  void schedule(std::coroutine_handle<> h);
  // Runs the function on a worker thread. An exception it throws is logged as "uncaught panic".
  void post(std::move_only_function<void()> fn);
  // Runs the function on a thread of the blocking pool. An exception it throws is logged as
  // "uncaught panic".
  void post_blocking(std::move_only_function<void()> fn);

  // For code that needs asio itself (sockets, timers); include <asio.hpp> there only.
  asio::io_context& io_context() noexcept;

  // The runtime whose worker or blocking thread the caller runs on, or null.
  static Runtime* current() noexcept;

  // For threads that may outlive the runtime (a library's callbacks): they post through the
  // handle, which drops their work once the runtime has begun to shut down.
  std::shared_ptr<Handle> handle() const noexcept;

  // Spawned tasks that have not finished yet (a task suspended forever counts).
  std::size_t task_count() const noexcept;
  // Waits until no spawned task is left, at most `timeout`; whether none is. Never call it from
  // a thread of this runtime.
  bool wait_tasks(std::chrono::steady_clock::duration timeout) const;

 private:
  friend struct detail::TaskCount;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Runtime::Handle {
 public:
  explicit Handle(Runtime* runtime) noexcept : runtime_(runtime) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Runs the function on a worker, as Runtime::post does; false, with the function dropped,
  // once the runtime is shutting down.
  bool post(std::move_only_function<void()> fn);
  // From the runtime's destructor: every later post is dropped.
  void close() noexcept;

 private:
  std::mutex mu_;
  Runtime* runtime_;  // under mu_; null once closed
};

namespace detail {

// Logs an exception that escaped a task or a posted function as "uncaught panic".
void report_uncaught(const std::exception_ptr& error) noexcept;

// Resumes `h` on `runtime` when given, else at once on this thread.
void resume_on(Runtime* runtime, std::coroutine_handle<> h);

// Keeps a spawned task's frame on its runtime's list from its start to the end of the frame.
struct TaskCount {
  static void started(Runtime& runtime, std::coroutine_handle<> frame);
  static void ended(Runtime& runtime, std::coroutine_handle<> frame) noexcept;
};

struct Detached {
  struct promise_type {
    Runtime* owner = nullptr;  // set by spawn; the frame leaves the owner's list when it ends

    ~promise_type() {
      if (owner != nullptr) TaskCount::ended(*owner, std::coroutine_handle<promise_type>::from_promise(*this));
    }
    Detached get_return_object() noexcept { return Detached{std::coroutine_handle<promise_type>::from_promise(*this)}; }
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_never final_suspend() const noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { report_uncaught(std::current_exception()); }
  };
  std::coroutine_handle<promise_type> handle;
};

inline Detached run_detached(Task<void> task) { co_await std::move(task); }

template <class F>
Detached run_detached_fn(F fn) {
  co_await fn();
}

inline void start_detached(Runtime& runtime, Detached task) {
  try {
    TaskCount::started(runtime, task.handle);
  } catch (...) {
    task.handle.destroy();  // not started, not listed: nothing else would end it
    throw;
  }
  task.handle.promise().owner = &runtime;
  runtime.schedule(task.handle);
}

}  // namespace detail

// Starts a task on the runtime without keeping a handle to it.
inline void spawn(Runtime& runtime, Task<void> task) {
  detail::start_detached(runtime, detail::run_detached(std::move(task)));
}

// Starts `fn()` (which returns a Task<void>) on the runtime. The callable is kept inside the
// detached task, so a coroutine lambda's captures live as long as the task.
template <class F>
requires std::invocable<F&> && std::same_as<std::invoke_result_t<F&>, Task<void>>
void spawn(Runtime& runtime, F fn) { detail::start_detached(runtime, detail::run_detached_fn(std::move(fn))); }

// Runs the task on the runtime and waits for its result on the calling thread. Never call it
// from a worker thread of the same runtime.
template <class T>
T block_on(Runtime& runtime, Task<T> task) {
  std::promise<T> result;
  std::future<T> done = result.get_future();
  spawn(runtime, [&result, t = std::move(task)]() mutable -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        result.set_value();
      } else {
        result.set_value(co_await std::move(t));
      }
    } catch (...) {
      result.set_exception(std::current_exception());
    }
  });
  return done.get();
}

// co_await sleep_until(deadline): resumes on a worker at or after the deadline of the monotonic
// clock. Only inside a task running on a runtime.
class SleepAwaiter {
 public:
  explicit SleepAwaiter(Clock::time_point deadline) noexcept : deadline_(deadline) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h);
  void await_resume() const noexcept {}

 private:
  Clock::time_point deadline_;
};

inline SleepAwaiter sleep_until(Clock::time_point deadline) noexcept { return SleepAwaiter(deadline); }
inline SleepAwaiter sleep_for(Clock::duration d) noexcept { return SleepAwaiter(Clock::now() + d); }

// co_await blocking(fn): runs fn on the blocking pool and resumes the task on a worker with its
// result; an exception thrown by fn is rethrown in the task.
template <class F>
class BlockingAwaiter {
 public:
  using Result = std::invoke_result_t<F&>;

  explicit BlockingAwaiter(F fn) : fn_(std::move(fn)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    Runtime* runtime = Runtime::current();
    if (runtime == nullptr) {
      core::fault("blocking work awaited outside the runtime");
    }
    runtime->post_blocking([this, runtime, h] {
      try {
        if constexpr (std::is_void_v<Result>) {
          fn_();
          value_.emplace();
        } else {
          value_.emplace(fn_());
        }
      } catch (...) {
        error_ = std::current_exception();
      }
      runtime->schedule(h);
    });
  }
  Result await_resume() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<Result>) return std::move(*value_);
  }

 private:
  struct Unit {};
  F fn_;
  std::optional<std::conditional_t<std::is_void_v<Result>, Unit, Result>> value_;
  std::exception_ptr error_;
};

template <class F>
BlockingAwaiter<F> blocking(F fn) {
  return BlockingAwaiter<F>(std::move(fn));
}

// Runs fn on the blocking pool without waiting for it (a listener, a long transfer).
inline void spawn_blocking(Runtime& runtime, std::move_only_function<void()> fn) {
  runtime.post_blocking(std::move(fn));
}

}  // namespace veltrom::rt
