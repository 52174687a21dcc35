#pragma once

// The peer transport's managed state: the open links of every networked match and the sending
// ends of the three channels that carry what the WebRTC handlers produce to the background
// tasks (signalling for the page, link states, received frames).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "okey_transport/args.hpp"
#include "okey_transport/frame_state.hpp"
#include "okey_transport/signal_checks.hpp"
#include "platform/peer_connection.hpp"
#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/task.hpp"

namespace veltrom::okey_transport {

struct PeerLink;
struct VerifiedGrant;

// The log target of the peer transport and the match runtime.
inline constexpr std::string_view kTransportLogTarget = "veltrom_desktop_kesto_lib::okey_transport";

// Received frames of one link that may wait for the frame task; the link's further frames are
// dropped until the task has taken some. A link that floods loses its own frames, never those of
// another link.
inline constexpr std::size_t kLinkFrameBudget = 256;

// The count of one link's received frames that wait for the frame task (or are being handled).
class FrameBudget {
 public:
  // A place for one more frame: given back when the last copy is dropped. None when the link
  // has kLinkFrameBudget frames waiting.
  std::shared_ptr<const void> take();
  std::size_t waiting() const noexcept { return count_->load(); }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// How the links check that their peers are still there. A link that has heard nothing from its
// peer's stack for `idle` sends a keep-alive (a message that is no frame), which a live peer's
// stack acknowledges; one that has heard nothing for `silence` since it was connected reports
// "disconnected" and lets its connection go. The links are looked at every `period`.
struct LinkWatch {
  std::chrono::milliseconds period{1000};
  std::chrono::milliseconds idle{5000};
  std::chrono::milliseconds silence{20000};
};

// A local ICE candidate as it leaves for the page.
struct SignalCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;

  bool operator==(const SignalCandidate&) const = default;
};

// One signalling message for the page to relay to another seat.
struct PeerDeparture;

// The link a signal or state was told for. The page hears the item only while that link has not
// been closed here: the look and the event are one step against the close
// (transport_events.hpp). An item that names no link is always heard. Not part of the item's
// value.
struct ToldFor {
  std::weak_ptr<PeerDeparture> link;

  bool names_a_link() const {
    const std::weak_ptr<PeerDeparture> none;
    return link.owner_before(none) || none.owner_before(link);
  }
  bool operator==(const ToldFor&) const { return true; }
};

struct SignalOut {
  std::string match_id;
  std::uint8_t to_seat = 0;
  SignalKind kind = SignalKind::offer;
  std::optional<std::string> sdp;            // offer and answer
  std::optional<SignalCandidate> candidate;  // ice
  ToldFor told_for;

  bool operator==(const SignalOut&) const = default;
};

// One change of a peer link: "connecting", "connected", "disconnected", "failed", "closed" or
// "channel_open".
struct TransportState {
  std::string match_id;
  std::uint8_t seat = 0;  // the remote seat of the link
  std::string_view state;
  ToldFor told_for;

  bool operator==(const TransportState&) const = default;
};

// One message received on a data channel; the seat is the link's, never the message's.
struct IncomingFrame {
  std::string match_id;
  std::uint8_t seat = 0;
  std::vector<std::uint8_t> bytes;
  std::shared_ptr<const void> place;  // in its link's FrameBudget (none: counted nowhere)
};

// Hashes map keys with SipHash under a key drawn from the system's random source: 16 bytes
// once per thread, the first half advanced by one for every map made on that thread.
class KeyedHash {
 public:
  KeyedHash();
  std::size_t operator()(std::string_view key) const noexcept;
  std::size_t operator()(std::uint8_t key) const noexcept;

 private:
  std::array<unsigned char, 16> key_;
};

struct KeyedStringHash : KeyedHash {
  using is_transparent = void;
};

using PeerMap = std::unordered_map<std::uint8_t, std::shared_ptr<PeerLink>, KeyedHash>;

// One open match.
struct MatchLink {
  FrameState frames;
  platform::PeerConfig config;  // what the match's connections were made with
  PeerMap peers;                // remote seat -> link
  std::uint8_t seat = 0;        // the local seat
};

using LinkMap = std::unordered_map<std::string, MatchLink, KeyedStringHash, std::equal_to<>>;

class Transport;

// The steps of okey_transport_open at which Transport::open_pause is called.
enum class OpenStep : std::uint8_t {
  grant_verified,    // the grant is checked and spent, nothing of the match made yet
  links_stored,      // the MatchLink is in the map, no runtime registered yet
  runtime_inserted,  // the runtime is registered, the open not answered yet
};

class Transport {
 public:
  struct Receivers {
    rt::Receiver<SignalOut> signals;
    rt::Receiver<TransportState> states;
    rt::Receiver<IncomingFrame> frames;
  };
  struct Created;

