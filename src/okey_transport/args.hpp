#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/read.hpp"

namespace veltrom::okey_transport {

// The signed seat grant that the page passes to the open command: the payload text exactly as
// the service signed it and the hexadecimal text of its Ed25519 signature. Reading looks inside
// neither text.
struct SignedGrant {
  std::string payload;
  std::string signature;

  bool operator==(const SignedGrant&) const = default;
};

// One STUN or TURN server named by the service.
struct IceServerArg {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  bool operator==(const IceServerArg&) const = default;
};

// The `args` argument of okey_transport_open.
struct OpenArgs {
  std::string matchId;
  SignedGrant grant;
  std::vector<IceServerArg> iceServers;  // absent: empty
  bool relayOnly = false;                // absent: false

  bool operator==(const OpenArgs&) const = default;
};

// The kind of one signalling message, in and out.
enum class SignalKind : std::uint8_t { offer, answer, ice };

// "offer", "answer" or "ice".
const char* signal_kind_name(SignalKind kind);

// One ICE candidate relayed by the page, members as the WebRTC candidate initialiser names them.
struct IceCandidateIn {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<std::uint16_t> sdpMLineIndex;

  bool operator==(const IceCandidateIn&) const = default;
};

// The `signal` argument of okey_transport_signal: an offer, answer or ICE candidate produced by
// the seat `fromSeat`.
struct SignalIn {
  std::string matchId;
  std::uint8_t fromSeat = 0;
  SignalKind kind = SignalKind::offer;
  std::optional<std::string> sdp;
  std::optional<IceCandidateIn> candidate;

  bool operator==(const SignalIn&) const = default;
};

// Readers of the transport commands' arguments. Each checks the shape only (values are checked
// by the commands) and fails with the JSON reader's message, which the dispatcher wraps into its
// argument error. Records read from an object (unknown keys skipped) or from an array of their
// field values in order.
json::Result<OpenArgs> read_open_args(const json::Value& value);
json::Result<SignedGrant> read_signed_grant(const json::Value& value);
json::Result<std::vector<IceServerArg>> read_ice_server_args(const json::Value& value);
json::Result<IceServerArg> read_ice_server_arg(const json::Value& value);
json::Result<SignalIn> read_signal_in(const json::Value& value);
json::Result<SignalKind> read_signal_kind(const json::Value& value);
// None for a null value.
json::Result<std::optional<IceCandidateIn>> read_ice_candidate_in(const json::Value& value);

}  // namespace veltrom::okey_transport
