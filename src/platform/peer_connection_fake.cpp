/*
 * Plays the WebRTC stack in memory for unit tests: the connections of one factory share a
 * FakeNetwork and find each other through the id that a description carries in its origin line. An
 * offer tells the answering side who offered; when the offerer takes the answer back, it looks the
 * answerer up and, with auto_connect on, joins the two and pairs their channels. Handlers and
 * completions go through the connection's SerialPost, while the stream gate and the fault function
 * run on the calling thread. State is changed under a mutex, and handlers are copied or moved out
 * of it before they are called.
 */
#include "platform/peer_connection_fake.hpp"

#include <charconv>
#include <map>

namespace veltrom::platform {

// Shared by the factory, which owns it, and its connections, which refer to it weakly. As `all`
// owns the connections, a strong reference back would be a cycle that frees neither.
struct FakeNetwork {
  std::mutex mu;
  FakePeerFactory::Fault fault;
  bool auto_connect = true;
  int next_id = 1;
  // Ids start at 1 and are not reused, so an id found in a description names at most one
  // connection of this network.
  std::map<int, std::weak_ptr<FakePeerConnection>> by_id;
  std::vector<std::shared_ptr<FakePeerConnection>> all;
};

namespace {

std::string fake_sdp(int id, const char* kind) {
  return "v=0\r\no=- " + std::to_string(id) + " 0 IN IP4 127.0.0.1\r\ns=" + kind +
         "\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
}

// The connection id in the origin line of a description made by fake_sdp.
std::optional<int> sdp_owner(std::string_view sdp) {
  const auto at = sdp.find("o=- ");
  if (at == std::string_view::npos) return std::nullopt;
  int id = 0;
  const char* first = sdp.data() + at + 4;
  // Reading stops at the first character that is no digit: "o=- 7 0 IN" gives 7. Text in place of
  // the number, or a number too large for int, gives none, and the description then belongs to no
  // connection.
  const auto [end, ec] = std::from_chars(first, sdp.data() + sdp.size(), id);
  if (ec != std::errc{} || end == first) return std::nullopt;
  return id;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

FakeDataChannel::FakeDataChannel(std::string label, SerialPost post)
    : label_(std::move(label)), post_(std::move(post)) {}

std::string FakeDataChannel::label() const { return label_; }

bool FakeDataChannel::is_open() const {
  std::lock_guard lock(mu_);
  return open_;
}

void FakeDataChannel::set_open_handler(std::function<void()> handler) {
  {
    std::lock_guard lock(mu_);
    on_open_ = std::move(handler);
  }
  // Posted whether or not the channel is open: deliver_open does nothing while it is closed, and
  // open() posts again later. So handler and opening may come in either order.
  post_([self = shared_from_this()] { self->deliver_open(); });
}

void FakeDataChannel::set_message_handler(std::function<void(std::vector<std::uint8_t>)> handler) {
  std::lock_guard lock(mu_);
  on_message_ = std::move(handler);
}

std::expected<void, std::string> FakeDataChannel::send_text(const std::string& text) {
  std::shared_ptr<FakeDataChannel> remote;
  {
    std::lock_guard lock(mu_);
    // A send that fails here or by refusal leaves no trace in sent_. Once past both checks the
    // text is recorded and the send succeeds, even when no remote channel is linked or the remote
    // one is gone.
    if (!open_) return std::unexpected(std::string("channel is not open"));
    if (refusal_) return std::unexpected(*refusal_);
    sent_.push_back(text);
    remote = remote_.lock();
  }
  // Called after the lock is released, so the mutexes of the two ends are not held together and
  // two ends sending to each other cannot deadlock.
  if (remote) remote->receive(text);
  return {};
}

void FakeDataChannel::open() {
  {
    // A closed channel stays closed, as a real one does: a test that opens a channel just after
    // announcing it may come after the link has already refused and closed it.
    std::lock_guard lock(mu_);
    if (closed_) return;
    open_ = true;
  }
  post_([self = shared_from_this()] { self->deliver_open(); });
}

void FakeDataChannel::refuse_sends(std::string reason) {
  std::lock_guard lock(mu_);
  // Later sends on the open channel fail with this text; the channel itself stays open.
  refusal_ = std::move(reason);
}

void FakeDataChannel::set_close_handler(std::function<void()> handler) {
  {
    std::lock_guard lock(mu_);
    on_close_ = std::move(handler);
  }
  // As with the open handler: a handler installed after the channel closed still runs, because
  // deliver_close is posted here too.
  post_([self = shared_from_this()] { self->deliver_close(); });
}

void FakeDataChannel::close() {
  {
    std::lock_guard lock(mu_);
    open_ = false;
    closed_ = true;
  }
  post_([self = shared_from_this()] { self->deliver_close(); });
}

void FakeDataChannel::deliver_close() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (!closed_ || !on_close_) return;
    // Taking the handler out under the lock makes it run once, however many deliveries were
    // posted, for instance by two calls of close(). The explicit null is needed because a
    // moved-from std::function has no specified content.
    handler = std::move(on_close_);
    on_close_ = nullptr;
  }
  handler();
}

void FakeDataChannel::receive(std::string_view payload) {
  // Copied before posting, since the view may point at text that is gone when the posted work
  // runs.
  std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
  post_([self = shared_from_this(), bytes = std::move(bytes)]() mutable {
    std::function<void(std::vector<std::uint8_t>)> handler;
    {
      std::lock_guard lock(self->mu_);
      // Looked up at delivery, not at sending: a handler installed in between gets the message,
      // and with none the message is dropped.
      handler = self->on_message_;
    }
    if (handler) handler(std::move(bytes));
  });
}

std::vector<std::string> FakeDataChannel::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void FakeDataChannel::deliver_open() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    if (!open_ || !on_open_) return;
    handler = std::move(on_open_);
    on_open_ = nullptr;
  }
  handler();
}

