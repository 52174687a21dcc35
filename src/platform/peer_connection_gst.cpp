#include "platform/peer_connection_gst.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "text/percent_encoding.hpp"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace veltrom::platform {
namespace {

// ---------------------------------------------------------------------------------------------
// ICE server URLs

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool is_ipv6_char(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

struct ParsedIceUrl {
  std::string scheme;  // stun, turn or turns
  std::string host;    // as written, brackets of an IPv6 address included
  unsigned port = 0;
  std::string transport;  // empty, "udp" or "tcp"
};

// scheme ":" host [":" port] ["?transport=" ("udp" | "tcp")], nothing else.
std::optional<ParsedIceUrl> parse_ice_url(std::string_view url) {
  ParsedIceUrl out;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  out.scheme = std::string(url.substr(0, colon));
  if (out.scheme != "stun" && out.scheme != "turn" && out.scheme != "turns") return std::nullopt;
  std::string_view rest = url.substr(colon + 1);

  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (out.scheme == "stun") return std::nullopt;
    if (query == "transport=udp") {
      out.transport = "udp";
    } else if (query == "transport=tcp") {
      out.transport = "tcp";
    } else {
      return std::nullopt;
    }
  }

  std::string_view port_text;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char c : rest.substr(1, close - 1)) {
      if (!is_ipv6_char(c)) return std::nullopt;
    }
    out.host = std::string(rest.substr(0, close + 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const auto pc = rest.find(':');
    const std::string_view host = rest.substr(0, pc);
    if (host.empty() || host.front() == '-' || host.front() == '.') return std::nullopt;
    for (char c : host) {
      if (!is_host_char(c)) return std::nullopt;
    }
    out.host = std::string(host);
    if (pc != std::string_view::npos) {
      port_text = rest.substr(pc + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }

  if (port_text.empty()) {
    out.port = out.scheme == "turns" ? 5349 : 3478;
  } else {
    if (port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
      return std::nullopt;
    out.port = port;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// GStreamer set-up

void ensure_gst() {
  static std::once_flag once;
  std::call_once(once, [] {
    gst_init(nullptr, nullptr);
    // The WebRTC elements log descriptions, candidates and TURN URIs with their credentials;
    // the SDP library logs description attributes (ICE passwords) in the default category.
    const char* debug = std::getenv("VELTROM_WEBRTC_DEBUG");
    if (debug == nullptr || *debug == '\0') {
      for (const char* name : {"webrtc*", "nice*", "dtls*", "sctp*", "srtp*", "default"}) {
        gst_debug_set_threshold_for_name(name, GST_LEVEL_NONE);
      }
    }
  });
}

std::string error_text(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? std::string(error->message) : std::string(fallback);
}

std::string sdp_text(const GstSDPMessage* sdp) {
  gchar* text = gst_sdp_message_as_text(sdp);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The mid of every media section, indexed by m-line ("" where a section has none).
std::vector<std::string> media_mids(const GstSDPMessage* sdp) {
  std::vector<std::string> mids;
  const guint n = gst_sdp_message_medias_len(sdp);
  for (guint i = 0; i < n; ++i) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, i);
    const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
    mids.emplace_back(mid != nullptr ? mid : "");
  }
  return mids;
}

GstWebRTCSDPType gst_sdp_type(SdpType type) {
  return type == SdpType::offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
}

std::expected<GstSDPMessage*, std::string> parse_sdp(std::string_view text) {
  GstSDPMessage* msg = nullptr;
  const std::string copy(text);
  if (gst_sdp_message_new_from_text(copy.c_str(), &msg) != GST_SDP_OK || msg == nullptr) {
    if (msg != nullptr) gst_sdp_message_free(msg);
    return std::unexpected(std::string("unreadable session description"));
  }
  return msg;
}

// "candidate:" foundation component transport priority address port "typ" type ...
bool candidate_reads(std::string_view text) {
  constexpr std::string_view kPrefix = "candidate:";
  if (text.substr(0, kPrefix.size()) != kPrefix) return false;
  text.remove_prefix(kPrefix.size());
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const auto sp = text.find(' ');
    const std::string_view field = text.substr(0, sp);
    if (!field.empty()) fields.push_back(field);
    if (sp == std::string_view::npos) break;
    text.remove_prefix(sp + 1);
  }
  return fields.size() >= 8 && fields[6] == "typ";
}

// ---------------------------------------------------------------------------------------------
// Promises: the reply is read in the promise's change function (on a webrtcbin thread), and the
// completion is posted; nothing waits there.

using PromiseReply = std::function<void(const GstStructure* reply, std::optional<std::string> error)>;

// A promise passes between threads through GLib's locks and reference counts, which
// ThreadSanitizer cannot see (GLib is not instrumented): every thread that passes the promise's
// job on or takes it tells the sanitizer so. In other builds these do nothing.
void hand_over(const void* job) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(const_cast<void*>(job));
#else
  (void)job;
#endif
}

void take_over(const void* job) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(const_cast<void*>(job));
#else
  (void)job;
#endif
}

struct PromiseJob {
  PromiseReply on_reply;
  bool done = false;

  ~PromiseJob() {
    if (!done) on_reply(nullptr, std::string("the promise was dropped without a reply"));
  }
};

void answer(GstPromise* promise, PromiseJob* job) {
  if (job->done) return;
  job->done = true;
  // Already decided when the change function runs: this returns at once.
  const GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    job->on_reply(nullptr,
                  std::string(result == GST_PROMISE_RESULT_EXPIRED ? "promise expired" : "promise interrupted"));
    return;
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error_text(error, "webrtcbin reported an error");
    g_clear_error(&error);
    job->on_reply(reply, std::move(text));
    return;
  }
  job->on_reply(reply, std::nullopt);
}

// The job is made on a worker, answered on webrtcbin's thread and freed by whichever drops the
// promise last.
void promise_changed(GstPromise* promise, gpointer data) {
  take_over(data);
  answer(promise, static_cast<PromiseJob*>(data));
  hand_over(data);
}

void promise_job_free(gpointer data) {
  take_over(data);
  delete static_cast<PromiseJob*>(data);
}

GstPromise* make_promise(PromiseReply on_reply) {
  auto* job = new PromiseJob{std::move(on_reply)};
  hand_over(job);
  return gst_promise_new_with_change_func(promise_changed, job, promise_job_free);
}

// GLib holds one strong reference to the shared state of a connection or channel per connected
// handler, released when the handler is gone (never while it runs).
template <class T>
gulong connect_shared(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<T>& shared) {
  return g_signal_connect_data(
      instance, signal, callback, new std::shared_ptr<T>(shared),
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<T>*>(data); }, GConnectFlags(0));
}

