/*
 * Passes a task lock from holder to waiter in arrival order, with mu_ guarding the flag and the
 * queue.
 */
#include "runtime/mutex.hpp"

#include "runtime/runtime.hpp"

namespace veltrom::rt {

bool AsyncMutex::try_acquire() noexcept {
  std::lock_guard lock(mu_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

bool AsyncMutex::enqueue(Waiter* w, std::coroutine_handle<> h) noexcept {
  std::lock_guard lock(mu_);
  // The holder may have unlocked since try_acquire failed; queued now, this task might never be
  // woken.
  if (!locked_) {
    locked_ = true;
    return false;
  }
  w->handle = h;
  w->runtime = Runtime::current();
  w->next = nullptr;
  if (tail_) {
    tail_->next = w;
  } else {
    head_ = w;
  }
  tail_ = w;
  ++waiting_;
  return true;
}

void AsyncMutex::unlock() noexcept {
  Waiter* next = nullptr;
  {
    std::lock_guard lock(mu_);
    next = head_;
    if (next == nullptr) {
      locked_ = false;
      return;
    }
    // The lock stays taken and passes to the oldest waiter.
    head_ = next->next;
    if (head_ == nullptr) tail_ = nullptr;
    --waiting_;
  }
  // Called outside mu_: without a runtime the task resumes right here and may lock again.
  detail::resume_on(next->runtime, next->handle);
}

std::size_t AsyncMutex::waiting() const noexcept {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace veltrom::rt
