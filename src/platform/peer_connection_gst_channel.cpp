#include "platform/peer_connection_gst_channel.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltrom::platform::gst {
namespace {

// How long a channel source may stay unlinked with its thread running: a channel being made is
// linked at once; one that closes pauses its thread soon after it is unlinked, or never.
constexpr std::chrono::milliseconds kUnlinkedGrace{100};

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

// A data channel's source, once the connection is being closed: what it still sends is dropped
// before it leaves (the push succeeds). A push refused on the way down (the SCTP encoder's input
// released or stopped) would make the source post an error, which webrtcbin's bin around it hands
// to its data channel; that channel may be freed by then, as webrtcbin keeps the bin, not the
// channel, for the life of the connection.
GstPadProbeReturn hold_back_when_closed(GstPad*, GstPadProbeInfo*, gpointer life) {
  return held<ConnectionLife>(life)->sources_closed ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

}  // namespace

ElementRef channel_source(GstElement* element) {
  if (!GST_IS_BIN(element)) return nullptr;
  std::vector<ElementRef> sources =
      elements_where(element, false, [](GstElement* child) { return made_by(child, "appsrc"); });
  return sources.empty() ? nullptr : std::move(sources.front());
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

std::shared_ptr<DataChannel> wrap_data_channel(GstWebRTCDataChannel* channel, SerialPost post,
                                               std::shared_ptr<ConnectionLife> connection) {
  return std::make_shared<GstDataChannel>(channel, std::move(post), std::move(connection));
}

void watch_channel_source(GstElement* source, const std::shared_ptr<ConnectionLife>& life) {
  GstPad* pad = gst_element_get_static_pad(source, "src");
  if (pad == nullptr) return;
  gst_pad_add_probe(pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    hold_back_when_closed, hold(life), release<ConnectionLife>);
  gst_object_unref(pad);
}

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

}  // namespace veltrom::platform::gst