template <class T>
std::shared_ptr<T> shared_from(gpointer data) {
  return *static_cast<std::shared_ptr<T>*>(data);
}

// ---------------------------------------------------------------------------------------------
// Data channel

// Whether a connection is closed, shared with its channels. Closing takes its webrtcbin away;
// a channel of it still calls itself open then, and a send would go to the element that is
// gone. A send holds the lock while it hands the message over, so the connection is not torn
// down in the middle of one.
struct ConnectionLife {
  std::mutex mu;
  bool closed = false;  // under mu
};

struct ChannelShared {
  SerialPost post;
  std::mutex mu;
  std::function<void()> on_open;
  std::function<void(std::vector<std::uint8_t>)> on_message;
  bool opened = false;

  // Runs on the serial queue: once the channel is open, runs the installed open handler once.
  void deliver_open() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu);
      if (!opened || !on_open) return;
      handler = std::move(on_open);
      on_open = nullptr;
    }
    handler();
  }

  void deliver_message(std::vector<std::uint8_t> bytes) {
    std::function<void(std::vector<std::uint8_t>)> handler;
    {
      std::lock_guard lock(mu);
      handler = on_message;
    }
    if (handler) handler(std::move(bytes));
  }
};

void channel_on_open(GstWebRTCDataChannel*, gpointer data) {
  auto shared = shared_from<ChannelShared>(data);
  {
    std::lock_guard lock(shared->mu);
    shared->opened = true;
  }
  shared->post([shared] { shared->deliver_open(); });
}

