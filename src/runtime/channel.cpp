/*
 * Parks a receiving task and later resumes it on its own runtime.
 */
#include "runtime/channel.hpp"

#include "runtime/runtime.hpp"

namespace veltrom::rt::detail {

void ChannelCore::Wake::operator()() const {
  // Empty when no receiver waited.
  if (handle) resume_on(runtime, handle);
}

void ChannelCore::park(std::coroutine_handle<> h) noexcept {
  waiter = h;
  waiter_runtime = Runtime::current();
}

}  // namespace veltrom::rt::detail
