#pragma once

// The WebRTC stack as the okey transport sees it: peer connections with ICE (STUN and TURN),
// DTLS and SCTP data channels, and nothing of media. The Linux implementation is GStreamer's
// webrtcbin (peer_connection_gst.hpp); peer_connection_fake.hpp serves unit tests.
//
// Threading: every handler and every completion of a connection, and of the data channels it
// makes, runs through the SerialPost the connection was created with, never on a thread of the
// stack; the stack's own threads only copy what they were given and post. The stream gate alone
// runs on the stack's thread: what it refuses must not cost anything first.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrom::platform {

// Queues one piece of work. The pieces posted through one SerialPost run one after another, in
// the order they were posted, on a thread that may wait (a runtime worker).
using SerialPost = std::function<void(std::function<void()>)>;

// One STUN or TURN server as the page names it ("stun:host:port", "turn:host:port?transport=udp",
// "turns:host:port"); user name and credential are empty when not given.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;

  bool operator==(const IceServer&) const = default;
};

enum class IceTransportPolicy : std::uint8_t { all, relay };

// What a peer connection is created with. Everything else stays at the stack's defaults.
struct PeerConfig {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::all;

  bool operator==(const PeerConfig&) const = default;
};

enum class SdpType : std::uint8_t { offer, answer };

struct SessionDescription {
  SdpType type = SdpType::offer;
  std::string sdp;

  bool operator==(const SessionDescription&) const = default;
};

// An ICE candidate in the form of the WebRTC candidate initialiser.
struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  bool operator==(const IceCandidate&) const = default;
};

// The connection state of a peer connection. A connection that was connected and whose peer then
// stopped answering (its ICE keep-alive checks went unanswered) reports disconnected.
enum class PeerState : std::uint8_t { created, connecting, connected, disconnected, failed, closed };

template <class T>
using Completion = std::function<void(std::expected<T, std::string>)>;

// One SCTP data channel of a peer connection.
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual bool is_open() const = 0;

  // `handler` runs once, when the channel is open: when it opens later, or soon after this call
  // when it is open already. A handler installed again replaces one that has not run yet.
  virtual void set_open_handler(std::function<void()> handler) = 0;

  // `handler` runs for every message that arrives from now on with a copy of its payload; text
  // and binary messages alike.
  virtual void set_message_handler(std::function<void(std::vector<std::uint8_t>)> handler) = 0;

  // `handler` runs once, when the channel has closed: closed by either side, or with the
  // association beneath it. Not when the connection itself is closed here.
  virtual void set_close_handler(std::function<void()> handler) = 0;

  // Sends one text message. Fails (with the stack's text) when the channel is not open or the
  // message is refused; the channel stays usable either way.
  virtual std::expected<void, std::string> send_text(const std::string& text) = 0;

  // Closes the channel; the remote side is told. Nothing happens once the connection is closed.
  virtual void close() = 0;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // A gathered local candidate; none once gathering has finished.
  virtual void set_ice_candidate_handler(std::function<void(std::optional<IceCandidate>)> h) = 0;
  // Every change of the connection state.
  virtual void set_state_handler(std::function<void(PeerState)> h) = 0;
  // A data channel that the remote side announced.
  virtual void set_data_channel_handler(std::function<void(std::shared_ptr<DataChannel>)> h) = 0;
  // Asked for each stream the peer starts on the connection's association, before the stack
  // builds anything for it: one for each stream id that begins to carry data, whether a data
  // channel announces it or not (channels agreed beforehand are never announced); an id started
  // again after a reset is asked about again. False refuses the stream and, with it, the rest of
  // the association: nothing the peer sends afterwards is read. Unlike the handlers, the gate runs
  // on the stack's thread that reads the network, so it answers at once and waits for nothing.
  // Without a gate every stream is let in.
  virtual void set_stream_gate(std::function<bool()> gate) = 0;

  // An ordered, reliable data channel, announced to the remote side in band. It must exist
  // before the offer for the offer to carry the data section.
  virtual std::expected<std::shared_ptr<DataChannel>, std::string> create_data_channel(const std::string& label) = 0;

  // Checks `sdp` with the stack's parser as a description of `type`.
  virtual std::expected<SessionDescription, std::string> parse_description(SdpType type, std::string_view sdp) = 0;

  virtual void create_offer(Completion<SessionDescription> done) = 0;
  virtual void create_answer(Completion<SessionDescription> done) = 0;
  virtual void set_local_description(SessionDescription description, Completion<void> done) = 0;
  virtual void set_remote_description(SessionDescription description, Completion<void> done) = 0;
  virtual void add_ice_candidate(IceCandidate candidate, Completion<void> done) = 0;

  // When the last packet of the peer's SCTP association arrived (data, an acknowledgement, a
  // heartbeat: anything); none before the first. A live peer acknowledges every message it
  // receives, so a side that sends hears from a live peer soon after. Any thread.
  virtual std::optional<std::chrono::steady_clock::time_point> last_heard() const = 0;

  // Stops the connection and every channel; no handler runs afterwards. Idempotent: a call made
  // while another one runs returns once the connection is down. Dropping the last reference
  // closes as well. Call it where waiting is allowed.
  virtual void close() = 0;
};

class PeerFactory {
 public:
  virtual ~PeerFactory() = default;

  // A new connection in its initial state; its handlers and completions go through `post`.
  virtual std::expected<std::shared_ptr<PeerConnection>, std::string> create(const PeerConfig& config,
                                                                             SerialPost post) = 0;
};

}  // namespace veltrom::platform