void channel_on_string(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto shared = shared_from<ChannelShared>(data);
  std::vector<std::uint8_t> bytes;
  if (text != nullptr) {
    const std::string_view view(text);
    bytes.assign(view.begin(), view.end());
  }
  shared->post([shared, bytes = std::move(bytes)]() mutable { shared->deliver_message(std::move(bytes)); });
}

void channel_on_data(GstWebRTCDataChannel*, GBytes* payload, gpointer data) {
  auto shared = shared_from<ChannelShared>(data);
  std::vector<std::uint8_t> bytes;
  if (payload != nullptr) {
    gsize size = 0;
    const auto* raw = static_cast<const std::uint8_t*>(g_bytes_get_data(payload, &size));
    if (raw != nullptr) bytes.assign(raw, raw + size);
  }
  shared->post([shared, bytes = std::move(bytes)]() mutable { shared->deliver_message(std::move(bytes)); });
}

class GstDataChannel final : public DataChannel {
 public:
  // Takes over one reference of `channel`, which belongs to the connection whose life is given.
  GstDataChannel(GstWebRTCDataChannel* channel, SerialPost post, std::shared_ptr<ConnectionLife> connection)
      : channel_(channel), shared_(std::make_shared<ChannelShared>()), connection_(std::move(connection)) {
    shared_->post = std::move(post);
    ids_[0] = connect_shared(channel_, "on-open", G_CALLBACK(channel_on_open), shared_);
    ids_[1] = connect_shared(channel_, "on-message-string", G_CALLBACK(channel_on_string), shared_);
    ids_[2] = connect_shared(channel_, "on-message-data", G_CALLBACK(channel_on_data), shared_);
    // A channel announced by the remote side may be open before anyone listened.
    if (is_open()) {
      std::lock_guard lock(shared_->mu);
      shared_->opened = true;
    }
  }

  ~GstDataChannel() override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->on_open = nullptr;
      shared_->on_message = nullptr;
    }
    for (gulong id : ids_) g_signal_handler_disconnect(channel_, id);
    g_object_unref(channel_);
  }

  GstDataChannel(const GstDataChannel&) = delete;
  GstDataChannel& operator=(const GstDataChannel&) = delete;

  std::string label() const override {
    gchar* label = nullptr;
    g_object_get(channel_, "label", &label, nullptr);
    std::string out = label != nullptr ? label : "";
    g_free(label);
    return out;
  }

  bool is_open() const override {
    std::lock_guard lock(connection_->mu);
    if (connection_->closed) return false;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }

  void set_open_handler(std::function<void()> handler) override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->on_open = std::move(handler);
    }
    auto shared = shared_;
    shared_->post([shared] { shared->deliver_open(); });
  }

  void set_message_handler(std::function<void(std::vector<std::uint8_t>)> handler) override {
    std::lock_guard lock(shared_->mu);
    shared_->on_message = std::move(handler);
  }

  std::expected<void, std::string> send_text(const std::string& text) override {
    std::lock_guard lock(connection_->mu);
    if (connection_->closed) return std::unexpected(std::string("the connection is closed"));
    GError* error = nullptr;
    // The plain send closes the channel when it refuses a message; this one only reports.
    if (!gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), &error)) {
      std::string message = error_text(error, "the data channel refused the message");
      g_clear_error(&error);
      return std::unexpected(std::move(message));
    }
    return {};
  }

 private:
  GstWebRTCDataChannel* channel_;
  std::shared_ptr<ChannelShared> shared_;
  std::shared_ptr<ConnectionLife> connection_;
  gulong ids_[3] = {0, 0, 0};
};

// ---------------------------------------------------------------------------------------------
// Peer connection

struct PeerShared {
  SerialPost post;
  std::mutex mu;
  std::function<void(std::optional<IceCandidate>)> on_candidate;
  std::function<void(PeerState)> on_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  std::vector<std::string> local_mids;  // of the local description, by m-line
  // Shared with the connection's data channels.
  std::shared_ptr<ConnectionLife> life = std::make_shared<ConnectionLife>();

