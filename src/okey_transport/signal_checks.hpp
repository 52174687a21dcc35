#pragma once

// The checks of the transport commands: ICE server lists from the page, relayed session
// descriptions and candidates, and the failure codes with the text the page receives.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/peer_connection.hpp"

namespace veltrom::okey_transport {

struct IceServerArg;

// Failure codes of the transport commands; the order is their numbering.
enum class TransportErrorCode : std::uint8_t {
  match_id,
  already_open,
  not_open,
  seat_or_payload,
  peer,   // a failure of the WebRTC stack; detail names the step and the stack's message
  frame,  // a frame that could not be sealed or read; detail describes it
  ice_count,
  ice_url,
};

struct TransportError {
  TransportErrorCode code = TransportErrorCode::peer;
  std::string detail;  // peer and frame only; never shown to the page

  bool operator==(const TransportError&) const = default;
};

// "match_id", "already_open", ...
std::string_view transport_error_code(TransportErrorCode code);

// "okey transport: " followed by the code; the detail is not part of it.
std::string okey_transport_error_text(const TransportError& error);

// At most 8 servers (ice_count, before any URL is looked at); every URL 5 to 512 bytes and
// starting with "stun:" or "turn:", or "turns:" when longer than 5 bytes (ice_url). Gives the
// configuration every peer connection of a match is made with: the servers in the page's order
// (a missing user name or credential is the empty text) and relay-only when asked.
std::expected<platform::PeerConfig, TransportError> build_ice_servers(const std::vector<IceServerArg>& servers,
                                                                      bool relay_only);

// The URL rule of build_ice_servers.
bool ice_url_allowed(std::string_view url);

// At most 12,000 bytes, starting with "v=0", without NUL.
bool check_sdp(std::string_view sdp);

// At most 1,024 bytes, starting with "candidate:", without NUL.
bool check_candidate(std::string_view candidate);

}  // namespace veltrom::okey_transport
