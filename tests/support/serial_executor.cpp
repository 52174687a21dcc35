/*
 * Runs posted functions one at a time on a single thread, in the order they were queued. poster()
 * hands out functions that hold the state only weakly, so they may outlive the executor and then
 * do nothing. The mutex guards the queue and the stopping flag.
 */
#include "support/serial_executor.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace veltrom::test {

struct SerialExecutor::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  bool stopping = false;
  std::thread worker;
};

SerialExecutor::SerialExecutor() : state_(std::make_shared<State>()) {
  state_->worker = std::thread([state = state_.get()] {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(state->mu);
        state->cv.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        // Reached with an empty queue only when stopping, so queued work is finished first.
        if (state->queue.empty()) return;
        work = std::move(state->queue.front());
        state->queue.pop_front();
      }
      // Runs without the lock, so the work can itself post.
      work();
    }
  });
}

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->cv.notify_all();
  state_->worker.join();
  std::lock_guard lock(state_->mu);
  state_->queue.clear();
}

platform::SerialPost SerialExecutor::poster() {
  return [weak = std::weak_ptr<State>(state_)](std::function<void()> work) {
    auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mu);
      // While stopping, the worker's own posts are still taken, and run before it ends.
      if (state->stopping && state->worker.get_id() != std::this_thread::get_id()) return;
      state->queue.push_back(std::move(work));
    }
    state->cv.notify_one();
  };
}

}  // namespace veltrom::test
