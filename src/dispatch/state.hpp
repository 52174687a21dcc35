#pragma once

// The managed state: the shared objects that start-up creates once, in this order, and that
// every command may take by its parameter name (`core`, `sessions`, `transport`, `guard`,
// `games`, `slot`). The objects are named here, where the command bodies read them; the
// application creates them (app::ManagedState). Each subsystem adds its member here when it
// lands, keeping this order, and creates it in app::ManagedState's constructor.

#include <memory>
#include <optional>
#include <string>

#include "core/lifecycle.hpp"

namespace veltrom::platform {
class CredentialStore;
class PushToTalk;
class UrlOpener;
}  // namespace veltrom::platform
namespace veltrom::session {
class SessionManager;
}
namespace veltrom::okey_transport {
class Transport;
struct TransportReceiverSlot;
class NonceGuard;
struct GameRegistry;
class BotSlot;
}  // namespace veltrom::okey_transport

namespace veltrom::dispatch {

struct ManagedState {
  ManagedState(const ManagedState&) = delete;
  ManagedState& operator=(const ManagedState&) = delete;

  std::shared_ptr<core::CoreState> core;
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<okey_transport::Transport> transport;
  std::shared_ptr<okey_transport::NonceGuard> guard;
  std::shared_ptr<okey_transport::GameRegistry> games;
  // The practice game against bots; owned here for the whole run, never shared.
  std::unique_ptr<okey_transport::BotSlot> slot;

  // The receiving ends of the transport's channels until the set-up step takes them.
  std::unique_ptr<okey_transport::TransportReceiverSlot> transport_receivers;
  // The seat-grant verifying key (hex) that veltrom-ipc and tests give in place of the built-in
  // one; the application never sets it.
  std::optional<std::string> roster_key;

  // Opens web pages in the default browser (not one of the page's managed objects: a desktop
  // service the commands use; tests put a stand-in here).
  std::shared_ptr<platform::UrlOpener> url_opener;
  // The push-to-talk binding and its listener, on the X server's keyboard.
  std::shared_ptr<platform::PushToTalk> ptt;

 protected:
  // Only the application's state, which creates the objects, is made and destroyed.
  ManagedState() = default;
  ~ManagedState() = default;
};

}  // namespace veltrom::dispatch
