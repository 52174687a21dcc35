#include "okey_transport/peer.hpp"

#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/fault.hpp"
#include "core/logging.hpp"
#include "runtime/runtime.hpp"

namespace veltrom::okey_transport {
namespace {

// Runs the work of one connection's handlers and completions in order on the runtime's workers:
// the stack's threads only post here. The stack may call in after the runtime has shut down (its
// threads and the queue live as long as the connection): the runtime's handle then drops the
// work.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
 public:
  explicit SerialQueue(std::shared_ptr<rt::Runtime::Handle> runtime) : runtime_(std::move(runtime)) {}

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
      if (running_) return;
      running_ = true;
    }
    runtime_->post(Drain(shared_from_this()));
  }

 private:
  // The job that drains the queue on a worker. The runtime drops a job unrun once it shuts down,
  // whether the job was posted before or after: the queued work then goes with the job. The
  // work holds what holds the queue (a handler's channel, its connection), so work left queued
  // would keep all of them alive.
  class Drain {
   public:
    explicit Drain(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}
    Drain(Drain&&) noexcept = default;
    Drain& operator=(Drain&&) = delete;
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    ~Drain() {
      if (queue_) queue_->discard();
    }
    void operator()() { std::exchange(queue_, nullptr)->drain(); }

   private:
    std::shared_ptr<SerialQueue> queue_;
  };

  void discard() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(queue_);
      running_ = false;
    }
  }

  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        work();
      } catch (...) {
        rt::detail::report_uncaught(std::current_exception());
      }
    }
  }

  std::shared_ptr<rt::Runtime::Handle> runtime_;
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

// co_await StackCall<T>{start}: hands a completion to `start` and resumes the task on a worker
// with the stack's result.
template <class T>
class StackCall {
 public:
  using Result = std::expected<T, std::string>;

  explicit StackCall(std::function<void(platform::Completion<T>)> start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    rt::Runtime* runtime = rt::Runtime::current();
    // The completion may resume the task on another worker, which then destroys this awaiter,
    // before `start` returns: the call works on its own copy.
    auto start = std::move(start_);
    start([this, h, runtime](Result result) {
      result_.emplace(std::move(result));
      rt::detail::resume_on(runtime, h);
    });
  }
  Result await_resume() { return std::move(*result_); }

 private:
  std::function<void(platform::Completion<T>)> start_;
  std::optional<Result> result_;
};

// The stack's steps as awaitables.
using Connection = std::shared_ptr<platform::PeerConnection>;

StackCall<platform::SessionDescription> create_offer_call(Connection c) {
  return StackCall<platform::SessionDescription>(
      [c = std::move(c)](platform::Completion<platform::SessionDescription> done) {
        c->create_offer(std::move(done));
      });
}

StackCall<platform::SessionDescription> create_answer_call(Connection c) {
  return StackCall<platform::SessionDescription>(
      [c = std::move(c)](platform::Completion<platform::SessionDescription> done) {
        c->create_answer(std::move(done));
      });
}

StackCall<void> set_local_call(Connection c, platform::SessionDescription d) {
  return StackCall<void>([c = std::move(c), d = std::move(d)](platform::Completion<void> done) {
    c->set_local_description(d, std::move(done));
  });
}

StackCall<void> set_remote_call(Connection c, platform::SessionDescription d) {
  return StackCall<void>([c = std::move(c), d = std::move(d)](platform::Completion<void> done) {
    c->set_remote_description(d, std::move(done));
  });
}

StackCall<void> add_candidate_call(Connection c, platform::IceCandidate candidate) {
  return StackCall<void>([c = std::move(c), candidate = std::move(candidate)](platform::Completion<void> done) {
    c->add_ice_candidate(candidate, std::move(done));
  });
}

TransportError peer_error(std::string_view prefix, const std::string& text) {
  return TransportError{TransportErrorCode::peer, std::string(prefix) + text};
}

SignalCandidate signal_candidate(const platform::IceCandidate& c) {
  return SignalCandidate{c.candidate, c.sdp_mid, c.sdp_mline_index};
}

