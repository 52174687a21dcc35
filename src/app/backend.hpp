#pragma once

// The start-up of the back end, shared by veltrom-desktop and veltrom-ipc.
//
//   app::Backend backend(options);   // logging and panic hook, the hardware-acceleration flag
//                                    // (and its environment variable), the start-up event,
//                                    // the managed state in order; no thread is started yet
//   ...                              // (environment changes that must precede threads)
//   add_commands(backend.commands()); // a host's own commands (the shell's plugins), if any
//   backend.start(emitter);          // runtime workers, dispatcher
//   backend.setup();                 // once the host can deliver events: background tasks
//   backend.dispatcher().handle(std::move(call));
//   ...                              // the destructor shuts down in order: peer connections
//                                    // closed, background tasks ended, then the runtime freed

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/page_emitter.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "session/http/endpoint.hpp"

namespace veltrom::platform {
class CredentialStore;
}

namespace veltrom::app {

struct BackendOptions {
  unsigned workers = 0;  // runtime worker threads; 0: the runtime's default

  // Settings of veltrom-ipc and the tests only; the desktop application never sets them.
  std::optional<std::string> api_base;  // base URL of the REST client
  // Roots of the REST client and the updater, checked where they came in.
  std::optional<session::http::TrustAnchors> trust_anchors;
  std::string credential_store = "secret-service";  // or "memory"
  std::optional<std::string> roster_key;            // seat-grant verifying key, hex
  std::optional<std::string> update_feed;           // the updater's feed address
  std::optional<std::string> update_pubkey;         // base64 of the minisign public key file
  std::optional<std::string> update_executable;     // the file an install replaces
  std::optional<std::string> ice_address;           // the one address peer connections gather on
};

// How long shut-down waits for the tasks still running (commands in flight among them) before
// it frees the runtime all the same.
inline constexpr std::chrono::seconds kShutdownWait{10};

class Backend {
 public:
  // Throws when an option cannot be applied: std::runtime_error for an unreadable CA file,
  // std::invalid_argument for an ICE address that is not this machine's.
  explicit Backend(BackendOptions options = {});
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Starts the runtime and builds the dispatcher; `emitter` delivers the back end's events and
  // `shell` (null without a window toolkit) serves the window commands.
  void start(std::shared_ptr<dispatch::PageEmitter> emitter, platform::Shell* shell = nullptr);
  // Starts the background tasks. Runs once; a second call does nothing.
  void setup();

  const BackendOptions& options() const { return options_; }
  ManagedState& state() { return *state_; }
  rt::Runtime& runtime() { return *runtime_; }
  const dispatch::CommandTable& commands() const { return table_; }
  // The table, for a host that adds its own commands (the desktop shell's window-bound plugins)
  // before `start`.
  dispatch::CommandTable& commands() { return table_; }
  dispatch::Dispatcher& dispatcher() { return *dispatcher_; }
  dispatch::PageEmitter& events() { return *emitter_; }
  platform::Shell* shell() { return shell_; }
  const std::shared_ptr<dispatch::PageEmitter>& emitter() const { return emitter_; }
  // The store of the session's secrets: the Secret Service, or memory when the options say so.
  platform::CredentialStore& credentials() { return *credentials_; }

 private:
  void shut_down();

  BackendOptions options_;
  std::shared_ptr<platform::CredentialStore> credentials_;
  std::unique_ptr<ManagedState> state_;
  dispatch::CommandTable table_;
  std::shared_ptr<dispatch::PageEmitter> emitter_;
  platform::Shell* shell_ = nullptr;
  std::unique_ptr<rt::Runtime> runtime_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
  std::shared_ptr<rt::StopSignal> stop_ = std::make_shared<rt::StopSignal>();  // ends the tick tasks
  bool set_up_ = false;
};

}  // namespace veltrom::app
