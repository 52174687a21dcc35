#pragma once

// The WebRTC side of a match link: one PeerLink per other occupied seat, holding the peer
// connection and, once it exists, the "okey-v1" data channel. Between two seats the lower one
// creates the channel and the offer; the higher one answers and receives the channel.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "okey_transport/signal_checks.hpp"
#include "okey_transport/transport.hpp"
#include "platform/peer_connection.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace veltrom::okey_transport {

// Label of the data channel that carries the envelope frames.
inline constexpr std::string_view kDataChannelLabel = "okey-v1";

// What a link sends to make a live peer answer when nothing else goes either way (LinkWatch): one
// space, which is no frame (webrtcbin cannot send an empty message). The receiving link drops it
// before the frame channel; a receiver that does not know it drops it as a malformed frame.
inline constexpr std::string_view kKeepAlive = " ";

// Remote candidates that may wait for the remote description, per link.
inline constexpr std::size_t kMaxPendingCandidates = 256;

// Channels one link keeps: the "okey-v1" channel and the ones the remote side announces, up to
// this count together. A channel announced beyond it is closed at once; each costs the stack
// threads, so an unbounded count would let one peer exhaust the machine.
inline constexpr std::size_t kMaxLinkChannels = 4;

// Streams the peer may start on the association of one link: announced channels and channels
// agreed beforehand alike, a stream started again after a reset once more. A client of ours uses
// one. The stack builds a channel with threads of its own for each, kept for the life of the
// connection, so a peer that starts more has left the protocol: the stream beyond is refused, the
// link tells "failed" and lets its connection go.
inline constexpr std::size_t kMaxPeerStreams = 16;

// The data channels of a link; the connection's handlers hold it too.
struct ChannelSlot {
  rt::AsyncMutex lock;
  // Every channel wired on the link by the order it was taken in (oldest first); each stays wired
  // for the life of the link.
  std::map<std::size_t, std::shared_ptr<platform::DataChannel>> channels;  // under `lock`

  // Counted by the stack's handlers and its stream gate, which do not wait on `lock`.
  std::atomic<std::size_t> streams{0};  // started by the peer, let in or refused
  std::atomic<std::size_t> wired{0};    // channels taken on the link
  std::atomic<std::size_t> live{0};     // of those, the ones not closed yet
  std::atomic<bool> refusal_logged{false};

  // The channel frames go out on: the newest one that is open; none without one.
  std::shared_ptr<platform::DataChannel> sending() const;  // under `lock`
};

// What a link tells the page (its signals and states) and how it leaves: once the peer has gone,
// or the link was taken out of its match or closed here, nothing more of it is told; once it was
// taken out or closed, nothing of it still on its way to the page is heard either.
struct PeerDeparture : std::enable_shared_from_this<PeerDeparture> {
  PeerDeparture(std::string id, std::uint8_t remote, const Transport& transport)
      : match_id(std::move(id)),
        seat(remote),
        signal_tx(transport.signal_tx),
        state_tx(transport.state_tx),
        tell_pause(transport.tell_pause) {}

  std::string match_id;
  std::uint8_t seat = 0;
  rt::Sender<SignalOut> signal_tx;
  rt::Sender<TransportState> state_tx;
  // The transport's tell_pause as the link was made.
  std::function<void(std::string_view match_id, std::uint8_t seat, std::string_view told)> tell_pause;
  std::weak_ptr<platform::PeerConnection> connection;
  rt::Runtime* runtime = nullptr;  // where the connection is closed
  // The queue of the connection's handlers: what reports on the link outside a handler goes
  // through it, so that it is told in order with them.
  platform::SerialPost post;
  // When the connection was first connected (steady clock); 0: never.
  std::atomic<rt::Clock::rep> up_since{0};
  // Held while a report of the link looks at `left` and is queued, and while the link is marked
  // as left: a report is queued before the link has left or never, so nothing of it is told once
  // whatever made it leave has returned. Held for those short steps only.
  std::mutex telling;
  std::atomic<bool> left{false};  // set under `telling`; may be read anywhere
  // Taken out of its match or closed here (it has left too): what it told is heard no more. The
  // events to the page look at it under `telling`.
  bool closed = false;  // under `telling`
};

// Queues `signal` (a signal of the link) for the page, or `state` (a state text of the link):
// under the link's `telling` lock while it has not left; whether it was queued.
bool tell_signal(PeerDeparture& departure, SignalOut signal);
bool tell_state(PeerDeparture& departure, std::string_view state);

// Marks the link as left and closed, under `telling`: from its return nothing of the link reaches
// the page, what was queued before included. It does not close the connection.
void mark_closed(PeerDeparture& departure);

// The keep-alives of a link (LinkWatch). `waiting` is used by the watch alone; the counts may be
// read anywhere.
struct KeepAlive {
  std::optional<rt::Clock::time_point> waiting;  // when the one not answered yet went out
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> answered{0};  // heard from the peer after they went out
};

