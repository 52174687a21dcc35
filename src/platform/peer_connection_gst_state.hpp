#pragma once

// The state of a webrtcbin connection that GStreamer's threads share with it: its handlers, what
// it knows of its peer, and the intakes that read the peer's SCTP association.

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/peer_connection.hpp"
#include "platform/peer_connection_gst_channel.hpp"

namespace veltrom::platform::gst {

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
  // The connection gathers relayed candidates alone (set before it gathers); how many candidates
  // it gathered, and whether it has been told failed. Under mu.
  bool relay_only = false;
  // Told when the agent has begun to gather (set before it does).
  std::function<void()> gathering_begun;
  int candidates = 0;
  bool failed_told = false;
  GObject* sctp = nullptr;         // the SCTP transport watched, under mu
  bool association_ended = false;  // under mu
  gulong sctp_id = 0;
  // What reads the peer's association: its intake, and sctpdec's input (held), whose stream lock
  // a packet being read holds. Under mu; once `stopped`, an intake added is halted at once.
  std::vector<std::pair<std::shared_ptr<SctpIntake>, GstPad*>> intakes;
  // Once the connection is being closed (under mu): no stream of the peer is let in, and an intake
  // added is halted at once.
  bool stopped = false;
  // Told each time the stack has answered a promise of the connection's.
  std::condition_variable answered;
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

}  // namespace veltrom::platform::gst
