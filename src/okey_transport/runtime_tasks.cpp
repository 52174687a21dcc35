#include "okey_transport/runtime_tasks.hpp"

#include <exception>

#include "core/logging.hpp"
#include "runtime/runtime.hpp"

namespace veltrom::okey_transport {

namespace {

template <class Tick>
rt::Task<void> every(std::chrono::milliseconds period, const rt::StopSignal& stop, Tick tick) {
  while (co_await stop.sleep_until(rt::Clock::now() + period)) {
    try {
      auto step = tick(wall_clock_ms());
      co_await step;
    } catch (...) {
      core::log_panic(std::current_exception());
    }
  }
}

}  // namespace

rt::Task<void> match_tick_task(std::shared_ptr<GameRegistry> registry, std::shared_ptr<Transport> transport,
                               std::shared_ptr<rt::StopSignal> stop) {
  auto loop =
      every(kMatchTickPeriod, *stop, [&](std::uint64_t now) { return tick_all_matches(*registry, *transport, now); });
  co_await loop;
}

rt::Task<void> bot_tick_task(std::shared_ptr<GameRegistry> registry, std::shared_ptr<Transport> transport,
                             std::shared_ptr<rt::StopSignal> stop) {
  auto loop = every(kBotTickPeriod, *stop, [&](std::uint64_t now) { return tick_bots(*registry, *transport, now); });
  co_await loop;
}

rt::Task<void> link_watch_task(std::shared_ptr<Transport> transport, std::shared_ptr<rt::StopSignal> stop) {
  auto loop =
      every(transport->watch.period, *stop, [&](std::uint64_t) { return watch_links(*transport, rt::Clock::now()); });
  co_await loop;
}

rt::Task<void> frame_in_task(rt::Receiver<IncomingFrame> frames, std::shared_ptr<GameRegistry> registry,
                             std::shared_ptr<Transport> transport) {
  while (auto frame = co_await frames.recv()) {
    try {
      auto handle = handle_incoming_frame(*registry, *transport, *frame);
      (void)co_await handle;
    } catch (...) {
      core::log_panic(std::current_exception());
    }
  }
}

}  // namespace veltrom::okey_transport
