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

// A sanitizer build records every allocation (with its whole stack, under AddressSanitizer): work
// made of millions of them, as libcurl's load of a CA bundle at the client's limit, takes minutes
// there instead of a second.
inline constexpr bool kSanitized = kDeadlineStretch > 1;

template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> stretched(std::chrono::duration<Rep, Period> d) {
  return d * kDeadlineStretch;
}

// How long a test waits for a window, a page or a process of its own to do what it is to do
// before it calls it hung. It bounds a hang and measures nothing: on a shared machine loaded to
// ten times its cores, a page that loads in a second when the machine is idle can take a minute.
inline constexpr std::chrono::milliseconds kHangBound = stretched(std::chrono::milliseconds(120'000));

}  // namespace veltrom::test
