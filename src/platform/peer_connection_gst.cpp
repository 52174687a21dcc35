#include "platform/peer_connection_gst.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <bitset>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/local_address.hpp"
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

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

template <class T>
bool reads_below(std::string_view text, T limit) {
  T value{};
  if (!all_digits(text)) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && value <= limit;
}

bool is_transport(std::string_view text) {
  if (text.size() != 3) return false;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "udp" || lower == "tcp";
}

// "candidate:" foundation component transport priority address port "typ" type ..., with the
// component 1 to 256, the transport UDP or TCP, the priority a 32-bit number and the port one
// of 0 to 65535: libnice drops anything else without a word.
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
  if (fields.size() < 8 || fields[6] != "typ") return false;
  const std::string_view component = fields[1];
  return reads_below<unsigned>(component, 256) && component != "0" && is_transport(fields[2]) &&
         reads_below<std::uint32_t>(fields[3], 0xFFFFFFFFu) && reads_below<unsigned>(fields[5], 65535);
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

// Shared state as a pad probe or a signal handler holds it: read on the streaming threads, freed
// with the pad or the handler. GStreamer and GLib pass it between threads where the sanitizer
// cannot see.
template <class T>
gpointer hold(const std::shared_ptr<T>& shared) {
  auto* held = new std::shared_ptr<T>(shared);
  hand_over(held);
  return held;
}

template <class T>
std::shared_ptr<T> held(gpointer data) {
  take_over(data);
  std::shared_ptr<T> shared = *static_cast<const std::shared_ptr<T>*>(data);
  hand_over(data);
  return shared;
}

template <class T>
void release(gpointer data) {
  take_over(data);
  delete static_cast<std::shared_ptr<T>*>(data);
}

// ---------------------------------------------------------------------------------------------
// SCTP association ids

// The SCTP decoder and encoder of a connection find their association by an id that is looked up
// across the whole process. webrtcbin draws it at random from 65,535: two connections that draw
// the same one meet, the later one opens no channel, and its encoder, whose start fails, keeps the
// streaming thread it started anyway waiting on a queue nothing flushes (freeing the pipeline
// waits for that thread for ever). Each connection gives its SCTP elements an id of its own
// instead, taken in turn and skipping those of connections not yet closed: an id comes back only
// once every other one has been given out since.
constexpr std::size_t kAssociationIds = 65535;  // the range webrtcbin draws from

// Only trivially destructible members: a connection may still be closed while the process exits.
struct AssociationIds {
  std::mutex mu;
  std::size_t next = 0;                // under mu
  std::bitset<kAssociationIds> taken;  // under mu
};

AssociationIds g_association_ids;

// An id no open connection holds, or none when every one is held.
std::optional<guint> take_association_id() {
  std::lock_guard lock(g_association_ids.mu);
  for (std::size_t tried = 0; tried < kAssociationIds; ++tried) {
    const std::size_t id = g_association_ids.next;
    g_association_ids.next = (id + 1) % kAssociationIds;
    if (!g_association_ids.taken.test(id)) {
      g_association_ids.taken.set(id);
      return static_cast<guint>(id);
    }
  }
  return std::nullopt;
}

void give_back_association_id(guint id) {
  std::lock_guard lock(g_association_ids.mu);
  g_association_ids.taken.reset(id);
}

// ---------------------------------------------------------------------------------------------
// Data channel

// Whether a connection is being closed, and whether it is closed, shared with its channels and
// with the probes on their sources. Closing takes its webrtcbin away; a channel of it still calls
// itself open then, and a send would go to the element that is gone. A send holds the lock while
// it hands the message over, so the connection is not torn down in the middle of one.
struct ConnectionLife {
  // From the first step of the close: what any data channel source sends goes no further.
  std::atomic<bool> sources_closed{false};
  std::mutex mu;
  bool closed = false;           // under mu
  GstElement* webrtc = nullptr;  // the connection's webrtcbin, while not closed
  bool sources_pass = false;     // a pass over the closed channels' sources is under way
  bool sources_again = false;    // one more is asked for
  // Sources found unlinked with their thread still running, and when that was first seen.
  std::map<GstElement*, std::chrono::steady_clock::time_point> unlinked;
};