// ---------------------------------------------------------------------------------------------

FakePeerConnection::FakePeerConnection(const std::shared_ptr<FakeNetwork>& network, int id, PeerConfig config,
                                       SerialPost post)
    : network_(network), id_(id), config_(std::move(config)), post_(std::move(post)) {}

// The function is copied under the network's lock and called outside it, so it may itself call the
// factory, for instance set_fault, without deadlock. Without a network there is no fault.
std::optional<std::string> FakePeerConnection::fault(FakeStep step) const {
  FakePeerFactory::Fault fault;
  if (auto network = network_.lock()) {
    std::lock_guard lock(network->mu);
    fault = network->fault;
  }
  return fault ? fault(this, step) : std::nullopt;
}

template <class T>
void FakePeerConnection::finish(Completion<T> done, std::expected<T, std::string> result) {
  // Some callers still hold mu_ here, so post_ must queue the work and not run it inside the call:
  // a completion that came back to the connection would find the mutex taken.
  post_([done = std::move(done), result = std::move(result)] { done(result); });
}

void FakePeerConnection::set_ice_candidate_handler(std::function<void(std::optional<IceCandidate>)> h) {
  std::lock_guard lock(mu_);
  // Ignored after close, so that the handlers close() dropped cannot come back.
  if (!closed_) on_candidate_ = std::move(h);
}

void FakePeerConnection::set_state_handler(std::function<void(PeerState)> h) {
  std::lock_guard lock(mu_);
  if (!closed_) on_state_ = std::move(h);
}

void FakePeerConnection::set_data_channel_handler(std::function<void(std::shared_ptr<DataChannel>)> h) {
  std::lock_guard lock(mu_);
  if (!closed_) on_channel_ = std::move(h);
}

void FakePeerConnection::set_stream_gate(std::function<bool()> gate) {
  std::lock_guard lock(mu_);
  if (!closed_) stream_gate_ = std::move(gate);
}

std::expected<std::shared_ptr<DataChannel>, std::string> FakePeerConnection::create_data_channel(
    const std::string& label) {
  if (auto f = fault(FakeStep::create_data_channel)) return std::unexpected(*f);
  auto channel = std::make_shared<FakeDataChannel>(label, post_);
  std::lock_guard lock(mu_);
  // Checked under the same lock that adds the channel: a concurrent close() either finds the
  // channel in its list and closes it, or the creation fails.
  if (closed_) return std::unexpected(std::string("connection closed"));
  channels_.push_back(channel);
  return channel;
}

std::expected<SessionDescription, std::string> FakePeerConnection::parse_description(SdpType type,
                                                                                     std::string_view sdp) {
  if (auto f = fault(FakeStep::parse_description)) return std::unexpected(*f);
  // Any text passes; a test that wants a parse error sets a fault.
  return SessionDescription{type, std::string(sdp)};
}

void FakePeerConnection::create_offer(Completion<SessionDescription> done) {
  if (auto f = fault(FakeStep::create_offer)) return finish(std::move(done), {std::unexpected(*f)});
  finish(std::move(done), {SessionDescription{SdpType::offer, fake_sdp(id_, "offer")}});
}

void FakePeerConnection::create_answer(Completion<SessionDescription> done) {
  if (auto f = fault(FakeStep::create_answer)) return finish(std::move(done), {std::unexpected(*f)});
  {
    std::lock_guard lock(mu_);
    // An answer needs a remote offer set beforehand; after a remote answer, or none, the
    // completion gets an error.
    if (!remote_ || remote_->type != SdpType::offer) {
      return finish(std::move(done), {std::unexpected(std::string("no remote offer"))});
    }
  }
  finish(std::move(done), {SessionDescription{SdpType::answer, fake_sdp(id_, "answer")}});
}

