#pragma once

// The application context is built on a thread of its own with a large stack, while the
// starting thread waits.

#include <cstddef>
#include <exception>
#include <functional>

namespace veltrom::app {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;
inline constexpr char kContextThreadName[] = "generated kesto context creation";

// Runs `build` on a new thread with an 8 MiB stack and waits for it. An exception that escapes
// `build` is logged as an uncaught panic, reported on standard error and returned; null when
// `build` returned. Throws std::runtime_error "unable to create thread with 8MiB stack: ..." when
// the thread cannot be created.
std::exception_ptr run_on_context_thread(const std::function<void()>& build);

}  // namespace veltrom::app