// How long a channel source may stay unlinked with its thread running: a channel being made is
// linked at once; one that closes pauses its thread soon after it is unlinked, or never.
constexpr std::chrono::milliseconds kUnlinkedGrace{100};

// A reference of our own to a GStreamer element, given back when it goes.
struct ElementUnref {
  void operator()(GstElement* element) const { gst_object_unref(element); }
};
using ElementRef = std::unique_ptr<GstElement, ElementUnref>;

// The elements of `bin` (at any depth when `recurse`) that `keep` takes. A bin that changes while
// it is read is read again from its start: `keep` may see an element more than once.
template <typename Keep>
std::vector<ElementRef> elements_where(GstElement* bin, bool recurse, Keep keep) {
  std::vector<ElementRef> kept;
  GstIterator* it = recurse ? gst_bin_iterate_recurse(GST_BIN(bin)) : gst_bin_iterate_elements(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  for (;;) {
    const GstIteratorResult next = gst_iterator_next(it, &item);
    if (next == GST_ITERATOR_RESYNC) {
      kept.clear();
      gst_iterator_resync(it);
      continue;
    }
    if (next != GST_ITERATOR_OK) break;
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (keep(element)) kept.emplace_back(GST_ELEMENT(gst_object_ref(element)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return kept;
}

// Whether `element` was made by the factory of that name.
bool made_by(GstElement* element, const char* factory_name) {
  GstElementFactory* factory = gst_element_get_factory(element);
  return factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), factory_name) == 0;
}

// The appsrc of a data channel's source bin, or none for another element.
ElementRef channel_source(GstElement* element) {
  if (!GST_IS_BIN(element)) return nullptr;
  std::vector<ElementRef> sources =
      elements_where(element, false, [](GstElement* child) { return made_by(child, "appsrc"); });
  return sources.empty() ? nullptr : std::move(sources.front());
}

enum class SourceState : std::uint8_t { other, closing, spent };

// Whether the bin is the source part of a closed data channel, which webrtcbin keeps for the
// life of the connection: unlinked, its appsrc past the end of its stream (spent), or about to
// pause its streaming thread there (closing).
SourceState channel_source_state(GstElement* bin) {
  if (gst_element_is_locked_state(bin)) return SourceState::other;
  GstPad* out = gst_element_get_static_pad(bin, "src");
  if (out == nullptr) return SourceState::other;
  const ElementRef source = channel_source(bin);
  GstPad* pad = source != nullptr ? gst_element_get_static_pad(source.get(), "src") : nullptr;
  SourceState state = SourceState::other;
  // A channel being made is unlinked too, before its thread starts: a thread that never ran
  // (stopped) is not a spent one.
  if (pad != nullptr && !gst_pad_is_linked(out)) {
    const GstTaskState task = gst_pad_get_task_state(pad);
    if (GST_PAD_IS_EOS(pad) || task == GST_TASK_PAUSED) {
      state = SourceState::spent;
    } else if (task == GST_TASK_STARTED) {
      state = SourceState::closing;
    }
  }
  if (pad != nullptr) gst_object_unref(pad);
  gst_object_unref(out);
  return state;
}

// Stops what webrtcbin keeps of the connection's closed data channels: a peer that opens and
// closes channel after channel would otherwise cost a thread each until the connection ends.
// Gives the count of sources still closing.
std::size_t stop_spent_channel_sources(ConnectionLife& life) {
  std::lock_guard lock(life.mu);  // the connection is not torn down meanwhile
  if (life.closed || life.webrtc == nullptr) return 0;
  std::vector<ElementRef> spent;
  std::size_t closing = 0;
  for (ElementRef& child : elements_where(life.webrtc, false, [](GstElement*) { return true; })) {
    SourceState state = channel_source_state(child.get());
    if (state == SourceState::closing) {
      const auto now = std::chrono::steady_clock::now();
      const auto [at, first] = life.unlinked.try_emplace(child.get(), now);
      if (!first && now - at->second >= kUnlinkedGrace) state = SourceState::spent;
    }
    if (state == SourceState::spent) {
      life.unlinked.erase(child.get());
      spent.push_back(std::move(child));
    }
    closing += state == SourceState::closing;
  }
  for (const ElementRef& element : spent) {
    gst_element_set_locked_state(element.get(), TRUE);
    gst_element_set_state(element.get(), GST_STATE_NULL);
  }
  return closing;
}

// Passes over the connection's channel sources until none is closing any more (one pass at a
// time per connection; a request meanwhile asks for one more).
constexpr int kSourcePasses = 500;

void stop_channel_sources_pass(const std::shared_ptr<ConnectionLife>& life, const SerialPost& post, int pass) {
  const std::size_t closing = stop_spent_channel_sources(*life);
  bool again = false;
  {
    std::lock_guard lock(life->mu);
    again = !life->closed && (life->sources_again || (closing > 0 && pass < kSourcePasses));
    life->sources_again = false;
    life->sources_pass = again;
  }
  if (!again) return;
  if (closing > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  post([life, post, pass] { stop_channel_sources_pass(life, post, pass + 1); });
}

void stop_channel_sources(const std::shared_ptr<ConnectionLife>& life, const SerialPost& post) {
  {
    std::lock_guard lock(life->mu);
    if (life->sources_pass) {
      life->sources_again = true;
      return;
    }
    life->sources_pass = true;
  }
  post([life, post] { stop_channel_sources_pass(life, post, 0); });
}

struct ChannelShared {
  SerialPost post;
  std::shared_ptr<ConnectionLife> connection;
  std::mutex mu;
  std::function<void()> on_open;
  std::function<void(std::vector<std::uint8_t>)> on_message;
  std::function<void()> on_close;
  bool opened = false;
  bool closed = false;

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

  // Runs on the serial queue: once the channel has closed, runs the installed close handler once.
  void deliver_close() {
    std::function<void()> handler;
    {
      std::lock_guard lock(mu);
      if (!closed || !on_close) return;
      handler = std::move(on_close);
      on_close = nullptr;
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

void channel_on_close(GstWebRTCDataChannel*, gpointer data) {
  auto shared = shared_from<ChannelShared>(data);
  {
    std::lock_guard lock(shared->mu);
    shared->closed = true;
  }
  shared->post([shared] { shared->deliver_close(); });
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
    shared_->connection = connection_;
    ids_[0] = connect_shared(channel_, "on-open", G_CALLBACK(channel_on_open), shared_);
    ids_[1] = connect_shared(channel_, "on-message-string", G_CALLBACK(channel_on_string), shared_);
    ids_[2] = connect_shared(channel_, "on-message-data", G_CALLBACK(channel_on_data), shared_);
    ids_[3] = connect_shared(channel_, "on-close", G_CALLBACK(channel_on_close), shared_);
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
      shared_->on_close = nullptr;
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

  void set_close_handler(std::function<void()> handler) override {
    {
      std::lock_guard lock(shared_->mu);
      shared_->on_close = std::move(handler);
    }
    auto shared = shared_;
    shared_->post([shared] { shared->deliver_close(); });
  }

  void close() override {
    std::lock_guard lock(connection_->mu);
    if (connection_->closed) return;
    gst_webrtc_data_channel_close(channel_);
  }

  std::expected<void, std::string> send_text(const std::string& text) override {
    std::lock_guard lock(connection_->mu);
    if (connection_->closed) return std::unexpected(std::string("the connection is closed"));
    // webrtcbin takes a send on a channel that never opened for a caller's fault (a GLib
    // critical); one that has opened once is only refused when it is no longer open.
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(channel_, "ready-state", &state, nullptr);
    if (state != GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) return std::unexpected(std::string("the channel is not open"));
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
  gulong ids_[4] = {0, 0, 0, 0};
};

// ---------------------------------------------------------------------------------------------
// Peer connection

struct SctpIntake;

struct PeerShared {
  SerialPost post;
  guint association_id = 0;  // of the connection's SCTP elements, set before any is added
  std::mutex mu;
  std::function<void(std::optional<IceCandidate>)> on_candidate;
  std::function<void(PeerState)> on_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_channel;
  std::function<bool()> stream_gate;
  std::vector<std::string> local_mids;  // of the local description, by m-line
  bool was_connected = false;           // under mu
  GObject* sctp = nullptr;              // the SCTP transport watched, under mu
  bool association_ended = false;       // under mu
  gulong sctp_id = 0;
  // What reads the peer's association: its intake, and sctpdec's input (held), whose stream lock
  // a packet being read holds. Under mu; once `stopped`, an intake added is halted at once.
  std::vector<std::pair<std::shared_ptr<SctpIntake>, GstPad*>> intakes;
  // Once the connection is being closed (under mu): no stream of the peer is let in, and an intake
  // added is halted at once.
  bool stopped = false;
  // When the last packet of the peer's association arrived (steady clock); 0: none yet.
  std::atomic<std::chrono::steady_clock::rep> heard{0};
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

  // Runs on the stack's thread: the gate's answer for one more stream of the peer.
  bool let_stream_in() {
    std::function<bool()> gate;
    {
      std::lock_guard lock(mu);
      if (stopped) return false;
      gate = stream_gate;
    }
    return !gate || gate();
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
  PeerState mapped = map_state(state);
  {
    // The ICE keep-alive checks of a connection that was up went unanswered: the peer is gone
    // silent, which is told as disconnected.
    std::lock_guard lock(shared->mu);
    if (mapped == PeerState::connected) shared->was_connected = true;
    if (mapped == PeerState::failed && shared->was_connected) mapped = PeerState::disconnected;
  }
  shared->post([shared, mapped] { shared->deliver(&PeerShared::on_state, mapped); });
}

// Whether an SCTP packet ends the association: it carries an ABORT or a SHUTDOWN chunk.
bool ends_association(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kCommonHeader = 12;
  constexpr std::uint8_t kAbort = 6;
  constexpr std::uint8_t kShutdown = 7;
  std::size_t at = kCommonHeader;
  while (at + 4 <= size) {
    const std::uint8_t type = data[at];
    const std::size_t length = (std::size_t{data[at + 2]} << 8) | data[at + 3];
    if (type == kAbort || type == kShutdown) return true;
    if (length < 4) break;
    at += (length + 3) & ~std::size_t{3};
  }
  return false;
}

// What is read of one SCTP association: the connection it belongs to, the group id its streams
// start with, and whether it is read no further (a stream of it was refused, or the connection is
// being closed): then nothing the peer sends reaches sctpdec, so no stream starts.
struct SctpIntake {
  std::shared_ptr<PeerShared> peer;
  guint group = gst_util_group_id_next();
  std::atomic<bool> halted{false};
};

// The packets the peer's SCTP stack sends, read before sctpdec: each tells that the peer is still
// there, and an abort or a shutdown that the association is gone (webrtcbin itself does not
// report it). Once a stream was refused, they are dropped here: no further stream starts.
GstPadProbeReturn watch_sctp_packets(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr) return GST_PAD_PROBE_OK;
  const std::shared_ptr<SctpIntake> intake = held<SctpIntake>(data);
  if (intake->halted) return GST_PAD_PROBE_DROP;
  const std::shared_ptr<PeerShared>& shared = intake->peer;
  shared->heard = std::chrono::steady_clock::now().time_since_epoch().count();
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const bool ended = ends_association(map.data, map.size);
  gst_buffer_unmap(buffer, &map);
  if (ended) {
    bool first = false;
    {
      std::lock_guard lock(shared->mu);
      first = !std::exchange(shared->association_ended, true);
    }
    if (first) shared->post([shared] { shared->deliver(&PeerShared::on_state, PeerState::closed); });
  }
  return GST_PAD_PROBE_OK;
}

// sctpdec starts the stream of each data channel without a group id, and the channel's sink
// warns about that once per channel: a peer announcing channel after channel would fill the log.
// The streams of one association form one group; the stream start is given its id on the way.
// dtlsenc starts the stream it sends to the ICE sink without one too, once per connection.
GstPadProbeReturn give_stream_group(GstPad*, GstPadProbeInfo* info, gpointer group) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  guint present = 0;
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_STREAM_START ||
      gst_event_parse_group_id(event, &present)) {
    return GST_PAD_PROBE_OK;
  }
  event = gst_event_make_writable(event);
  gst_event_set_group_id(event, GPOINTER_TO_UINT(group));
  GST_PAD_PROBE_INFO_DATA(info) = event;
  return GST_PAD_PROBE_OK;
}

// A stream the peer started: sctpdec adds its pad on the thread that reads the association,
// before its first data flows, and before webrtcbin (whose handler was connected later) builds a
// channel for it. A stream the gate refuses gets nothing: webrtcbin never sees its pad, and the
// association is read no further.
void sctpdec_on_pad_added(GstElement* element, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const auto intake = held<SctpIntake>(data);
  if (!intake->halted && intake->peer->let_stream_in()) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, give_stream_group, GUINT_TO_POINTER(intake->group),
                      nullptr);
    return;
  }
  intake->halted = true;
  g_signal_stop_emission_by_name(element, "pad-added");
}

// webrtcbin's receive bin sets its nicesrc playing (its state locked) as the bin leaves NULL,
// before the capsfilter after it is active; nicesrc's thread then starts its stream at once. When
// it gets there first, its stream events go to a pad that is still inactive: they fail (flushing),
// and the allocation query that follows them warns that they could not be sent. Its stream events
// are held back while the pad they go to is inactive or flushing: GStreamer keeps them pending and
// sends them, in order, before the next query or buffer that needs them.
GstPadProbeReturn hold_events_for_inactive_peer(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || !GST_EVENT_IS_STICKY(event) || GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
    return GST_PAD_PROBE_OK;
  }
  GstPad* peer = gst_pad_get_peer(pad);
  if (peer == nullptr) return GST_PAD_PROBE_OK;  // GStreamer sends them once the pad is linked
  GST_OBJECT_LOCK(peer);
  const bool flushing = GST_PAD_IS_FLUSHING(peer);
  GST_OBJECT_UNLOCK(peer);
  gst_object_unref(peer);
  return flushing ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Adds `probe` for the events that leave the static pad "src" of `element`.
void probe_source_events(GstElement* element, GstPadProbeCallback probe, gpointer data) {
  GstPad* pad = gst_element_get_static_pad(element, "src");
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, probe, data, nullptr);
  gst_object_unref(pad);
}

// An element of the connection's transports, added at any depth: dtlsenc's stream, which it
// starts itself, is given a group of its own; nicesrc's stream events wait for the element after
// it.
void peer_on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  if (made_by(element, "dtlsenc")) {
    probe_source_events(element, give_stream_group, GUINT_TO_POINTER(gst_util_group_id_next()));
  } else if (made_by(element, "nicesrc")) {
    probe_source_events(element, hold_events_for_inactive_peer, nullptr);
  }
}

// A data channel's source, once the connection is being closed: what it still sends is dropped
// before it leaves (the push succeeds). A push refused on the way down (the SCTP encoder's input
// released or stopped) would make the source post an error, which webrtcbin's bin around it hands
// to its data channel; that channel may be freed by then, as webrtcbin keeps the bin, not the
// channel, for the life of the connection.
GstPadProbeReturn hold_back_when_closed(GstPad*, GstPadProbeInfo*, gpointer life) {
  return held<ConnectionLife>(life)->sources_closed ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// Every data channel source webrtcbin adds, at any moment of the connection's life, is watched
// before its thread starts: its probe holds the life the connection shares with its channels.
void watch_channel_source(GstElement* source, const std::shared_ptr<ConnectionLife>& life) {
  GstPad* pad = gst_element_get_static_pad(source, "src");
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    hold_back_when_closed, hold(life), release<ConnectionLife>);
  gst_object_unref(pad);
}

// Stops the data channel sources of a connection being closed, before its pipeline goes down: a
// push that passed the probe before the close began ends first. The SCTP encoder's input such a
// push may wait in (for room to send) is flushed, so it returns at once, flushing, which raises
// no error; left to the pipeline, it could be refused as the encoder drops the association, while
// webrtcbin frees the channels.
void stop_channel_sources_now(GstElement* webrtc) {
  const std::vector<ElementRef> sources =
      elements_where(webrtc, false, [](GstElement* child) { return channel_source(child) != nullptr; });
  for (const ElementRef& bin : sources) {
    GstPad* out = gst_element_get_static_pad(bin.get(), "src");
    GstPad* peer = out != nullptr ? gst_pad_get_peer(out) : nullptr;
    if (peer != nullptr) {
      gst_pad_send_event(peer, gst_event_new_flush_start());
      gst_object_unref(peer);
    }
    if (out != nullptr) gst_object_unref(out);
    gst_element_set_locked_state(bin.get(), TRUE);
    gst_element_set_state(bin.get(), GST_STATE_NULL);
  }
}

void peer_on_element_added(GstBin*, GstElement* element, gpointer data) {
  if (const ElementRef source = channel_source(element)) {
    watch_channel_source(source.get(), shared_from<PeerShared>(data)->life);
    return;
  }
  const bool decoder = made_by(element, "sctpdec");
  if (!decoder && !made_by(element, "sctpenc")) return;
  // Added stopped: they look their association up once the DTLS transport beneath is up.
  auto shared = shared_from<PeerShared>(data);
  g_object_set(element, "sctp-association-id", shared->association_id, nullptr);
  if (!decoder) return;
  auto intake = std::make_shared<SctpIntake>();
  intake->peer = std::move(shared);
  g_signal_connect_data(
      element, "pad-added", G_CALLBACK(sctpdec_on_pad_added), hold(intake),
      [](gpointer data, GClosure*) { release<SctpIntake>(data); }, GConnectFlags(0));
  GstPad* pad = gst_element_get_static_pad(element, "sink");
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, watch_sctp_packets, hold(intake), release<SctpIntake>);
  std::lock_guard lock(intake->peer->mu);
  if (intake->peer->stopped) {
    intake->halted = true;
    gst_object_unref(pad);
    return;
  }
  intake->peer->intakes.emplace_back(std::move(intake), pad);
}

