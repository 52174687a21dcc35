#pragma once

// The application's managed state: creates the objects that dispatch::ManagedState names, in
// its order, once at start.

#include <memory>

#include "dispatch/state.hpp"

namespace veltrom::platform {
class PeerFactory;
}

namespace veltrom::app {

struct ManagedState : dispatch::ManagedState {
  // `credentials` keeps the session's secrets; without one, an in-memory store (tests). `peers`
  // makes the okey transport's peer connections; without one, webrtcbin with its defaults.
  explicit ManagedState(std::shared_ptr<platform::CredentialStore> credentials = nullptr,
                        std::shared_ptr<platform::PeerFactory> peers = nullptr);
  ~ManagedState();
};

}  // namespace veltrom::app
