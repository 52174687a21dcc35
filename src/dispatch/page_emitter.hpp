#pragma once

// How the back end sends events to the page: `platform::PageEmitter`, implemented by the desktop
// shell (delivery on its main loop) and by veltrom-ipc (event lines). Callable from any thread;
// an event that cannot be delivered is dropped.
//
//   events.emit("ptt-state", "true");                                     // every window
//   events.emit_to("okey-game", "okey-seat-view", json::to_compact(v));  // one window, by label

#include "platform/shell.hpp"

namespace veltrom::dispatch {

using platform::PageEmitter;

// Drops every event; for hosts and tests without a page.
class NullEmitter final : public PageEmitter {
 public:
  void emit(std::string_view, std::string) override {}
  void emit_to(std::string_view, std::string_view, std::string) override {}
};

}  // namespace veltrom::dispatch