  template <class Member, class Arg>
  void deliver(Member member, Arg arg) {
    std::remove_reference_t<decltype(this->*member)> handler;
    {
      std::lock_guard lock(mu);
      handler = this->*member;
    }
    if (handler) handler(std::move(arg));
  }
};

PeerState map_state(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerState::created;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerState::connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerState::connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerState::disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerState::failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerState::closed;
  }
  return PeerState::connecting;
}

void peer_on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto shared = shared_from<PeerShared>(data);
  IceCandidate out;
  out.candidate = candidate != nullptr ? candidate : "";
  if (mline <= 0xFFFF) out.sdp_mline_index = static_cast<std::uint16_t>(mline);
  {
    std::lock_guard lock(shared->mu);
    if (mline < shared->local_mids.size() && !shared->local_mids[mline].empty()) {
      out.sdp_mid = shared->local_mids[mline];
    }
  }
  shared->post([shared, out = std::move(out)]() mutable {
    shared->deliver(&PeerShared::on_candidate, std::optional<IceCandidate>(std::move(out)));
  });
}

void peer_on_gathering_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  auto shared = shared_from<PeerShared>(data);
  shared->post([shared] { shared->deliver(&PeerShared::on_candidate, std::optional<IceCandidate>()); });
}

void peer_on_connection_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  auto shared = shared_from<PeerShared>(data);
  const PeerState mapped = map_state(state);
  shared->post([shared, mapped] { shared->deliver(&PeerShared::on_state, mapped); });
}

void peer_on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto shared = shared_from<PeerShared>(data);
  g_object_ref(channel);
  std::shared_ptr<DataChannel> wrapped = std::make_shared<GstDataChannel>(channel, shared->post, shared->life);
  shared->post([shared, wrapped = std::move(wrapped)]() mutable {
    shared->deliver(&PeerShared::on_channel, std::move(wrapped));
  });
}

// Nobody reads the pipeline's bus: every message is dropped as it is posted, so none piles up.
// A sync handler that drops a message owns it and must release it; a message holds its source
// element, and a kept one would keep the whole pipeline (sockets, ICE and SCTP threads) alive.
GstBusSyncReply drop_bus_message(GstBus*, GstMessage* message, gpointer) {
  gst_message_unref(message);
  return GST_BUS_DROP;
}

class GstPeerConnection final : public PeerConnection {
 public:
  GstPeerConnection(GstElement* pipeline, GstElement* webrtc, SerialPost post)
      : pipeline_(pipeline), webrtc_(webrtc), shared_(std::make_shared<PeerShared>()) {
    shared_->post = std::move(post);
    ids_.push_back(connect_shared(webrtc_, "on-ice-candidate", G_CALLBACK(peer_on_ice_candidate), shared_));
    ids_.push_back(
        connect_shared(webrtc_, "notify::ice-gathering-state", G_CALLBACK(peer_on_gathering_state), shared_));
    ids_.push_back(connect_shared(webrtc_, "notify::connection-state", G_CALLBACK(peer_on_connection_state), shared_));
    ids_.push_back(connect_shared(webrtc_, "on-data-channel", G_CALLBACK(peer_on_data_channel), shared_));
  }

  ~GstPeerConnection() override { close(); }

  GstPeerConnection(const GstPeerConnection&) = delete;
  GstPeerConnection& operator=(const GstPeerConnection&) = delete;

  void set_ice_candidate_handler(std::function<void(std::optional<IceCandidate>)> h) override {
    std::lock_guard lock(shared_->mu);
    if (!closed_) shared_->on_candidate = std::move(h);
  }
  void set_state_handler(std::function<void(PeerState)> h) override {
    std::lock_guard lock(shared_->mu);
    if (!closed_) shared_->on_state = std::move(h);
  }
  void set_data_channel_handler(std::function<void(std::shared_ptr<DataChannel>)> h) override {
    std::lock_guard lock(shared_->mu);
    if (!closed_) shared_->on_channel = std::move(h);
  }

