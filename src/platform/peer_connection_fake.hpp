#pragma once

// An in-memory WebRTC stack for unit tests of the logic around peer connections. Connections of
// one FakePeerFactory find each other through their descriptions: when an offerer applies the
// answer of a connection that applied its offer, the two connect, every data channel of the
// offerer appears on the answering side and both ends open. Tests can also drive each event by
// hand and make any step fail.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer_connection.hpp"

namespace veltrom::platform {

enum class FakeStep : std::uint8_t {
  create,
  create_data_channel,
  parse_description,
  create_offer,
  create_answer,
  set_local_description,
  set_remote_description,
  add_ice_candidate,
};

class FakePeerFactory;
class FakePeerConnection;
struct FakeNetwork;

class FakeDataChannel final : public DataChannel, public std::enable_shared_from_this<FakeDataChannel> {
 public:
  FakeDataChannel(std::string label, SerialPost post);

  std::string label() const override;
  bool is_open() const override;
  void set_open_handler(std::function<void()> handler) override;
  void set_message_handler(std::function<void(std::vector<std::uint8_t>)> handler) override;
  void set_close_handler(std::function<void()> handler) override;
  std::expected<void, std::string> send_text(const std::string& text) override;
  // Also the test control for a channel that the remote side closed.
  void close() override;

  // Test controls: the channel opens; a message arrives from the remote side; the open channel
  // refuses every send from now on with `reason` (as a stack whose send buffer is full).
  void open();
  void receive(std::string_view payload);
  void refuse_sends(std::string reason);

  // The texts sent on the channel while it was open.
  std::vector<std::string> sent() const;

 private:
  friend class FakePeerConnection;
  void deliver_open();
  void deliver_close();

  const std::string label_;
  const SerialPost post_;
  mutable std::mutex mu_;
  bool open_ = false;
  bool closed_ = false;
  std::function<void()> on_open_;
  std::function<void()> on_close_;
  std::function<void(std::vector<std::uint8_t>)> on_message_;
  std::vector<std::string> sent_;
  std::optional<std::string> refusal_;
  std::weak_ptr<FakeDataChannel> remote_;
};

class FakePeerConnection final : public PeerConnection, public std::enable_shared_from_this<FakePeerConnection> {
 public:
  FakePeerConnection(const std::shared_ptr<FakeNetwork>& network, int id, PeerConfig config, SerialPost post);

  void set_ice_candidate_handler(std::function<void(std::optional<IceCandidate>)> h) override;
  void set_state_handler(std::function<void(PeerState)> h) override;
  void set_data_channel_handler(std::function<void(std::shared_ptr<DataChannel>)> h) override;
  void set_stream_gate(std::function<bool()> gate) override;
  std::expected<std::shared_ptr<DataChannel>, std::string> create_data_channel(const std::string& label) override;
  std::expected<SessionDescription, std::string> parse_description(SdpType type, std::string_view sdp) override;
  void create_offer(Completion<SessionDescription> done) override;
  void create_answer(Completion<SessionDescription> done) override;
  void set_local_description(SessionDescription description, Completion<void> done) override;
  void set_remote_description(SessionDescription description, Completion<void> done) override;
  void add_ice_candidate(IceCandidate candidate, Completion<void> done) override;
  std::optional<std::chrono::steady_clock::time_point> last_heard() const override;
  void close() override;

  // Test control: a packet of the peer arrived at `when`.
  void hear(std::chrono::steady_clock::time_point when);
  // Test controls: the stack reports a local candidate (none: gathering finished), a state, or
  // a data channel announced by the remote side. The announced channel's stream is put to the
  // stream gate first, on the calling thread; a refused one is never reported.
  void emit_candidate(std::optional<IceCandidate> candidate);
  void emit_state(PeerState state);
  std::shared_ptr<FakeDataChannel> emit_data_channel(const std::string& label);
  // Test control: the peer starts a stream that no channel announces (agreed beforehand, or an id
  // used again after a reset), put to the stream gate on the calling thread; whether it was let
  // in. Once one stream was refused, nothing more the peer starts is let in or asked about.
  bool start_stream();

  int id() const { return id_; }
  const PeerConfig& config() const { return config_; }
  bool closed() const;
  std::vector<std::shared_ptr<FakeDataChannel>> channels() const;  // created on this side
  std::optional<SessionDescription> local_description() const;
  std::optional<SessionDescription> remote_description() const;
  std::vector<IceCandidate> added_candidates() const;  // in the order they were added

 private:
  std::optional<std::string> fault(FakeStep step) const;
  void connect_to(const std::shared_ptr<FakePeerConnection>& answerer);
  template <class T>
  void finish(Completion<T> done, std::expected<T, std::string> result);

  const std::weak_ptr<FakeNetwork> network_;  // the factory's
  const int id_;
  const PeerConfig config_;
  const SerialPost post_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::function<void(std::optional<IceCandidate>)> on_candidate_;
  std::function<void(PeerState)> on_state_;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel_;
  std::function<bool()> stream_gate_;
  bool stream_refused_ = false;
  std::vector<std::shared_ptr<FakeDataChannel>> channels_;
  std::optional<SessionDescription> local_;
  std::optional<SessionDescription> remote_;
  std::vector<IceCandidate> added_;
  std::optional<std::chrono::steady_clock::time_point> heard_;
  std::optional<int> offerer_;  // id of the connection whose offer was applied here
};

class FakePeerFactory final : public PeerFactory {
 public:
  // Consulted before each step of every connection; a text makes the step fail with it.
  using Fault = std::function<std::optional<std::string>(const FakePeerConnection*, FakeStep)>;

  FakePeerFactory();

  std::expected<std::shared_ptr<PeerConnection>, std::string> create(const PeerConfig& config,
                                                                     SerialPost post) override;

  void set_fault(Fault fault);
  // Off: descriptions bring no candidates and matching connections do not connect by themselves.
  void set_auto_connect(bool on);

  // Every connection made so far, in order of creation; the factory keeps them alive.
  std::vector<std::shared_ptr<FakePeerConnection>> connections() const;

 private:
  std::shared_ptr<FakeNetwork> network_;
};

}  // namespace veltrom::platform
