#pragma once

#include <chrono>

namespace veltrom::test {

// The sanitizer builds run the same tests several times slower (ThreadSanitizer most); waits for
// real work (connections between processes, a runtime's workers) get their deadlines stretched
// there. The ordinary build keeps them as written.
#if defined(__SANITIZE_THREAD__)
inline constexpr int kDeadlineStretch = 5;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kDeadlineStretch = 2;
#else
inline constexpr int kDeadlineStretch = 1;
#endif

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> stretched(std::chrono::duration<Rep, Period> d) {
  return d * kDeadlineStretch;
}

}  // namespace veltrom::test
