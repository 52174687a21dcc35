#include "app/backend.hpp"

#include <cstdlib>

#include "app/commands.hpp"
#include "app/plugins.hpp"
#include "app/updater.hpp"
#include "commands/ptt_cmds.hpp"
#include "core/identity.hpp"
#include "core/logging.hpp"
#include "core/settings.hpp"
#include "core/startup_trace.hpp"
#include "okey_transport/game_runtime.hpp"
#include "okey_transport/runtime_tasks.hpp"
#include "okey_transport/transport.hpp"
#include "okey_transport/transport_events.hpp"
#include "platform/credential_store.hpp"
#include "platform/log_bridge.hpp"
#include "platform/peer_connection_gst.hpp"
#include "session/http/endpoint.hpp"

namespace veltrom::app {

Backend::Backend(BackendOptions options) : options_(std::move(options)) {
  core::install_logging();  // with the panic hook
  platform::route_platform_logs(core::log_filter_from_environment());
  const std::int64_t logging_installed = core::monotonic_now_us();

  // The hardware-acceleration setting is fixed for the whole run before any web view exists.
  bool accelerated = core::load_hardware_acceleration();
  core::HARDWARE_ACCELERATION_ACTIVE.exchange(accelerated);
  if (!accelerated) ::setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--disable-gpu", 1);

  VLOG_INFO(core::kLogRoot, "veltrom kesto core initializing", core::field("app_id", core::kIdentifier),
            core::field("phase", "1.3"));
  // The start-up event stays the first line of a run; the earlier phases follow with their times.
  core::trace_process_start(logging_installed);

  if (options_.api_base) session::http::set_api_base_url(*options_.api_base);
  if (options_.trust_anchors) session::http::set_trust_anchors(*options_.trust_anchors);
  if (options_.credential_store == "memory") {
    credentials_ = std::make_shared<platform::MemoryCredentialStore>();
  } else {
    credentials_ = platform::make_secret_service_store();
  }

  std::shared_ptr<platform::PeerFactory> peers;
  if (options_.ice_address) {
    platform::GstPeerOptions peer_options;
    peer_options.local_addresses = {*options_.ice_address};
    peers = platform::make_gst_peer_factory(std::move(peer_options));
  }
  state_ = std::make_unique<ManagedState>(credentials_, std::move(peers));
  state_->roster_key = options_.roster_key;
  register_all_commands(table_);
  register_portable_plugins(table_);
  // The updater, from the context's entry unless the options name another feed, key or file; it
  // trusts the roots that --ca-file gives the REST client.
  auto updater = default_updater_settings();
  if (options_.update_feed) updater.endpoints = {*options_.update_feed};
  if (options_.update_pubkey) updater.pubkey = *options_.update_pubkey;
  if (options_.update_executable) updater.executable = *options_.update_executable;
  register_updater_plugin(table_, std::make_shared<Updater>(std::move(updater)));
}

Backend::~Backend() {
  if (runtime_) shut_down();
  dispatcher_.reset();
  // The runtime goes before the managed state: a task that outlived the wait above still finds
  // its state while the runtime's threads are joined.
  runtime_.reset();
  state_.reset();
}

void Backend::shut_down() {
  // In order: the peer connections closed (the stack calls in no more), the background tasks
  // ended (the tick tasks by the stop signal, the others by their closed channels), and every
  // other task finished, before the runtime is destroyed.
  stop_->request();
  rt::block_on(*runtime_, okey_transport::close_transport(*state_->transport));
  if (!runtime_->wait_tasks(kShutdownWait)) {
    VLOG_WARN(core::kLogRoot, "shut-down: tasks still running", core::field("tasks", runtime_->task_count()));
  }
}

void Backend::start(std::shared_ptr<dispatch::PageEmitter> emitter, platform::Shell* shell) {
  emitter_ = emitter ? std::move(emitter) : std::make_shared<dispatch::NullEmitter>();
  shell_ = shell;
  state_->ptt->attach_events(emitter_);
  runtime_ = std::make_unique<rt::Runtime>(rt::Runtime::Options{.workers = options_.workers});
  dispatcher_ = std::make_unique<dispatch::Dispatcher>(table_, *state_, *runtime_, *emitter_, shell_);
}

void Backend::setup() {
  if (set_up_) return;
  set_up_ = true;
  // The background tasks of each subsystem are started here, in order.
  auto& slot = *state_->transport_receivers;
  auto signals = slot.take(slot.signals);
  auto states = slot.take(slot.states);
  auto frames = slot.take(slot.frames);
  // The match runtime reaches the page through the same emitter, installed before any okey task
  // runs.
  state_->games->emitter.install(emitter_);
  if (signals) {
    rt::spawn(*runtime_, okey_transport::signal_out_task(std::move(*signals), emitter_));
  }
  if (states) {
    rt::spawn(*runtime_, okey_transport::transport_state_task(std::move(*states), emitter_));
  }
  if (frames) {
    rt::spawn(*runtime_, okey_transport::match_tick_task(state_->games, state_->transport, stop_));
    rt::spawn(*runtime_, okey_transport::bot_tick_task(state_->games, state_->transport, stop_));
    rt::spawn(*runtime_, okey_transport::link_watch_task(state_->transport, stop_));
    rt::spawn(*runtime_, okey_transport::frame_in_task(std::move(*frames), state_->games, state_->transport));
  }
}

}  // namespace veltrom::app
