/*
 * Builds the long-lived objects that the commands share, filling the members inherited from
 * dispatch::ManagedState in one constructor body. Each member is assigned, not initialised,
 * because a base's members cannot appear in a derived initialiser list.
 */
#include "app/state.hpp"

#include "okey_transport/bot_slot.hpp"
#include "okey_transport/game_runtime.hpp"
#include "okey_transport/nonce_guard.hpp"
#include "okey_transport/transport.hpp"
#include "platform/credential_store.hpp"
#include "platform/key_state.hpp"
#include "platform/peer_connection.hpp"
#include "platform/push_to_talk.hpp"
#include "platform/url_opener.hpp"
#include "session/session_manager.hpp"

namespace veltrom::app {

ManagedState::ManagedState(std::shared_ptr<platform::CredentialStore> credentials,
                           std::shared_ptr<platform::PeerFactory> peers) {
  core = core::make_core_state();
  // A null `credentials` selects the in-memory store, so the session manager is handed a store in
  // either case.
  sessions = std::make_shared<session::SessionManager>(
      credentials ? std::move(credentials) : std::make_shared<platform::MemoryCredentialStore>());
  slot = std::make_unique<okey_transport::BotSlot>();
  url_opener = platform::make_desktop_url_opener();
  ptt = std::make_shared<platform::PushToTalk>(platform::make_x11_key_state);
  // One call yields two ends: the transport itself and the receivers, which are parked in their
  // own slot.
  auto created = okey_transport::Transport::create(std::move(peers));
  transport = std::move(created.transport);
  transport_receivers = std::make_unique<okey_transport::TransportReceiverSlot>(std::move(created.receivers));
  guard = std::make_shared<okey_transport::NonceGuard>();
  games = std::make_shared<okey_transport::GameRegistry>();
}

ManagedState::~ManagedState() = default;

}  // namespace veltrom::app
