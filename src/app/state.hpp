#pragma once

// The application's managed state: creates the objects that dispatch::ManagedState names, in
// its order, once at start.

#include <memory>

#include "dispatch/state.hpp"

namespace veltrom::app {

struct ManagedState : dispatch::ManagedState {
  // `credentials` keeps the session's secrets; without one, an in-memory store (tests).
  explicit ManagedState(std::shared_ptr<platform::CredentialStore> credentials = nullptr);
  ~ManagedState();
};

}  // namespace veltrom::app