struct PeerLink {
  std::string match_id;
  std::uint8_t seat = 0;  // the remote seat
  std::shared_ptr<platform::PeerConnection> connection;
  std::shared_ptr<ChannelSlot> channel = std::make_shared<ChannelSlot>();
  std::shared_ptr<PeerDeparture> departure;
  // Received frames of this link waiting for the frame task, whichever channel brought them.
  std::shared_ptr<FrameBudget> inbound = std::make_shared<FrameBudget>();
  KeepAlive keepalive;
  std::atomic<bool> send_refusal_logged{false};

  // The remote-description flag and the queue of remote candidates that arrived before it share
  // one lock: a candidate is either queued before the flag is set, and then drained with the
  // queue, or sees the flag and is added at once; none is left behind.
  rt::AsyncMutex remote_lock;
  bool remote_applied = false;                      // under remote_lock
  std::vector<platform::IceCandidate> pending_ice;  // under remote_lock, arrival order
};

using PeerResult = std::expected<void, TransportError>;

// A new link toward `seat` with its connection made from `config` and its three handlers
// installed. Failure: peer, "peer oluşturulamadı: " and the stack's text. Runs on the runtime.
std::expected<std::shared_ptr<PeerLink>, TransportError> create_peer(const Transport& transport,
                                                                     const std::string& match_id, std::uint8_t seat,
                                                                     const platform::PeerConfig& config);

// Creates the "okey-v1" channel, keeps it in the slot and sends the offer as a SignalOut.
rt::Task<PeerResult> open_peer(const std::shared_ptr<PeerLink>& peer, const Transport& transport);

// Applies a remote offer or answer, then the candidates that waited for it, in order.
rt::Task<PeerResult> apply_remote_signal(const std::shared_ptr<PeerLink>& peer,
                                         platform::SessionDescription description);

// A remote offer: applied, answered, and the answer sent as a SignalOut.
rt::Task<PeerResult> answer_remote_offer(const std::shared_ptr<PeerLink>& peer, std::string offer);

// A remote answer to this side's offer.
rt::Task<PeerResult> accept_remote_answer(const std::shared_ptr<PeerLink>& peer, std::string answer);

// A remote candidate: added at once once a remote description is applied, queued before. A
// link holds at most kMaxPendingCandidates queued ones; one more fails with seat_or_payload.
rt::Task<PeerResult> add_remote_candidate(const std::shared_ptr<PeerLink>& peer, platform::IceCandidate candidate);

// Installs the open handler ("channel_open" on the state channel, once, unless the peer has left
// by then), the message handler (every message but a keep-alive to the frame channel, dropped when
// the link's budget is spent or once the peer has left) and the close handler (once no channel of
// the link is left, the peer has left: "closed"). The caller has taken the channel's place on the
// link (`ChannelSlot::wired`).
void wire_data_channel(platform::DataChannel& channel, const std::string& match_id, std::uint8_t seat,
                       const rt::Sender<IncomingFrame>& frame_tx, const std::shared_ptr<FrameBudget>& budget,
                       const std::shared_ptr<ChannelSlot>& slot, const std::shared_ptr<PeerDeparture>& departure);

// The peer of the link has left: the first time, `report` is reported (nothing when empty: the
// connection's own state change tells it already; nothing once the link was closed here), and the
// connection is closed, which frees at
// once what was queued for the peer. No state change of the connection is reported afterwards.
// A link closed by close_peer has left already. Whether this was the first time.
bool peer_departed(const std::shared_ptr<PeerDeparture>& departure, std::string_view report);

// One look at the link at `now` (LinkWatch), once it has been connected: a peer heard after the
// keep-alive that waits answered it; a peer silent for `watch.silence` has left
// ("disconnected"); a link idle for `watch.idle`, with no keep-alive sent in that time, sends
// kKeepAlive on its sending channel.
rt::Task<void> watch_link(const std::shared_ptr<PeerLink>& peer, const LinkWatch& watch, rt::Clock::time_point now);

// Sends one frame as one text message when the link's channel exists and is open; drops it
// otherwise. Reports nothing.
rt::Task<void> send_frame(const std::shared_ptr<PeerLink>& peer, const std::string& frame);

// Writes `frame` on `channel` of the link. A refusal of the channel drops the frame and is logged
// the first time on the link only: a peer that stops reading makes every later send fail too.
void write_frame(PeerLink& peer, platform::DataChannel& channel, const std::string& frame);

// Marks the link as closed, then closes the connection and waits until it is closed; the outcome
// is dropped. Nothing more is reported for the link from the mark on, not even what was on its way.
rt::Task<void> close_peer(const std::shared_ptr<PeerLink>& peer);

// The state text of a connection state.
std::string_view peer_state_text(platform::PeerState state);

}  // namespace veltrom::okey_transport
