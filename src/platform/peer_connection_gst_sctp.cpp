#include "platform/peer_connection_gst_sctp.hpp"

#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "platform/peer_connection_gst_state.hpp"
#include "platform/peer_connection_gst_util.hpp"

namespace veltrom::platform::gst {
namespace {

constexpr std::size_t kAssociationIds = 65535;  // the range webrtcbin draws from

// Only trivially destructible members: a connection may still be closed while the process exits.
struct AssociationIds {
  std::mutex mu;
  std::size_t next = 0;                // under mu
  std::bitset<kAssociationIds> taken;  // under mu
};

AssociationIds g_association_ids;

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

}  // namespace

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

void watch_sctp_element(GstElement* element, const std::shared_ptr<PeerShared>& shared) {
  const bool decoder = made_by(element, "sctpdec");
  if (!decoder && !made_by(element, "sctpenc")) return;
  // Added stopped: they look their association up once the DTLS transport beneath is up.
  g_object_set(element, "sctp-association-id", shared->association_id, nullptr);
  if (!decoder) return;
  auto intake = std::make_shared<SctpIntake>();
  intake->peer = shared;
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

}  // namespace veltrom::platform::gst
