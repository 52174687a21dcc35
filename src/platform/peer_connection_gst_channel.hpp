#pragma once

// The data channels of a webrtcbin connection, and the source bins webrtcbin keeps of them for
// the life of the connection: each watched from the moment it is added, stopped once its channel
// is spent, and every one stopped at once when the connection is closed.

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/peer_connection.hpp"
#include "platform/peer_connection_gst_util.hpp"

namespace veltrom::platform::gst {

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

// A channel of the connection whose life is given, taking over one reference of `channel`.
std::shared_ptr<DataChannel> wrap_data_channel(GstWebRTCDataChannel* channel, SerialPost post,
                                               std::shared_ptr<ConnectionLife> connection);

// The appsrc of a data channel's source bin, or none for another element.
ElementRef channel_source(GstElement* element);

// Every data channel source webrtcbin adds, at any moment of the connection's life, is watched
// before its thread starts: its probe holds the life the connection shares with its channels.
void watch_channel_source(GstElement* source, const std::shared_ptr<ConnectionLife>& life);

// Stops what webrtcbin keeps of the connection's closed data channels, on the serial queue, once
// a channel of the connection has closed (one pass at a time per connection).
void stop_channel_sources(const std::shared_ptr<ConnectionLife>& life, const SerialPost& post);

// Stops the data channel sources of a connection being closed, before its pipeline goes down: a
// push that passed the probe before the close began ends first. The SCTP encoder's input such a
// push may wait in (for room to send) is flushed, so it returns at once, flushing, which raises
// no error; left to the pipeline, it could be refused as the encoder drops the association, while
// webrtcbin frees the channels.
void stop_channel_sources_now(GstElement* webrtc);

}  // namespace veltrom::platform::gst