// The one way out for what a link tells the page: under `telling`, the look at `left` and the
// report queued on `tx`, in one step. A link marked as left (by a close too) has no report of it
// still on its way out.
template <class T>
bool tell(PeerDeparture& departure, rt::Sender<T>& tx, T report, std::string_view told) {
  if (departure.tell_pause) departure.tell_pause(departure.match_id, departure.seat, told);
  std::lock_guard lock(departure.telling);
  if (departure.left) return false;
  report.told_for.link = departure.weak_from_this();
  tx.try_send(std::move(report));
  return true;
}

// The link's peer has left: marked under `telling`, once; whether this was the first time.
// Nothing of the link is told from then on but the departure's own report (finish_departure).
bool claim_departure(PeerDeparture& departure) {
  std::lock_guard lock(departure.telling);
  if (departure.left) return false;
  departure.left = true;
  return true;
}

// What follows a claimed departure: `report` as the link's last state (nothing when empty), unless
// the link has been closed here meanwhile, and the connection let go.
void finish_departure(const std::shared_ptr<PeerDeparture>& departure, std::string_view report) {
  if (!report.empty()) {
    if (departure->tell_pause) departure->tell_pause(departure->match_id, departure->seat, report);
    std::lock_guard lock(departure->telling);
    if (!departure->closed) {
      departure->state_tx.try_send(
          TransportState{departure->match_id, departure->seat, report, ToldFor{departure->weak_from_this()}});
    }
  }
  // Stopping a pipeline waits for the stack's threads: done on the blocking pool. Closing drops
  // the handlers, so nothing more is reported for this link.
  if (auto connection = departure->connection.lock(); connection && departure->runtime != nullptr) {
    departure->runtime->post_blocking([connection = std::move(connection)] { connection->close(); });
  }
}

}  // namespace

std::string_view peer_state_text(platform::PeerState state) {
  switch (state) {
    case platform::PeerState::connected:
      return "connected";
    case platform::PeerState::disconnected:
      return "disconnected";
    case platform::PeerState::failed:
      return "failed";
    case platform::PeerState::closed:
      return "closed";
    case platform::PeerState::created:
    case platform::PeerState::connecting:
      break;
  }
  return "connecting";
}

std::shared_ptr<platform::DataChannel> ChannelSlot::sending() const {
  for (auto it = channels.rbegin(); it != channels.rend(); ++it) {
    if (it->second->is_open()) return it->second;
  }
  return nullptr;
}

bool tell_signal(PeerDeparture& departure, SignalOut signal) {
  const std::string_view told = signal_kind_name(signal.kind);
  return tell(departure, departure.signal_tx, std::move(signal), told);
}

bool tell_state(PeerDeparture& departure, std::string_view state) {
  return tell(departure, departure.state_tx, TransportState{departure.match_id, departure.seat, state}, state);
}

void mark_closed(PeerDeparture& departure) {
  std::lock_guard lock(departure.telling);
  departure.left = true;
  departure.closed = true;
}

bool peer_departed(const std::shared_ptr<PeerDeparture>& departure, std::string_view report) {
  if (!claim_departure(*departure)) return false;
  finish_departure(departure, report);
  return true;
}

void wire_data_channel(platform::DataChannel& channel, const std::string& match_id, std::uint8_t seat,
                       const rt::Sender<IncomingFrame>& frame_tx, const std::shared_ptr<FrameBudget>& budget,
                       const std::shared_ptr<ChannelSlot>& slot, const std::shared_ptr<PeerDeparture>& departure) {
  slot->live.fetch_add(1);
  // on_channel_open; a channel that opens once the peer has left is not told: nothing is told of
  // a link after its departure.
  channel.set_open_handler([departure] { tell_state(*departure, "channel_open"); });
  // channel_message_handler: text and binary alike, never waiting; beyond the link's budget the
  // frame is dropped. A frame is a report of the link too: one handled once the peer has left (a
  // message the stack queued before the connection was closed) is dropped.
  channel.set_message_handler([match_id, seat, frame_tx, budget, departure](std::vector<std::uint8_t> bytes) {
    if (departure && departure->left) return;
    if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == kKeepAlive) return;
    auto place = budget->take();
    if (!place) return;
    auto tx = frame_tx;
    tx.try_send(IncomingFrame{match_id, seat, std::move(bytes), std::move(place)});
  });
  // With the last channel of the link gone (closed by the peer, or with the association), the
  // peer has left.
  // The slot holds the channel: the handler holds the slot weakly, or neither is ever freed.
  channel.set_close_handler([weak_slot = std::weak_ptr<ChannelSlot>(slot), departure] {
    const auto held = weak_slot.lock();
    if (held && held->live.fetch_sub(1) == 1 && departure) peer_departed(departure, "closed");
  });
}