void FakePeerConnection::set_local_description(SessionDescription description, Completion<void> done) {
  if (auto f = fault(FakeStep::set_local_description)) {
    return finish(std::move(done), {std::unexpected(*f)});
  }
  {
    std::lock_guard lock(mu_);
    local_ = description;
  }
  // Posted before the candidates, so the caller learns that the description was set before the
  // first candidate reaches it.
  finish<void>(std::move(done), {});
  bool auto_connect = false;
  if (auto network = network_.lock()) {
    std::lock_guard lock(network->mu);
    auto_connect = network->auto_connect;
  }
  if (auto_connect) {
    // One host candidate whose port follows from the id (connection 3 gets 40003), then none,
    // which ends the gathering.
    emit_candidate(IceCandidate{
        "candidate:" + std::to_string(id_) + " 1 UDP 2015363327 127.0.0.1 " + std::to_string(40000 + id_) + " typ host",
        std::string("0"), std::uint16_t{0}, std::nullopt});
    emit_candidate(std::nullopt);
  }
}

void FakePeerConnection::set_remote_description(SessionDescription description, Completion<void> done) {
  if (auto f = fault(FakeStep::set_remote_description)) {
    return finish(std::move(done), {std::unexpected(*f)});
  }
  const auto owner = sdp_owner(description.sdp);
  const bool is_answer = description.type == SdpType::answer;
  {
    std::lock_guard lock(mu_);
    // Fails before remote_ is touched, so an answer out of turn leaves the earlier state as it
    // was.
    if (is_answer && (!local_ || local_->type != SdpType::offer)) {
      return finish(std::move(done), {std::unexpected(std::string("no local offer to answer"))});
    }
    remote_ = description;
    // Say connection 1 offers to 2: taking "o=- 1", connection 2 sets offerer_ to 1. When 1 takes
    // the answer "o=- 2", it finds 2 by id and checks this field before connecting.
    if (!is_answer && owner) offerer_ = owner;
  }
  finish<void>(std::move(done), {});

  if (!is_answer || !owner) return;
  std::shared_ptr<FakePeerConnection> answerer;
  if (auto network = network_.lock()) {
    std::lock_guard lock(network->mu);
    if (!network->auto_connect) return;
    if (auto it = network->by_id.find(*owner); it != network->by_id.end()) {
      answerer = it->second.lock();
    }
  }
  if (answerer) {
    std::lock_guard lock(answerer->mu_);
    // An answerer that took its offer from another connection, or took none, is not connected. The
    // network's lock is already released here, so the two locks are not nested.
    if (answerer->offerer_ != id_) answerer.reset();
  }
  if (answerer) connect_to(answerer);
}

void FakePeerConnection::connect_to(const std::shared_ptr<FakePeerConnection>& answerer) {
  // Run by the offerer, whose own channels are the ones announced to the other side; a channel
  // created after this copy is not paired.
  std::vector<std::shared_ptr<FakeDataChannel>> mine = channels();
  for (const auto& peer : {shared_from_this(), answerer}) {
    peer->emit_state(PeerState::connecting);
    peer->emit_state(PeerState::connected);
  }
  for (const auto& channel : mine) {
    // The announcement is posted before theirs->open() posts its delivery, so the answerer's
    // channel handler comes first and can install an open handler in time.
    auto theirs = answerer->emit_data_channel(channel->label());
    {
      std::lock_guard lock(channel->mu_);
      // Both ends are linked before either opens; a message sent right at opening would otherwise
      // be recorded but reach nobody.
      channel->remote_ = theirs;
    }
    {
      std::lock_guard lock(theirs->mu_);
      theirs->remote_ = channel;
    }
    channel->open();
    theirs->open();
  }
}

void FakePeerConnection::add_ice_candidate(IceCandidate candidate, Completion<void> done) {
  if (auto f = fault(FakeStep::add_ice_candidate)) {
    return finish(std::move(done), {std::unexpected(*f)});
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return finish(std::move(done), {std::unexpected(std::string("connection closed"))});
    added_.push_back(std::move(candidate));
  }
  finish<void>(std::move(done), {});
}

std::optional<std::chrono::steady_clock::time_point> FakePeerConnection::last_heard() const {
  std::lock_guard lock(mu_);
  return heard_;
}

void FakePeerConnection::hear(std::chrono::steady_clock::time_point when) {
  std::lock_guard lock(mu_);
  // The time comes from the test alone; messages passing through the channels do not move it.
  heard_ = when;
}

