#include "runtime/runtime.hpp"

#include "core/logging.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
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

// Threads for blocking work, started on demand up to a limit and ended after a while idle. The
// state is shared with the threads, so a job still running when the runtime goes away keeps it
// alive and ends on its own.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  BlockingPool(Runtime* owner, unsigned max_threads) : owner_(owner), max_threads_(max_threads) {}

  void submit(std::move_only_function<void()> job) {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (threads_ < max_threads_) {
      ++threads_;
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    }
  }

  void stop() {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
    cv_.notify_all();
  }

 private:
  void work() {
    t_current = owner_;
    std::unique_lock lock(mu_);
    for (;;) {
      if (stopping_) break;
      if (jobs_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lock, std::chrono::seconds(10),
                                 [this] { return stopping_ || !jobs_.empty(); });
        --idle_;
        if (!woke) break;
        continue;
      }
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      run_guarded(job);
      lock.lock();
    }
    --threads_;
    t_current = nullptr;
  }

  Runtime* owner_;
  const unsigned max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct Runtime::Impl {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> workers;
  std::shared_ptr<BlockingPool> blocking;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>()) {
  unsigned n = options.workers ? options.workers : default_workers();
  impl_->blocking = std::make_shared<BlockingPool>(this, std::max(1u, options.max_blocking));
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
  impl_->blocking->stop();
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->workers) t.join();
}

void Runtime::schedule(std::coroutine_handle<> h) {
  asio::post(impl_->io, [h] { h.resume(); });
}

void Runtime::post(std::move_only_function<void()> fn) {
  asio::post(impl_->io, [fn = std::move(fn)]() mutable { run_guarded(fn); });
}

void Runtime::post_blocking(std::move_only_function<void()> fn) { impl_->blocking->submit(std::move(fn)); }

unsigned Runtime::worker_count() const noexcept { return static_cast<unsigned>(impl_->workers.size()); }

asio::io_context& Runtime::io_context() noexcept { return impl_->io; }

Runtime* Runtime::current() noexcept { return t_current; }

void SleepAwaiter::await_suspend(std::coroutine_handle<> h) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) throw std::logic_error("sleep awaited outside the runtime");
  auto timer = std::make_shared<asio::steady_timer>(runtime->io_context(), deadline_);
  timer->async_wait([timer, h](const std::error_code&) { h.resume(); });
}

namespace detail {

void resume_on(Runtime* runtime, std::coroutine_handle<> h) {
  if (runtime != nullptr) {
    runtime->schedule(h);
  } else {
    h.resume();
  }
}

void report_uncaught(std::exception_ptr error) noexcept {
  try {
    core::log_panic(error);
  } catch (...) {
  }
}

}  // namespace detail

}  // namespace veltrom::rt
