#pragma once

// The SCTP association beneath a webrtcbin connection's data channels: the id its elements find it
// by, and what reads it (the intake), which lets no stream of the peer's in that the connection
// refuses or once the connection is being closed.

#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <optional>

namespace veltrom::platform::gst {

struct PeerShared;

// The SCTP decoder and encoder of a connection find their association by an id that is looked up
// across the whole process. webrtcbin draws it at random from 65,535: two connections that draw
// the same one meet, the later one opens no channel, and its encoder, whose start fails, keeps the
// streaming thread it started anyway waiting on a queue nothing flushes (freeing the pipeline
// waits for that thread for ever). Each connection gives its SCTP elements an id of its own
// instead, taken in turn and skipping those of connections not yet closed: an id comes back only
// once every other one has been given out since.
std::optional<guint> take_association_id();
void give_back_association_id(guint id);

// What is read of one SCTP association: the connection it belongs to, the group id its streams
// start with, and whether it is read no further (a stream of it was refused, or the connection is
// being closed): then nothing the peer sends reaches sctpdec, so no stream starts.
struct SctpIntake {
  std::shared_ptr<PeerShared> peer;
  guint group = gst_util_group_id_next();
  std::atomic<bool> halted{false};
};

// sctpdec starts the stream of each data channel without a group id, and the channel's sink
// warns about that once per channel: a peer announcing channel after channel would fill the log.
// The streams of one association form one group; the stream start is given its id on the way.
// dtlsenc starts the stream it sends to the ICE sink without one too, once per connection.
GstPadProbeReturn give_stream_group(GstPad* pad, GstPadProbeInfo* info, gpointer group);

// An element webrtcbin adds to the connection's webrtcbin. Its SCTP decoder and encoder, added
// stopped, are given the connection's association id, and the decoder's input is read by an intake
// of the connection's; any other element is left as it is.
void watch_sctp_element(GstElement* element, const std::shared_ptr<PeerShared>& shared);

}  // namespace veltrom::platform::gst
