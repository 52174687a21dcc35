#pragma once

// How the back end sends events to the page: `platform::PageEmitter`, implemented by the desktop
// shell (delivery on its main loop) and by veltrom-ipc (event lines). Callable from any thread;
// an event that cannot be delivered is dropped.
//
//   events.emit("ptt-state", "true");                                     // every window
//   events.emit_to("okey-game", "okey-seat-view", json::to_compact(v));  // one window, by label

#include "platform/shell.hpp"

namespace veltrom::dispatch {

using platform::NullEmitter;
using platform::PageEmitter;

}  // namespace veltrom::dispatch
