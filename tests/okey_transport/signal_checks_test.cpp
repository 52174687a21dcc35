#include <gtest/gtest.h>

#include <string>

#include "okey_transport/signal_checks.hpp"

namespace veltrom::okey_transport {
namespace {

std::string padded(std::string head, std::size_t size) {
  head.resize(size, 'a');
  return head;
}

TEST(SignalChecks, SessionDescriptionBounds) {
  using namespace std::string_literals;
  const struct {
    std::string sdp;
    bool accepted;
  } cases[] = {
      {"v=0", true},
      {padded("v=0\r\n", 12000), true},
      {padded("v=0\r\n", 12001), false},
      {"", false},
      {"v=", false},
      {"v=1\r\n", false},
      {" v=0", false},
      {"V=0", false},
      {"v=0\r\n\0o=-"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_sdp(c.sdp), c.accepted) << c.sdp.size();
}

TEST(SignalChecks, CandidateBounds) {
  using namespace std::string_literals;
  const struct {
    std::string candidate;
    bool accepted;
  } cases[] = {
      {"candidate:", true},
      {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", true},
      {padded("candidate:", 1024), true},
      {padded("candidate:", 1025), false},
      {"", false},
      {"candidate", false},
      {"Candidate:1 1 UDP 1 127.0.0.1 1 typ host", false},
      {"a=candidate:1 1 UDP 1 127.0.0.1 1 typ host", false},
      {"candidate:1\0 1 UDP"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_candidate(c.candidate), c.accepted) << c.candidate;
}

TEST(SignalChecks, IceUrlRule) {
  const struct {
    std::string url;
    bool allowed;
  } cases[] = {
      {"stun:", true},
      {"turn:", true},
      {"turns:", true},
      {"turns", false},
      {"stun", false},
      {"STUN:host", false},
      {"Turn:host", false},
      {"stuns:host", false},
      {"http://host", false},
      {padded("turn:", 512), true},
      {padded("turn:", 513), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ice_url_allowed(c.url), c.allowed) << c.url;
}

TEST(SignalChecks, ErrorTextShowsOnlyTheCode) {
  const struct {
    TransportError error;
    const char* text;
  } cases[] = {
      {{TransportErrorCode::match_id, ""}, "okey transport: match_id"},
      {{TransportErrorCode::already_open, ""}, "okey transport: already_open"},
      {{TransportErrorCode::not_open, ""}, "okey transport: not_open"},
      {{TransportErrorCode::seat_or_payload, ""}, "okey transport: seat_or_payload"},
      {{TransportErrorCode::peer, "uzak açıklama: turn://u:secret@host"}, "okey transport: peer"},
      {{TransportErrorCode::frame, "Size"}, "okey transport: frame"},
      {{TransportErrorCode::ice_count, ""}, "okey transport: ice_count"},
      {{TransportErrorCode::ice_url, ""}, "okey transport: ice_url"},
  };
  for (const auto& c : cases) EXPECT_EQ(okey_transport_error_text(c.error), c.text);
}

}  // namespace
}  // namespace veltrom::okey_transport
