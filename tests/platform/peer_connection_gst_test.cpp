#include <gtest/gtest.h>

#include "platform/peer_connection_gst.hpp"

namespace veltrom::platform {
namespace {

struct UrlCase {
  const char* url;
  const char* stun;  // expected stun-server, or nullptr
  const char* turn;  // expected TURN URI, or nullptr
};

TEST(MapIceServers, EachUrlFormReadsStrictlyOrIsSkipped) {
  const UrlCase cases[] = {
      {"stun:stun.example.org:19302", "stun://stun.example.org:19302", nullptr},
      {"stun:stun.example.org", "stun://stun.example.org:3478", nullptr},
      {"stun:127.0.0.1:3478", "stun://127.0.0.1:3478", nullptr},
      {"stun:[::1]:3478", "stun://[::1]:3478", nullptr},
      {"turn:turn.example.org:3478?transport=udp", nullptr, "turn://u:p@turn.example.org:3478?transport=udp"},
      {"turn:turn.example.org?transport=tcp", nullptr, "turn://u:p@turn.example.org:3478?transport=tcp"},
      {"turns:turn.example.org", nullptr, "turns://u:p@turn.example.org:5349"},
      {"turns:[2001:db8::1]:443", nullptr, "turns://u:p@[2001:db8::1]:443"},
      {"turn:[::ffff:10.0.0.1]", nullptr, "turn://u:p@[::ffff:10.0.0.1]:3478"},
      // A host name goes to the resolver as given: non-ASCII letters, '_', and a '%' that the
      // URI keeps as itself.
      {"stun:st\u00fcn.example:3478", "stun://st\u00fcn.example:3478", nullptr},
      {"turn:under_score.example?transport=udp", nullptr, "turn://u:p@under_score.example:3478?transport=udp"},
      {"stun:a%41.example", "stun://a%2541.example:3478", nullptr},
      // Skipped: what webrtcbin could misread or that is not a server address.
      {"stun:", nullptr, nullptr},
      {"turns:", nullptr, nullptr},
      {"stun:host:0", nullptr, nullptr},
      {"stun:host:65536", nullptr, nullptr},
      {"stun:host:12a", nullptr, nullptr},
      {"stun:host:", nullptr, nullptr},
      {"stun:host?transport=udp", nullptr, nullptr},
      {"turn:host?transport=sctp", nullptr, nullptr},
      {"turn:host?transport=udp&x=1", nullptr, nullptr},
      {"turn:evil@host:3478", nullptr, nullptr},
      {"turn:host/path", nullptr, nullptr},
      {"turn://host:3478", nullptr, nullptr},
      {"turn:-host", nullptr, nullptr},
      {"turn:[::1", nullptr, nullptr},
      {"turn:[zz]:1", nullptr, nullptr},
      {"stun:[1:2]:3478", nullptr, nullptr},
      {"turn:[::ffff:10.1]", nullptr, nullptr},
      {"turn:[1.2.3.4]", nullptr, nullptr},
      {"turn:ho st", nullptr, nullptr},
      {"turn:ho\tst", nullptr, nullptr},
      {"turn:host\x7f", nullptr, nullptr},
      {"turn:ho\u00a0st", nullptr, nullptr},
      {"turn:a\u0085b", nullptr, nullptr},
      {"turn:\xff.example", nullptr, nullptr},
      {"turn:a[b]", nullptr, nullptr},
      {"STUN:host", nullptr, nullptr},
  };
  for (const UrlCase& c : cases) {
    const auto mapped = map_ice_servers({IceServer{{c.url}, "u", "p"}});
    EXPECT_EQ(mapped.stun_server, c.stun ? std::optional<std::string>(c.stun) : std::nullopt) << c.url;
    if (c.turn != nullptr) {
      EXPECT_EQ(mapped.turn_servers, std::vector<std::string>{c.turn}) << c.url;
    } else {
      EXPECT_TRUE(mapped.turn_servers.empty()) << c.url;
    }
  }
}

TEST(MapIceServers, OneStunServerAndEveryUsableTurnServer) {
  const std::vector<IceServer> servers = {
      {{"stun:first.example:1", "stun:second.example:2"}, "", ""},
      {{"turn:no-credentials.example"}, "", ""},
      {{"turn:a.example", "turns:b.example"}, "user:name@x", "p@ss/w:rd %"},
      {{}, "", ""},
  };
  const auto mapped = map_ice_servers(servers);
  EXPECT_EQ(mapped.stun_server, "stun://first.example:1");
  // User and password are percent-encoded, so their ':' and '@' cannot change the URI.
  EXPECT_EQ(mapped.turn_servers,
            (std::vector<std::string>{"turn://user%3Aname%40x:p%40ss%2Fw%3Ard%20%25@a.example:3478",
                                      "turns://user%3Aname%40x:p%40ss%2Fw%3Ard%20%25@b.example:5349"}));
}

// Every URL left out is told with why, without its user part, once.
TEST(MapIceServers, EachUrlLeftOutIsToldWithWhy) {
  const std::vector<IceServer> servers = {
      {{"stun:first.example", "stun:second.example", "stun:second.example"}, "", ""},
      {{"turn:no-credentials.example"}, "", ""},
      {{"http://host", "turn:someone:s3cret@host", "stun:host?transport=udp", "turn:host?transport=sctp",
        "turn:host/path", "turn:ho st", "turn:host:0", "turn:[zz]:1", "turn:", "turn:\xff",
        // Brackets around what is no IPv6 address.
        "stun:[1:2]:3478", "turn:[::ffff:10.1]", "turn:[1.2.3.4]:3478", "turn:[fe80::1:2:3:4:5:6:7]",
        // Hosts that GLib's resolver answers itself, as not found, without asking anyone; and a
        // zone, which the ICE agent drops.
        "stun:10.1", "turn:1:3478", "turn:0x0a.9.0.1", "turn:a\xef\xbf\xbd.example", "turn:[fe80::1%veth0]",
        "turns:[fe80::1%25veth0]:5349"},
       "u",
       "p"},
  };
  using LeftOut = WebrtcbinIceServers::LeftOut;
  const std::string short_ipv4 =
      "its host is an IPv4 address not written as four decimal numbers, which the resolver refuses";
  const std::string zone = "its host is an IPv6 address with a zone, which the ICE agent drops";
  EXPECT_EQ(map_ice_servers(servers).left_out,
            (std::vector<LeftOut>{
                {"stun:second.example", "a link asks one STUN server, the first given"},
                {"turn:no-credentials.example", "a TURN server needs a user name and a credential"},
                {"http://host", "it is not a stun:, turn: or turns: URL"},
                {"...@host", "it has a user part"},
                {"stun:host?transport=udp", "a STUN URL takes no query"},
                {"turn:host?transport=sctp", "its query is not transport=udp or transport=tcp"},
                {"turn:host/path", "it has a path"},
                {"turn:ho st", "its host has a space or a control character"},
                {"turn:host:0", "its port is not a number from 1 to 65535"},
                {"turn:[zz]:1", "its host is not an IPv6 address"},
                {"turn:", "its host is empty"},
                {"turn:\xff", "its host is not valid UTF-8"},
                {"stun:[1:2]:3478", "its host is not an IPv6 address"},
                {"turn:[::ffff:10.1]", "its host is not an IPv6 address"},
                {"turn:[1.2.3.4]:3478", "its host is not an IPv6 address"},
                {"turn:[fe80::1:2:3:4:5:6:7]", "its host is not an IPv6 address"},
                {"stun:10.1", short_ipv4},
                {"turn:1:3478", short_ipv4},
                {"turn:0x0a.9.0.1", short_ipv4},
                {"turn:a\xef\xbf\xbd.example", "its host has no ASCII form"},
                {"turn:[fe80::1%veth0]", zone},
                {"turns:[fe80::1%25veth0]:5349", zone},
            }));
}

}  // namespace
}  // namespace veltrom::platform