std::expected<std::shared_ptr<PeerLink>, TransportError> create_peer(const Transport& transport,
                                                                     const std::string& match_id, std::uint8_t seat,
                                                                     const platform::PeerConfig& config) {
  rt::Runtime* runtime = rt::Runtime::current();
  if (runtime == nullptr) core::fault("peer created outside the runtime");
  auto queue = std::make_shared<SerialQueue>(runtime->handle());
  platform::SerialPost post = [queue](std::function<void()> work) { queue->post(std::move(work)); };

  auto connection = transport.peers().create(config, post);
  if (!connection) return std::unexpected(peer_error("peer oluşturulamadı: ", connection.error()));

  auto peer = std::make_shared<PeerLink>();
  peer->match_id = match_id;
  peer->seat = seat;
  peer->connection = std::move(*connection);
  peer->departure = std::make_shared<PeerDeparture>(match_id, seat, transport);
  peer->departure->connection = peer->connection;
  peer->departure->runtime = runtime;
  peer->departure->post = post;

  // on_ice_candidate: the end of gathering sends nothing, and neither does a link that has left
  // (closed here, or its peer gone): its candidates serve no one.
  peer->connection->set_ice_candidate_handler([departure = peer->departure](std::optional<platform::IceCandidate> c) {
    if (!c) return;
    tell_signal(*departure,
                SignalOut{departure->match_id, departure->seat, SignalKind::ice, std::nullopt, signal_candidate(*c)});
  });
  // on_peer_state_change: every change, repeated texts included, until the peer has left. A
  // connection that was up and is then lost means the peer has left.
  peer->connection->set_state_handler([departure = peer->departure](platform::PeerState state) {
    if (!tell_state(*departure, peer_state_text(state))) return;
    if (state == platform::PeerState::connected && departure->up_since == 0) {
      departure->up_since = rt::Clock::now().time_since_epoch().count();
    }
    const bool lost = state == platform::PeerState::disconnected || state == platform::PeerState::failed ||
                      state == platform::PeerState::closed;
    if (lost && departure->up_since != 0) peer_departed(departure, {});
  });
  // Every stream the peer starts counts, announced or not: the one beyond the link's limit is
  // refused, and the peer has left. Told on the handlers' queue, after what they report; a link
  // that has already left (the connection lost, the peer silent, the link closed here) is not
  // closed by the limit, and neither reports nor logs it.
  peer->connection->set_stream_gate([seat, slot = peer->channel, departure = peer->departure] {
    const std::size_t started = slot->streams.fetch_add(1) + 1;
    if (started == kMaxPeerStreams + 1) {
      departure->post([seat, departure] {
        if (!claim_departure(*departure)) return;
        VLOG_WARN(kTransportLogTarget, "peer started more data-channel streams than a client does; the link is closed",
                  core::field("seat", static_cast<std::int64_t>(seat)),
                  core::field("limit", static_cast<std::int64_t>(kMaxPeerStreams)));
        finish_departure(departure, "failed");
      });
    }
    return started <= kMaxPeerStreams;
  });
  // on_data_channel: every channel the remote side announces is taken, up to the link's limit;
  // one beyond it is closed at once.
  peer->connection->set_data_channel_handler(
      [match_id, seat, runtime, slot = peer->channel, budget = peer->inbound, frame_tx = transport.frame_tx,
       departure = peer->departure](std::shared_ptr<platform::DataChannel> channel) {
        // The place is taken in one step: announcements may be handled on several threads at once.
        std::size_t order = slot->wired.load();
        while (order < kMaxLinkChannels && !slot->wired.compare_exchange_weak(order, order + 1)) {
        }
        if (order >= kMaxLinkChannels) {
          channel->close();
          if (!slot->refusal_logged.exchange(true)) {
            VLOG_WARN(kTransportLogTarget,
                      "peer announced more data channels than a link keeps; the further ones are closed",
                      core::field("seat", static_cast<std::int64_t>(seat)),
                      core::field("limit", static_cast<std::int64_t>(kMaxLinkChannels)));
          }
          return;
        }
        wire_data_channel(*channel, match_id, seat, frame_tx, budget, slot, departure);
        rt::spawn(*runtime, [slot, order, channel = std::move(channel)]() -> rt::Task<void> {
          auto guard = co_await slot->lock.lock();
          slot->channels.emplace(order, channel);
        });
      });
  return peer;
}