  // The one transport of the process with the receiving ends of its channels (made in the order
  // signal, state, frame). Without a factory, peer connections are webrtcbin ones, set up on
  // first use.
  static Created create(std::shared_ptr<platform::PeerFactory> factory = nullptr, LinkWatch watch = {});

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Every operation on `links` holds `links_lock`, and releases it before any work on a peer;
  // only the open step keeps it across its peer work. Waiters are served in arrival order.
  rt::AsyncMutex links_lock;
  LinkMap links;  // under links_lock

  // Never wait. The channels are unbounded; what the frame channel holds is bounded by the
  // budget of each link (FrameBudget).
  rt::Sender<SignalOut> signal_tx;
  rt::Sender<TransportState> state_tx;
  rt::Sender<IncomingFrame> frame_tx;

  const LinkWatch watch;

  platform::PeerFactory& peers() const { return *factory_; }

  // Called by okey_transport_open at each OpenStep, on the open's own thread, before it goes on:
  // a test's pause between the steps. The application never sets it.
  std::function<void(std::string_view match_id, OpenStep step)> open_pause;

  // Called by a link of the match, on the thread of the report, when it is about to tell the page
  // `told` (a signal's kind or a state text) and before it looks whether it still may: a test's
  // pause at that moment. Taken by each link as it is made; the application never sets it.
  std::function<void(std::string_view match_id, std::uint8_t seat, std::string_view told)> tell_pause;

 private:
  Transport(rt::Sender<SignalOut> signal, rt::Sender<TransportState> state, rt::Sender<IncomingFrame> frame,
            std::shared_ptr<platform::PeerFactory> factory, LinkWatch watch);

  std::shared_ptr<platform::PeerFactory> factory_;
};

struct Transport::Created {
  std::shared_ptr<Transport> transport;
  Receivers receivers;
};

// Where start-up keeps the receiving ends until the set-up step hands each to its background
// task; a task that finds its end taken already does not start.
struct TransportReceiverSlot {
  explicit TransportReceiverSlot(Transport::Receivers receivers)
      : signals(std::move(receivers.signals)),
        states(std::move(receivers.states)),
        frames(std::move(receivers.frames)) {}

  template <class T>
  std::optional<rt::Receiver<T>> take(std::optional<rt::Receiver<T>>& end) {
    std::lock_guard lock(mutex);
    std::optional<rt::Receiver<T>> out;
    out.swap(end);
    return out;
  }

  std::mutex mutex;
  std::optional<rt::Receiver<SignalOut>> signals;
  std::optional<rt::Receiver<TransportState>> states;
  std::optional<rt::Receiver<IncomingFrame>> frames;
};

// The open step of okey_transport_open: checks the match id and the peer seats, builds the ICE
// configuration, then under the link lock refuses a match that is open already, creates one
// peer per peer seat, sends the offers toward the higher seats and stores the MatchLink. A
// failure after the first peer was made closes every peer made; offers already sent stay sent.
rt::Task<std::expected<void, TransportError>> open_match(Transport& transport, const VerifiedGrant& grant,
                                                         const std::vector<IceServerArg>& servers, bool relay_only);

// Takes the MatchLink of the match out of the map, or none. Its links have left from then on: none
// of them tells anything more (close_peer still closes each).
rt::Task<std::optional<MatchLink>> remove_match_link(Transport& transport, std::string match_id);

// One look at every link of every match at `now` (watch_link), the link lock released first.
rt::Task<void> watch_links(Transport& transport, std::chrono::steady_clock::time_point now);

// The transport's part of shut-down: takes every match's link out (each has left from then on),
// closes each peer connection (waiting for each close), then closes the three channels, so that
// the tasks reading them end once they have taken what waits there. Whatever the stack reports
// later is refused.
rt::Task<void> close_transport(Transport& transport);

}  // namespace veltrom::okey_transport
