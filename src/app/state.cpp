#include "app/state.hpp"

#include "commands/okey_bot_cmds.hpp"
#include "platform/credential_store.hpp"
#include "session/session_manager.hpp"

namespace veltrom::app {

ManagedState::ManagedState(std::shared_ptr<platform::CredentialStore> credentials)
    : core(core::make_core_state()),
      sessions(std::make_shared<session::SessionManager>(
          credentials ? std::move(credentials) : std::make_shared<platform::MemoryCredentialStore>())),
      slot(std::make_unique<commands::BotSlot>()) {}

ManagedState::~ManagedState() = default;

}  // namespace veltrom::app