rt::Task<PeerResult> open_peer(const std::shared_ptr<PeerLink>& peer, const Transport& transport) {
  auto channel = peer->connection->create_data_channel(std::string(kDataChannelLabel));
  if (!channel) co_return std::unexpected(peer_error("kanal oluşturulamadı: ", channel.error()));
  const std::size_t order = peer->channel->wired.fetch_add(1);
  wire_data_channel(**channel, peer->match_id, peer->seat, transport.frame_tx, peer->inbound, peer->channel,
                    peer->departure);
  {
    auto guard = co_await peer->channel->lock.lock();
    peer->channel->channels.emplace(order, *channel);
  }

  auto create = create_offer_call(peer->connection);
  auto offer = co_await create;
  if (!offer) co_return std::unexpected(peer_error("offer: ", offer.error()));

  auto set_local = set_local_call(peer->connection, *offer);
  auto local = co_await set_local;
  if (!local) co_return std::unexpected(peer_error("yerel offer: ", local.error()));

  // A link taken out of its match or closed meanwhile tells no offer.
  tell_signal(*peer->departure, SignalOut{peer->match_id, peer->seat, SignalKind::offer, offer->sdp, std::nullopt});
  co_return PeerResult{};
}

rt::Task<PeerResult> apply_remote_signal(const std::shared_ptr<PeerLink>& peer,
                                         platform::SessionDescription description) {
  auto set_remote = set_remote_call(peer->connection, std::move(description));
  auto applied = co_await set_remote;
  if (!applied) co_return std::unexpected(peer_error("uzak açıklama: ", applied.error()));

  std::vector<platform::IceCandidate> waiting;
  {
    auto guard = co_await peer->remote_lock.lock();
    peer->remote_applied = true;
    waiting.swap(peer->pending_ice);
  }
  for (platform::IceCandidate& candidate : waiting) {
    auto add = add_candidate_call(peer->connection, std::move(candidate));
    auto added = co_await add;
    if (!added) co_return std::unexpected(peer_error("kuyruktaki ice: ", added.error()));
  }
  co_return PeerResult{};
}

rt::Task<PeerResult> answer_remote_offer(const std::shared_ptr<PeerLink>& peer, std::string offer) {
  auto connection = peer->connection;
  auto description = connection->parse_description(platform::SdpType::offer, offer);
  if (!description) co_return std::unexpected(peer_error("offer biçimi: ", description.error()));

  auto apply = apply_remote_signal(peer, std::move(*description));
  auto applied = co_await apply;
  if (!applied) co_return applied;

  auto create = create_answer_call(connection);
  auto answer = co_await create;
  if (!answer) co_return std::unexpected(peer_error("answer: ", answer.error()));

  auto set_local = set_local_call(connection, *answer);
  auto local = co_await set_local;
  if (!local) co_return std::unexpected(peer_error("yerel answer: ", local.error()));

  // The stack's work goes on after a close (until its connection is closed): a link taken out of
  // its match or closed meanwhile tells no answer.
  tell_signal(*peer->departure, SignalOut{peer->match_id, peer->seat, SignalKind::answer, answer->sdp, std::nullopt});
  co_return PeerResult{};
}

