#pragma once

// What is handed to GLib or GStreamer (a task, a promise's job, the state a probe holds) passes
// between threads through their locks and reference counts, which ThreadSanitizer cannot see (GLib
// is not instrumented): every thread that passes it on or takes it tells the sanitizer so. In other
// builds these do nothing.

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace veltrom::platform {

inline void hand_over(const void* handed) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(handed));
#else
  (void)handed;
#endif
}

inline void take_over(const void* handed) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(handed));
#else
  (void)handed;
#endif
}

}  // namespace veltrom::platform