// The SCTP association beneath the data channels ended: the connection is told as closed.
void peer_on_sctp_state(GObject* transport, GParamSpec*, gpointer data) {
  GstWebRTCSCTPTransportState state = GST_WEBRTC_SCTP_TRANSPORT_STATE_NEW;
  g_object_get(transport, "state", &state, nullptr);
  if (state != GST_WEBRTC_SCTP_TRANSPORT_STATE_CLOSED) return;
  auto shared = shared_from<PeerShared>(data);
  shared->post([shared] { shared->deliver(&PeerShared::on_state, PeerState::closed); });
}

void peer_on_sctp_transport(GstElement* webrtc, GParamSpec*, gpointer data) {
  GObject* transport = nullptr;
  g_object_get(webrtc, "sctp-transport", &transport, nullptr);
  if (transport == nullptr) return;
  auto shared = shared_from<PeerShared>(data);
  std::lock_guard lock(shared->mu);
  bool closed = false;
  {
    std::lock_guard life_lock(shared->life->mu);
    closed = shared->life->closed;
  }
  if (shared->sctp != nullptr || closed) {
    g_object_unref(transport);
    return;
  }
  shared->sctp = transport;
  shared->sctp_id = connect_shared(transport, "notify::state", G_CALLBACK(peer_on_sctp_state), shared);
}