rt::Task<PeerResult> accept_remote_answer(const std::shared_ptr<PeerLink>& peer, std::string answer) {
  auto description = peer->connection->parse_description(platform::SdpType::answer, answer);
  if (!description) co_return std::unexpected(peer_error("answer biçimi: ", description.error()));
  auto apply = apply_remote_signal(peer, std::move(*description));
  co_return co_await apply;
}

rt::Task<PeerResult> add_remote_candidate(const std::shared_ptr<PeerLink>& peer, platform::IceCandidate candidate) {
  {
    auto guard = co_await peer->remote_lock.lock();
    if (!peer->remote_applied) {
      if (peer->pending_ice.size() >= kMaxPendingCandidates) {
        co_return std::unexpected(TransportError{TransportErrorCode::seat_or_payload, {}});
      }
      peer->pending_ice.push_back(std::move(candidate));
      co_return PeerResult{};
    }
  }
  auto add = add_candidate_call(peer->connection, std::move(candidate));
  auto added = co_await add;
  if (!added) co_return std::unexpected(peer_error("ice eklenemedi: ", added.error()));
  co_return PeerResult{};
}

rt::Task<void> send_frame(const std::shared_ptr<PeerLink>& peer, const std::string& frame) {
  std::shared_ptr<platform::DataChannel> channel;
  {
    auto guard = co_await peer->channel->lock.lock();
    channel = peer->channel->sending();
  }
  if (!channel) co_return;
  write_frame(*peer, *channel, frame);
}

void write_frame(PeerLink& peer, platform::DataChannel& channel, const std::string& frame) {
  auto sent = channel.send_text(frame);
  if (sent || peer.send_refusal_logged.exchange(true)) return;
  VLOG_DEBUG(kTransportLogTarget, "frame not sent; further refusals on this link are not logged",
             core::field("seat", static_cast<std::int64_t>(peer.seat)), core::field("error", sent.error()));
}

rt::Task<void> watch_link(const std::shared_ptr<PeerLink>& peer, const LinkWatch& watch, rt::Clock::time_point now) {
  const auto& departure = peer->departure;
  const rt::Clock::rep up_since = departure->up_since;
  if (departure->left || up_since == 0) co_return;
  rt::Clock::time_point heard{rt::Clock::duration(up_since)};
  if (const auto last = peer->connection->last_heard(); last && *last > heard) heard = *last;

  KeepAlive& keepalive = peer->keepalive;
  if (keepalive.waiting && heard > *keepalive.waiting) {
    keepalive.waiting.reset();
    ++keepalive.answered;
  }
  if (now - heard >= watch.silence) {
    // Told on the handlers' queue: after what they report, and never after they reported the end.
    departure->post([departure] { peer_departed(departure, "disconnected"); });
    co_return;
  }
  if (now - heard < watch.idle || (keepalive.waiting && now - *keepalive.waiting < watch.idle)) co_return;

  std::shared_ptr<platform::DataChannel> channel;
  {
    auto guard = co_await peer->channel->lock.lock();
    channel = peer->channel->sending();
  }
  if (!channel) co_return;
  if (channel->send_text(std::string(kKeepAlive))) {
    keepalive.waiting = now;
    ++keepalive.sent;
  }
}

rt::Task<void> close_peer(const std::shared_ptr<PeerLink>& peer) {
  // Closed here, the link has left: nothing reported afterwards (a departure already on the
  // handlers' queue, or a report on its way out, included) is told any more.
  if (peer->departure) mark_closed(*peer->departure);
  // Stopping a pipeline waits for the stack's threads: done on the blocking pool.
  auto connection = peer->connection;
  auto close = rt::blocking([connection] { connection->close(); });
  co_await close;
}

}  // namespace veltrom::okey_transport
