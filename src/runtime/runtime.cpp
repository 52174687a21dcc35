#include "runtime/runtime.hpp"

#include "core/fault.hpp"
#include "core/logging.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace veltrom::rt {

namespace {

thread_local Runtime* t_current = nullptr;

unsigned default_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 2u, 8u);
}

void run_guarded(std::move_only_function<void()>& fn) noexcept {
  try {
    fn();
  } catch (...) {
    detail::report_uncaught(std::current_exception());
  }
}

// Threads for blocking work, started on demand up to a limit and ended after a while idle. A
// thread that ends idle leaves its handle to be joined by the next submit or by `stop`; `stop`
// waits for the running jobs and joins every thread, so none outlives the runtime.
class BlockingPool {
 public:
  BlockingPool(Runtime* owner, unsigned max_threads) : owner_(owner), max_threads_(max_threads) {}
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() { stop(); }

  void submit(std::move_only_function<void()> job) {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu_);
      if (stopping_) return;
      jobs_.push_back(std::move(job));
      if (idle_ > 0) {
        cv_.notify_one();
      } else if (threads_.size() < max_threads_) {
        auto self = threads_.emplace(threads_.end());
        *self = std::thread([this, self] { work(self); });
      }
      ended.swap(ended_);
    }
    for (auto& t : ended) t.join();
  }

  // Refuses further jobs, drops the queued ones, waits for the running ones and joins every
  // thread.
  void stop() {
    std::deque<std::move_only_function<void()>> dropped;
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      dropped.swap(jobs_);
      cv_.notify_all();
      for (auto& t : threads_) threads.push_back(std::move(t));
      threads_.clear();
      for (auto& t : ended_) threads.push_back(std::move(t));
      ended_.clear();
    }
    for (auto& t : threads) t.join();
  }

 private:
  void work(std::list<std::thread>::iterator self) {
    t_current = owner_;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) break;
      if (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(10), [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woke) {
          // Idle too long: the handle goes to the list of threads to join.
          ended_.push_back(std::move(*self));
          threads_.erase(self);
          break;
        }
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_guarded(job);
      job = nullptr;  // what the job holds goes before the lock is taken again
      lock.lock();
    }
    t_current = nullptr;
  }

  Runtime* owner_;
  const unsigned max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::list<std::thread> threads_;  // running; `stop` takes their handles
  std::vector<std::thread> ended_;  // ended idle, not joined yet
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct Runtime::Impl {
  Impl(Runtime* owner, unsigned max_blocking)
      : blocking(owner, max_blocking), handle(std::make_shared<Handle>(owner)) {}

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  BlockingPool blocking;
  std::shared_ptr<Handle> handle;

  // Destroys the frames of the spawned tasks still listed; only once no thread of the runtime
  // runs any more.
  void destroy_unfinished_tasks() noexcept;

  mutable std::mutex tasks_mu;
  mutable std::condition_variable tasks_done;
  std::unordered_set<void*> tasks;  // the frames of the spawned tasks not ended yet; under tasks_mu
};

void Runtime::Impl::destroy_unfinished_tasks() noexcept {
  // One at a time, without the lock: a frame's end takes it to leave the list, and what a frame
  // releases may end or even spawn other tasks (which never run now, and go the same way).
  for (;;) {
    void* frame = nullptr;
    {
      std::lock_guard lock(tasks_mu);
      if (tasks.empty()) return;
      frame = *tasks.begin();
    }
    std::coroutine_handle<>::from_address(frame).destroy();
  }
}

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(this, std::max(1u, options.max_blocking))) {
  unsigned n = options.workers ? options.workers : default_workers();
  impl_->workers.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    impl_->workers.emplace_back([this] {
      t_current = this;
      impl_->io.run();
      t_current = nullptr;
    });
  }
}

Runtime::~Runtime() {
  // Posts from outside are dropped from now on. The blocking jobs still running finish while the
  // workers run (a job's task is resumed through them); then the workers stop. Handlers left in
  // the queue are destroyed with the io_context, without running. A spawned task that has not
  // finished by then never resumes: its frame is destroyed, with everything it holds.
  impl_->handle->close();
  impl_->blocking.stop();
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
  impl_->destroy_unfinished_tasks();
}

void Runtime::schedule(std::coroutine_handle<> h) {
  asio::post(impl_->io, [h] { h.resume(); });
}

void Runtime::post(std::move_only_function<void()> fn) {
  asio::post(impl_->io, [fn = std::move(fn)]() mutable { run_guarded(fn); });
}

void Runtime::post_blocking(std::move_only_function<void()> fn) { impl_->blocking.submit(std::move(fn)); }

asio::io_context& Runtime::io_context() noexcept { return impl_->io; }

Runtime* Runtime::current() noexcept { return t_current; }

std::shared_ptr<Runtime::Handle> Runtime::handle() const noexcept { return impl_->handle; }

std::size_t Runtime::task_count() const noexcept {
  std::lock_guard lock(impl_->tasks_mu);
  return impl_->tasks.size();
}

bool Runtime::wait_tasks(std::chrono::steady_clock::duration timeout) const {
  std::unique_lock lock(impl_->tasks_mu);
  return impl_->tasks_done.wait_for(lock, timeout, [this] { return impl_->tasks.empty(); });
}

bool Runtime::Handle::post(std::move_only_function<void()> fn) {
  std::lock_guard lock(mu_);
  if (runtime_ == nullptr) return false;
  runtime_->post(std::move(fn));
  return true;
}

void Runtime::Handle::close() noexcept {
  std::lock_guard lock(mu_);
  runtime_ = nullptr;
}

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) core::fault("sleep awaited outside the runtime");
  auto timer = std::make_shared<asio::steady_timer>(runtime->io_context(), deadline_);
  timer->async_wait([timer, h](const std::error_code&) { h.resume(); });
}

namespace detail {

void TaskCount::started(Runtime& runtime, std::coroutine_handle<> frame) {
  std::lock_guard lock(runtime.impl_->tasks_mu);
  runtime.impl_->tasks.insert(frame.address());
}

void TaskCount::ended(Runtime& runtime, std::coroutine_handle<> frame) noexcept {
  // Under the lock throughout: a waiter that sees the list empty may destroy the runtime once it
  // has the lock.
  std::lock_guard lock(runtime.impl_->tasks_mu);
  auto& tasks = runtime.impl_->tasks;
  if (tasks.erase(frame.address()) != 0 && tasks.empty()) runtime.impl_->tasks_done.notify_all();
}

void resume_on(Runtime* runtime, std::coroutine_handle<> h) {
  if (runtime != nullptr) {
    runtime->schedule(h);
  } else {
    h.resume();
  }
}

void report_uncaught(const std::exception_ptr& error) noexcept {
  try {
    core::log_panic(error);
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace veltrom::rt
