#pragma once

// Peer connections on GStreamer's webrtcbin with libnice: one pipeline holding one webrtcbin per
// connection, set playing when the connection is made.

#include <glib-object.h>
#include <glib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/peer_connection.hpp"

namespace veltrom::platform {

// The calls of a connection that hand work to the stack.
enum class StackCall : std::uint8_t {
  create_data_channel,
  create_offer,
  create_answer,
  set_local_description,
  set_remote_description,
  add_ice_candidate,
};

struct GstPeerOptions {
  // The only local addresses host candidates are gathered on ("127.0.0.1" where nothing else is
  // up), each one that check_local_address accepts (a scope by name is handed on in index form);
  // empty: every interface but loopback.
  std::vector<std::string> local_addresses;
  // For tests: how long each connection's close waits between its steps, to hold the connection
  // in the state between two of them while its peer acts. None by default.
  std::chrono::milliseconds close_pause{0};
  // For tests: run by each call of a connection that hands work to the stack, on the caller's
  // thread, once the call has found the connection open and before it hands anything over, to
  // hold the call at that moment while the test closes the connection. None by default.
  std::function<void(StackCall)> call_pause;
  // For tests: told the main context of each connection's ICE agent as the connection is made,
  // before it gathers, to hold the agent's thread at a moment of the test's choosing. None by
  // default.
  std::function<void(GMainContext*)> agent_context_made;
  // For tests: told each connection's ICE agent as the connection is made, to hold it beyond the
  // connection's close. None by default.
  std::function<void(GObject*)> agent_made;
  // How long what is left on a closed connection's ICE context is dispatched at most (its agent
  // gone) before it is let go as it is.
  std::chrono::milliseconds agent_drain_bound{std::chrono::seconds(5)};
};

// The factory of webrtcbin connections. GStreamer is initialised once, by the first factory.
// Throws std::invalid_argument, naming the address, when one of the local addresses is no address
// of this machine (the ICE agent would drop it silently, or find no candidate on it).
// WebRTC debug output of GStreamer (which would show descriptions and TURN credentials) stays off
// unless VELTROM_WEBRTC_DEBUG is set.
//
// Each connection checks that its peer still answers: ICE keep-alives are checks that need a
// reply, so a peer that went silent is reported (disconnected), 50 s after its last answer.
//
// A STUN or TURN server named by host is handed to the stack by name: its ICE agent looks the
// name up as it gathers, through GLib's default resolver (the machine's), and asks the server on
// every family the name has an address of; no call of the connection waits for it. Where the
// program installed install_resolver_ending_lookups_on_close (name_resolver.hpp), a server whose
// name does not resolve is left out and logged (scheme, host, port and transport, never its user
// or credential), and a close ends the lookups still pending. A connection that may gather relayed
// candidates alone and gathered none is told failed.
std::shared_ptr<PeerFactory> make_gst_peer_factory(GstPeerOptions options = {});

// How the configured servers reach webrtcbin: one STUN server ("stun://host:port", the first
// usable STUN URL) and TURN servers ("turn://user:pass@host:port", "turns://...", user and
// password percent-encoded, "?transport=udp|tcp" kept). A URL that does not read strictly as
// scheme, host (a name, IPv4 or [IPv6]), optional port and, for TURN, an optional transport is
// left out, and so is a host that GLib's resolver refuses without asking anyone (an IPv4 address
// written otherwise than as four decimal numbers, a non-ASCII name without an ASCII form), an IPv6
// address with a zone (which the ICE agent drops), a further STUN URL and a TURN URL of a server
// without user name or credential; each with why, once. A host name is any valid text without spaces, control
// characters or brackets, passed on as given (the resolver looks a name with non-ASCII letters up
// in its ASCII form).
struct WebrtcbinIceServers {
  // A URL left out (without its user part, if it has one) and why.
  struct LeftOut {
    std::string url;
    std::string reason;
    bool operator==(const LeftOut&) const = default;
  };

  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
  std::vector<LeftOut> left_out;

  bool operator==(const WebrtcbinIceServers&) const = default;
};
WebrtcbinIceServers map_ice_servers(const std::vector<IceServer>& servers);

}  // namespace veltrom::platform