void FakePeerConnection::close() {
  std::vector<std::shared_ptr<FakeDataChannel>> channels;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Work already posted looks its handler up when it runs, so clearing these also silences
    // candidates, states and announcements still in the queue.
    on_candidate_ = nullptr;
    on_state_ = nullptr;
    on_channel_ = nullptr;
    stream_gate_ = nullptr;
    channels = channels_;
  }
  // Outside mu_, on a copy of the list, so the connection's lock is not held while each channel
  // takes its own.
  for (const auto& channel : channels) channel->close();
}

void FakePeerConnection::emit_candidate(std::optional<IceCandidate> candidate) {
  post_([self = shared_from_this(), candidate = std::move(candidate)] {
    std::function<void(std::optional<IceCandidate>)> handler;
    {
      std::lock_guard lock(self->mu_);
      handler = self->on_candidate_;
    }
    if (handler) handler(candidate);
  });
}

void FakePeerConnection::emit_state(PeerState state) {
  post_([self = shared_from_this(), state] {
    std::function<void(PeerState)> handler;
    {
      std::lock_guard lock(self->mu_);
      handler = self->on_state_;
    }
    if (handler) handler(state);
  });
}

bool FakePeerConnection::start_stream() {
  std::function<bool()> gate;
  {
    std::lock_guard lock(mu_);
    // One refusal is final: later streams are turned away without asking the gate again, as the
    // contract ends the whole association.
    if (stream_refused_) return false;
    gate = stream_gate_;
  }
  // The gate is called without the lock, so it may use the connection.
  if (!gate || gate()) return true;
  std::lock_guard lock(mu_);
  stream_refused_ = true;
  return false;
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::emit_data_channel(const std::string& label) {
  auto channel = std::make_shared<FakeDataChannel>(label, post_);
  // A refused stream still yields a channel object for the caller, but the data channel handler is
  // not told of it.
  if (!start_stream()) return channel;
  post_([self = shared_from_this(), channel] {
    std::function<void(std::shared_ptr<DataChannel>)> handler;
    {
      std::lock_guard lock(self->mu_);
      handler = self->on_channel_;
    }
    if (handler) handler(channel);
  });
  return channel;
}

bool FakePeerConnection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::vector<std::shared_ptr<FakeDataChannel>> FakePeerConnection::channels() const {
  std::lock_guard lock(mu_);
  // Holds the channels made by create_data_channel; those that emit_data_channel announces are
  // handed to the caller and not listed.
  return channels_;
}

std::optional<SessionDescription> FakePeerConnection::local_description() const {
  std::lock_guard lock(mu_);
  return local_;
}

std::optional<SessionDescription> FakePeerConnection::remote_description() const {
  std::lock_guard lock(mu_);
  return remote_;
}

std::vector<IceCandidate> FakePeerConnection::added_candidates() const {
  std::lock_guard lock(mu_);
  return added_;
}

// ---------------------------------------------------------------------------------------------

FakePeerFactory::FakePeerFactory() : network_(std::make_shared<FakeNetwork>()) {}

std::expected<std::shared_ptr<PeerConnection>, std::string> FakePeerFactory::create(const PeerConfig& config,
                                                                                    SerialPost post) {
  Fault fault;
  int id = 0;
  {
    std::lock_guard lock(network_->mu);
    fault = network_->fault;
    // Taken before the fault is asked, so a failed creation uses up its id: if the second of three
    // fails, the others are 1 and 3.
    id = network_->next_id++;
  }
  if (fault) {
    // The fault function gets null for this step, as no connection exists yet, and must not
    // dereference it.
    if (auto f = fault(nullptr, FakeStep::create)) return std::unexpected(*f);
  }
  auto connection = std::make_shared<FakePeerConnection>(network_, id, config, std::move(post));
  std::lock_guard lock(network_->mu);
  network_->by_id[id] = connection;
  network_->all.push_back(connection);
  return connection;
}

void FakePeerFactory::set_fault(Fault fault) {
  std::lock_guard lock(network_->mu);
  network_->fault = std::move(fault);
}

void FakePeerFactory::set_auto_connect(bool on) {
  std::lock_guard lock(network_->mu);
  // Read at each description set, so it also affects connections that exist already. When off, the
  // test itself emits candidates, states and channels.
  network_->auto_connect = on;
}

std::vector<std::shared_ptr<FakePeerConnection>> FakePeerFactory::connections() const {
  std::lock_guard lock(network_->mu);
  // Closed connections stay in the list, since nothing removes them, and a test can still inspect
  // them.
  return network_->all;
}

}  // namespace veltrom::platform
