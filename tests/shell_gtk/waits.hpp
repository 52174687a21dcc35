#pragma once

// Waits of the tests that run windows, pages and desktop processes: they turn the default main
// loop until what the test needs has happened. A wait gives up only after kHangBound, which
// bounds a hang and measures nothing; the failure it answers names what it waited for and what it
// saw last.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/deadlines.hpp"

namespace veltrom::test {

// A value as a failure shows it.
template <class T>
std::string shown(const T& value) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return value.dump();
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(value));
  } else {
    return ::testing::PrintToString(value);
  }
}

// Turns the main loop until `held()` holds, or gives up after `bound`: then the answer says that
// it waited for `what` and, when `seen` is given, what `seen()` shows of the state.
inline ::testing::AssertionResult pump_until(std::string_view what, const std::function<bool()>& held,
                                             const std::function<std::string()>& seen = nullptr,
                                             std::chrono::milliseconds bound = kHangBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Wait in the loop itself, woken at least every 10 ms to look again.
  const guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool done = true;
  while (!held()) {
    if (std::chrono::steady_clock::now() > deadline) {
      done = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  if (done) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "gave up after " << bound.count() << " ms waiting for " << what;
  if (seen) failure << "; last seen: " << seen();
  return failure;
}

// Turns the main loop until `get()` answers `want`; a failure names `what` was to become `want`
// and the answer last seen.
template <class Get, class T>
::testing::AssertionResult becomes(std::string_view what, Get&& get, const T& want,
                                   std::chrono::milliseconds bound = kHangBound) {
  std::string last = "nothing yet";
  return pump_until(
      std::string(what) + " to be " + shown(want),
      [&] {
        const auto value = get();
        if (value == want) return true;
        last = shown(value);
        return false;
      },
      [&] { return last; }, bound);
}

// Runs `fn` on another thread while this one turns the main loop: D-Bus calls to objects of this
// process need the loop to be answered. A call made there gives up after the hang bound.
template <typename F>
auto off_main(F fn) {
  auto result = std::async(std::launch::async, std::move(fn));
  (void)pump_until("the call on another thread",
                   [&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return result.get();
}

// Turns the main loop while time `d` passes.
inline void pump_for(std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  (void)pump_until(
      "time to pass", [&] { return std::chrono::steady_clock::now() > deadline; }, nullptr,
      d + std::chrono::seconds(1));
}

}  // namespace veltrom::test