  std::expected<std::shared_ptr<DataChannel>, std::string> create_data_channel(const std::string& label) override {
    if (is_closed()) return std::unexpected(std::string("the connection is closed"));
    // Ordered and reliable (no retransmit or lifetime limit), announced in band.
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) {
      return std::unexpected(std::string("webrtcbin did not create the data channel"));
    }
    return std::make_shared<GstDataChannel>(channel, shared_->post, shared_->life);
  }

  std::expected<SessionDescription, std::string> parse_description(SdpType type, std::string_view sdp) override {
    auto msg = parse_sdp(sdp);
    if (!msg) return std::unexpected(msg.error());
    gst_sdp_message_free(*msg);
    return SessionDescription{type, std::string(sdp)};
  }

  void create_offer(Completion<SessionDescription> done) override {
    create_description("create-offer", "offer", SdpType::offer, std::move(done));
  }

  void create_answer(Completion<SessionDescription> done) override {
    create_description("create-answer", "answer", SdpType::answer, std::move(done));
  }

  void set_local_description(SessionDescription description, Completion<void> done) override {
    set_description("set-local-description", description, std::move(done), true);
  }

  void set_remote_description(SessionDescription description, Completion<void> done) override {
    set_description("set-remote-description", description, std::move(done), false);
  }

  void add_ice_candidate(IceCandidate candidate, Completion<void> done) override {
    auto finish = [this, &done](std::expected<void, std::string> result) {
      shared_->post([done = std::move(done), result = std::move(result)] { done(result); });
    };
    if (is_closed()) return finish(std::unexpected(std::string("the connection is closed")));
    // webrtcbin reports nothing about a candidate it cannot use, so what it would drop is
    // refused here.
    if (!candidate_reads(candidate.candidate)) {
      return finish(std::unexpected(std::string("malformed candidate")));
    }
    std::optional<std::vector<std::string>> remote_mids;
    GstWebRTCSessionDescription* remote = nullptr;
    g_object_get(webrtc_, "remote-description", &remote, nullptr);
    if (remote != nullptr) {
      remote_mids = media_mids(remote->sdp);
      gst_webrtc_session_description_free(remote);
    }
    std::optional<guint> mline;
    if (candidate.sdp_mline_index) {
      mline = *candidate.sdp_mline_index;
    } else if (candidate.sdp_mid && remote_mids) {
      for (std::size_t i = 0; i < remote_mids->size(); ++i) {
        if ((*remote_mids)[i] == *candidate.sdp_mid) mline = static_cast<guint>(i);
      }
    }
    if (!mline) {
      return finish(std::unexpected(std::string("the candidate names no known media section")));
    }
    if (remote_mids && *mline >= remote_mids->size()) {
      return finish(std::unexpected(std::string("the candidate's media section does not exist")));
    }
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", *mline, candidate.candidate.c_str());
    finish({});
  }

  void close() override {
    std::vector<gulong> ids;
    {
      std::lock_guard lock(shared_->mu);
      if (closed_) return;
      closed_ = true;
      shared_->on_candidate = nullptr;
      shared_->on_state = nullptr;
      shared_->on_channel = nullptr;
      ids.swap(ids_);
    }
    {
      std::lock_guard lock(shared_->life->mu);  // after the send in progress, if any
      shared_->life->closed = true;
    }
    for (gulong id : ids) g_signal_handler_disconnect(webrtc_, id);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    // webrtcbin's own thread, ended by the change above, may have added an element (a transport
    // of a description step still running) and brought it up after webrtcbin had passed it on
    // the way down; such an element keeps its ICE source running and is never freed. Asking for
    // NULL again reaches it: the change walks every element that is not in NULL yet.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

 private:
  bool is_closed() {
    std::lock_guard lock(shared_->mu);
    return closed_;
  }

  void create_description(const char* signal, const char* field, SdpType type, Completion<SessionDescription> done) {
    auto post = shared_->post;
    if (is_closed()) {
      post([done = std::move(done)] { done(std::unexpected(std::string("the connection is closed"))); });
      return;
    }
    GstPromise* promise = make_promise(
        [post, done = std::move(done), field, type](const GstStructure* reply, std::optional<std::string> error) {
          std::expected<SessionDescription, std::string> result =
              std::unexpected(std::string("no description in the reply"));
          if (error) {
            result = std::unexpected(std::move(*error));
          } else if (reply != nullptr) {
            GstWebRTCSessionDescription* desc = nullptr;
            gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
            if (desc != nullptr) {
              result = SessionDescription{type, sdp_text(desc->sdp)};
              gst_webrtc_session_description_free(desc);
            }
          }
          post([done, result = std::move(result)] { done(result); });
        });
    g_signal_emit_by_name(webrtc_, signal, nullptr, promise);
    gst_promise_unref(promise);
  }

  void set_description(const char* signal, const SessionDescription& description, Completion<void> done, bool local) {
    auto post = shared_->post;
    if (is_closed()) {
      post([done = std::move(done)] { done(std::unexpected(std::string("the connection is closed"))); });
      return;
    }
    auto msg = parse_sdp(description.sdp);
    if (!msg) {
      post([done = std::move(done), error = msg.error()] { done(std::unexpected(error)); });
      return;
    }
    if (local) {
      // Local candidates come with an m-line index only; their mid is read from here. Stored
      // before the description is handed over, since gathering starts with it.
      std::lock_guard lock(shared_->mu);
      shared_->local_mids = media_mids(*msg);
    }
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(gst_sdp_type(description.type), *msg);
    GstPromise* promise =
        make_promise([post, done = std::move(done)](const GstStructure*, std::optional<std::string> error) {
          std::expected<void, std::string> result;
          if (error) result = std::unexpected(std::move(*error));
          post([done, result = std::move(result)] { done(result); });
        });
    g_signal_emit_by_name(webrtc_, signal, desc, promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
  }

  GstElement* pipeline_;
  GstElement* webrtc_;  // owned by the pipeline
  std::shared_ptr<PeerShared> shared_;
  std::vector<gulong> ids_;
  bool closed_ = false;  // under shared_->mu
};

class GstPeerFactory final : public PeerFactory {
 public:
  GstPeerFactory() { ensure_gst(); }

  std::expected<std::shared_ptr<PeerConnection>, std::string> create(const PeerConfig& config,
                                                                     SerialPost post) override {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (pipeline == nullptr || webrtc == nullptr) {
      if (pipeline != nullptr) gst_object_unref(pipeline);
      if (webrtc != nullptr) gst_object_unref(webrtc);
      return std::unexpected(std::string("the webrtcbin element is not available"));
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, drop_bus_message, nullptr, nullptr);
    gst_object_unref(bus);

    const WebrtcbinIceServers servers = map_ice_servers(config.ice_servers);
    if (servers.stun_server) g_object_set(webrtc, "stun-server", servers.stun_server->c_str(), nullptr);
    for (const std::string& uri : servers.turn_servers) {
      gboolean added = FALSE;
      g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
    }
    g_object_set(webrtc, "ice-transport-policy",
                 config.ice_transport_policy == IceTransportPolicy::relay ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                                                                          : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
                 nullptr);

    auto connection = std::make_shared<GstPeerConnection>(pipeline, webrtc, std::move(post));
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return std::unexpected(std::string("the webrtcbin pipeline did not start"));
    }
    return connection;
  }
};

}  // namespace

WebrtcbinIceServers map_ice_servers(const std::vector<IceServer>& servers) {
  WebrtcbinIceServers out;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      const auto parsed = parse_ice_url(url);
      if (!parsed) continue;
      const std::string hostport = parsed->host + ":" + std::to_string(parsed->port);
      if (parsed->scheme == "stun") {
        if (!out.stun_server) out.stun_server = "stun://" + hostport;
        continue;
      }
      if (server.username.empty() || server.credential.empty()) continue;
      std::string uri = parsed->scheme + "://" + text::percent_encode(server.username) + ":" +
                        text::percent_encode(server.credential) + "@" + hostport;
      if (!parsed->transport.empty()) uri += "?transport=" + parsed->transport;
      out.turn_servers.push_back(std::move(uri));
    }
  }
  return out;
}

std::shared_ptr<PeerFactory> make_gst_peer_factory() { return std::make_shared<GstPeerFactory>(); }

}  // namespace veltrom::platform