// Any data channel of the connection closed, whether wrapped here or not.
void peer_on_channel_closed(GstWebRTCDataChannel*, gpointer data) {
  auto shared = shared_from<PeerShared>(data);
  stop_channel_sources(shared->life, shared->post);
}

void peer_on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto shared = shared_from<PeerShared>(data);
  connect_shared(channel, "on-close", G_CALLBACK(peer_on_channel_closed), shared);
  g_object_ref(channel);
  std::shared_ptr<DataChannel> wrapped = std::make_shared<GstDataChannel>(channel, shared->post, shared->life);
  shared->post([shared, wrapped = std::move(wrapped)]() mutable {
    shared->deliver(&PeerShared::on_channel, std::move(wrapped));
  });
}

// Brings every element of the stopped pipeline, at any depth, to NULL, its streaming threads
// joined, before the pipeline is let go. The pipeline's change to NULL passes over what is
// state-locked (the source of a channel stopped on its own) and over what was brought up after it
// had passed (an element webrtcbin's thread added while the change ran); either would be freed
// in PLAYING, its thread still running.
void stop_every_element(GstElement* pipeline) {
  const std::vector<ElementRef> running = elements_where(pipeline, true, [](GstElement* element) {
    GST_OBJECT_LOCK(element);
    const bool up = GST_STATE(element) != GST_STATE_NULL || GST_STATE_PENDING(element) != GST_STATE_VOID_PENDING;
    GST_OBJECT_UNLOCK(element);
    return up;
  });
  for (const ElementRef& element : running) gst_element_set_state(element.get(), GST_STATE_NULL);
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
  // Holds `association_id` until it is closed; waits `close_pause` between the steps of its close.
  GstPeerConnection(GstElement* pipeline, GstElement* webrtc, SerialPost post, guint association_id,
                    std::chrono::milliseconds close_pause)
      : pipeline_(pipeline), webrtc_(webrtc), shared_(std::make_shared<PeerShared>()), close_pause_(close_pause) {
    shared_->post = std::move(post);
    shared_->association_id = association_id;
    shared_->life->webrtc = webrtc_;
    element_added_id_ = connect_shared(webrtc_, "element-added", G_CALLBACK(peer_on_element_added), shared_);
    ids_.push_back(g_signal_connect(webrtc_, "deep-element-added", G_CALLBACK(peer_on_deep_element_added), nullptr));
    ids_.push_back(connect_shared(webrtc_, "notify::sctp-transport", G_CALLBACK(peer_on_sctp_transport), shared_));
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
  void set_stream_gate(std::function<bool()> gate) override {
    std::lock_guard lock(shared_->mu);
    if (!closed_) shared_->stream_gate = std::move(gate);
  }

  std::expected<std::shared_ptr<DataChannel>, std::string> create_data_channel(const std::string& label) override {
    // Nothing new is built once a close has begun.
    std::lock_guard closing(close_mu_);
    if (is_closed()) return std::unexpected(std::string("the connection is closed"));
    // Ordered and reliable (no retransmit or lifetime limit), announced in band.
    GstStructure* options = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), options, &channel);
    gst_structure_free(options);
    if (channel == nullptr) {
      return std::unexpected(std::string("webrtcbin did not create the data channel"));
    }
    connect_shared(channel, "on-close", G_CALLBACK(peer_on_channel_closed), shared_);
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

  std::optional<std::chrono::steady_clock::time_point> last_heard() const override {
    const auto heard = shared_->heard.load();
    if (heard == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(heard));
  }

  void close() override {
    // A close called meanwhile (the peer's departure and the page's close) returns once the
    // connection is down, not before.
    std::lock_guard closing(close_mu_);
    std::vector<gulong> ids;
    GObject* sctp = nullptr;
    gulong sctp_id = 0;
    std::vector<std::pair<std::shared_ptr<SctpIntake>, GstPad*>> intakes;
    {
      // From here nothing of the peer's is let in and nothing new is built: its association is
      // read no further, no stream of it passes, and nothing leaves through a channel's source
      // (what webrtcbin itself still sends there, a channel's acknowledgement, is dropped).
      std::lock_guard lock(shared_->mu);
      if (closed_) return;
      closed_ = true;
      shared_->stopped = true;
      shared_->life->sources_closed = true;
      for (auto& [intake, input] : shared_->intakes) intake->halted = true;
      intakes.swap(shared_->intakes);
      shared_->on_candidate = nullptr;
      shared_->on_state = nullptr;
      shared_->on_channel = nullptr;
      shared_->stream_gate = nullptr;
      ids.swap(ids_);
      sctp = std::exchange(shared_->sctp, nullptr);
      sctp_id = shared_->sctp_id;
    }
    {
      std::lock_guard lock(shared_->life->mu);  // after the send in progress, if any
      shared_->life->closed = true;
      shared_->life->webrtc = nullptr;
    }
    pause_between_close_steps();
    // A packet being read finishes first (its reader holds the stream lock of sctpdec's input),
    // with what it had the stack add: a channel source of it is watched like any other.
    for (auto& [intake, input] : intakes) {
      GST_PAD_STREAM_LOCK(input);
      GST_PAD_STREAM_UNLOCK(input);
      gst_object_unref(input);
    }
    pause_between_close_steps();
    if (sctp != nullptr) {
      g_signal_handler_disconnect(sctp, sctp_id);
      g_object_unref(sctp);
    }
    for (gulong id : ids) g_signal_handler_disconnect(webrtc_, id);
    pause_between_close_steps();
    stop_channel_sources_now(webrtc_);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    stop_every_element(pipeline_);
    // A source added while the pipeline went down was watched too.
    g_signal_handler_disconnect(webrtc_, element_added_id_);
    gst_object_unref(pipeline_);
    give_back_association_id(shared_->association_id);
  }

 private:
  bool is_closed() {
    std::lock_guard lock(shared_->mu);
    return closed_;
  }

  // The pause a test asks for between the steps of the close, to hold the connection in the state
  // between two of them while the peer acts.
  void pause_between_close_steps() const {
    if (close_pause_ > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(close_pause_);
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
  gulong element_added_id_ = 0;  // connected until the pipeline is down
  std::mutex close_mu_;
  bool closed_ = false;  // under shared_->mu
  const std::chrono::milliseconds close_pause_;
};

// The connection's ICE agent: keep-alives that need an answer, no port mappings asked of routers,
// and the addresses to gather on.
void configure_ice(GstElement* webrtc, const GstPeerOptions& options) {
  GObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  if (agent != nullptr) {
    // Keep-alives become checks that need an answer; libnice fails the connection once they
    // have gone unanswered for its consent time-out (50 s).
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
    // Candidates come from the local addresses and the configured STUN and TURN servers alone:
    // the agent neither looks for UPnP routers nor asks them for mappings.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
      g_object_set(agent, "upnp", FALSE, nullptr);
    }
    g_object_unref(agent);
  }
  for (const std::string& address : options.local_addresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
  }
  g_object_unref(ice);
}

class GstPeerFactory final : public PeerFactory {
 public:
  explicit GstPeerFactory(GstPeerOptions options) : options_(std::move(options)) { ensure_gst(); }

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
    configure_ice(webrtc, options_);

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

    const auto association_id = take_association_id();
    if (!association_id) {
      gst_object_unref(pipeline);
      return std::unexpected(std::string("every SCTP association id is held by an open connection"));
    }
    auto connection =
        std::make_shared<GstPeerConnection>(pipeline, webrtc, std::move(post), *association_id, options_.close_pause);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      return std::unexpected(std::string("the webrtcbin pipeline did not start"));
    }
    return connection;
  }

 private:
  GstPeerOptions options_;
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

std::shared_ptr<PeerFactory> make_gst_peer_factory(GstPeerOptions options) {
  // The agent reads a scope in index form only ("::1%lo" would be dropped silently).
  for (std::string& address : options.local_addresses) {
    auto usable = check_local_address(address);
    if (!usable) throw std::invalid_argument("local address " + address + ": " + usable.error());
    address = std::move(*usable);
  }
  return std::make_shared<GstPeerFactory>(std::move(options));
}

}  // namespace veltrom::platform
