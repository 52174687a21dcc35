/*
 * Validates what is handed to the transport for a connection, and turns its failure codes into
 * text. open_match calls build_ice_servers before it takes the link lock; that runs
 * ice_url_allowed on each URL and gives either a full configuration or the first failure. The
 * functions here work on their arguments alone and share no state, so they need no lock and no
 * order of calls.
 */
#include "okey_transport/signal_checks.hpp"

#include "okey_transport/args.hpp"

namespace veltrom::okey_transport {

std::string_view transport_error_code(TransportErrorCode code) {
  switch (code) {
    case TransportErrorCode::match_id:
      return "match_id";
    case TransportErrorCode::already_open:
      return "already_open";
    case TransportErrorCode::not_open:
      return "not_open";
    case TransportErrorCode::seat_or_payload:
      return "seat_or_payload";
    case TransportErrorCode::peer:
      return "peer";
    case TransportErrorCode::frame:
      return "frame";
    case TransportErrorCode::ice_count:
      return "ice_count";
    case TransportErrorCode::ice_url:
      return "ice_url";
  }
  // Reached only by a value outside the enum; each named code returns in the switch.
  return "peer";
}

std::string okey_transport_error_text(const TransportError& error) {
  std::string text = "okey transport: ";
  text += transport_error_code(error.code);
  return text;
}

bool ice_url_allowed(std::string_view url) {
  if (url.size() < 5) return false;
  // "turns:" needs its own test: its fifth character is 's', so "turn:" does not match it.
  const bool scheme_ok =
      url.starts_with("stun:") || url.starts_with("turn:") || (url.size() > 5 && url.starts_with("turns:"));
  return scheme_ok && url.size() <= 512;
}

std::expected<platform::PeerConfig, TransportError> build_ice_servers(const std::vector<IceServerArg>& servers,
                                                                      bool relay_only) {
  if (servers.size() > 8) return std::unexpected(TransportError{TransportErrorCode::ice_count, {}});
  platform::PeerConfig config;
  config.ice_servers.reserve(servers.size());
  for (const IceServerArg& server : servers) {
    for (const std::string& url : server.urls) {
      // One refused URL fails the whole list, so no partly filled configuration gets out.
      if (!ice_url_allowed(url)) {
        return std::unexpected(TransportError{TransportErrorCode::ice_url, {}});
      }
    }
    config.ice_servers.push_back(
        platform::IceServer{server.urls, server.username.value_or(""), server.credential.value_or("")});
  }
  config.ice_transport_policy = relay_only ? platform::IceTransportPolicy::relay : platform::IceTransportPolicy::all;
  return config;
}

bool check_sdp(std::string_view sdp) {
  // The length goes first, so the search for NUL never runs over more than 12,000 bytes.
  if (sdp.size() > 12000) return false;
  if (!sdp.starts_with("v=0")) return false;
  return sdp.find('\0') == std::string_view::npos;
}

bool check_candidate(std::string_view candidate) {
  if (candidate.size() > 1024) return false;
  if (!candidate.starts_with("candidate:")) return false;
  return candidate.find('\0') == std::string_view::npos;
}

}  // namespace veltrom::okey_transport
