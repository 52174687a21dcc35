#pragma once

// The managed state: the shared objects that start-up creates once, in this order, and that
// every command may take by its parameter name (`core`, `sessions`, `transport`, `guard`,
// `games`, `slot`). Each subsystem adds its member here when it lands, keeping this order, and
// creates it in the constructor.

#include <memory>

#include "core/lifecycle.hpp"

namespace veltrom::platform {
class CredentialStore;
}
namespace veltrom::session {
class SessionManager;
}
namespace veltrom::commands {
class BotSlot;
}

namespace veltrom::app {

struct ManagedState {
  // `credentials` keeps the session's secrets; without one, an in-memory store (tests).
  explicit ManagedState(std::shared_ptr<platform::CredentialStore> credentials = nullptr);
  ~ManagedState();
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;

  std::shared_ptr<core::CoreState> core;
  std::shared_ptr<session::SessionManager> sessions;
  // The practice game against bots; owned here for the whole run, never shared.
  std::unique_ptr<commands::BotSlot> slot;
};

}  // namespace veltrom::app
