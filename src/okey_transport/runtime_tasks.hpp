#pragma once

// The background tasks of the match runtime that run without the page asking: the match tick
// (each second: the host referee's timers, a ping to the host elsewhere), the bot tick (each
// 100 ms: the host's paced bot seats), the link watch (each second: keep-alives, silent peers)
// and the frame task (every frame received on an "okey-v1" channel). With the two forwarding tasks of
// transport_events.hpp they are started once by the set-up step and run until shut-down: the tick tasks end when their
// stop signal is requested, the frame task when its channel is closed and drained.
//
// Each task works one tick or one frame at a time to the end. A program fault inside one is
// logged and the task goes on with the next.

#include <chrono>
#include <memory>

#include "okey_transport/game_runtime.hpp"
#include "okey_transport/transport.hpp"
#include "runtime/channel.hpp"
#include "runtime/stop.hpp"
#include "runtime/task.hpp"

namespace veltrom::okey_transport {

inline constexpr std::chrono::milliseconds kMatchTickPeriod{1000};
inline constexpr std::chrono::milliseconds kBotTickPeriod{100};

// Until `stop` is requested: sleep a period (from the end of the previous tick), read the wall
// clock, tick. A tick under way is finished first.
rt::Task<void> match_tick_task(std::shared_ptr<GameRegistry> registry, std::shared_ptr<Transport> transport,
                               std::shared_ptr<rt::StopSignal> stop);
rt::Task<void> bot_tick_task(std::shared_ptr<GameRegistry> registry, std::shared_ptr<Transport> transport,
                             std::shared_ptr<rt::StopSignal> stop);

// Until `stop` is requested: every `watch.period` of the transport, one look at every link
// (watch_links): keep-alives on idle links, "disconnected" for a silent peer.
rt::Task<void> link_watch_task(std::shared_ptr<Transport> transport, std::shared_ptr<rt::StopSignal> stop);

// Until the frame channel closes: each frame in channel order through `handle_incoming_frame`.
rt::Task<void> frame_in_task(rt::Receiver<IncomingFrame> frames, std::shared_ptr<GameRegistry> registry,
                             std::shared_ptr<Transport> transport);

}  // namespace veltrom::okey_transport
