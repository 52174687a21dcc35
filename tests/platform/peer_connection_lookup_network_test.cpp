// webrtcbin connections whose STUN and TURN servers are named by host. Their ICE agents look the
// names up through the machine's resolver, in namespaces of the test's own whose resolv.conf names
// the test's name server: it answers from a table, after the delay each name is given, or never.
#include <gio/gio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/local_address.hpp"
#include "platform/name_resolver.hpp"
#include "platform/peer_connection_gst.hpp"
#include "support/deadlines.hpp"
#include "support/log_capture.hpp"
#include "support/name_server.hpp"
#include "support/process_counts.hpp"
#include "support/resolver_namespace.hpp"
#include "support/serial_executor.hpp"

namespace veltrom::platform {
namespace {

using namespace std::chrono_literals;
using test::TestNameServer;
const auto kDeadline = test::stretched(20s);
// A name never answered is given up after resolv.conf's time-out (30 s here), and GLib keeps an
// idle worker thread for 15 s.
const auto kLookupsOver = test::stretched(60s);

template <class T>
std::pair<Completion<T>, std::future<std::expected<T, std::string>>> completion() {
  auto p = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto f = p->get_future();
  return {[p](std::expected<T, std::string> r) { p->set_value(std::move(r)); }, std::move(f)};
}

template <class T>
std::expected<T, std::string> await(std::future<std::expected<T, std::string>>& f) {
  if (f.wait_for(kDeadline) != std::future_status::ready) return std::unexpected(std::string("no answer in time"));
  return f.get();
}

// What a connection told: its candidates, the end of its gathering, its states.
struct Told {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IceCandidate> candidates;
  bool gathered = false;
  std::vector<PeerState> states;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return pred(*this); });
  }

  void watch(PeerConnection& pc) {
    pc.set_ice_candidate_handler([this](const std::optional<IceCandidate>& c) {
      {
        std::lock_guard lock(mu);
        if (c) {
          candidates.push_back(*c);
        } else {
          gathered = true;
        }
      }
      cv.notify_all();
    });
    pc.set_state_handler([this](PeerState state) {
      {
        std::lock_guard lock(mu);
        states.push_back(state);
      }
      cv.notify_all();
    });
  }
};

// The names are asked of the test's name server, which resolv.conf names, with a time-out that a
// name never answered outlasts; the connections gather on loopback.
class NamedServers : public ::testing::Test {
 protected:
  static constexpr const char* kResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";

  std::shared_ptr<PeerFactory> factory(std::vector<std::string> local_addresses = {"127.0.0.1"}) {
    return make_gst_peer_factory({.local_addresses = std::move(local_addresses)});
  }

  void SetUp() override {
    if (!test::in_resolver_namespace()) return;
    test::write_resolver_file("resolv.conf", kResolvConf);
    test::write_resolver_file("hosts", "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n");
    dns_.emplace(std::vector<std::string>{"127.0.0.1", "::1"}, 53);
    factory_ = factory();
  }

  std::optional<TestNameServer> dns_;
  test::SerialExecutor exec_;
  std::shared_ptr<PeerFactory> factory_;
};

// Opens a connection as the host (a channel, an offer made and applied) or as the client (a
// remote offer applied, an answer made and applied), each step once the previous one has
// completed: the ICE agent gathers, its servers with it, from the applied local description.
std::shared_ptr<PeerConnection> open(PeerFactory& factory, const PeerConfig& config, SerialPost post,
                                     const std::optional<SessionDescription>& remote_offer, Told* told = nullptr) {
  auto created = factory.create(config, std::move(post));
  if (!created) {
    ADD_FAILURE() << created.error();
    return nullptr;
  }
  std::shared_ptr<PeerConnection> pc = *created;
  if (told != nullptr) told->watch(*pc);
  std::weak_ptr<PeerConnection> weak = pc;
  auto apply_local = [weak](std::expected<SessionDescription, std::string> made) {
    if (auto pc = weak.lock(); pc && made) pc->set_local_description(*made, [](std::expected<void, std::string>) {});
  };
  if (!remote_offer) {
    EXPECT_TRUE(pc->create_data_channel("okey-v1").has_value());
    pc->create_offer(apply_local);
  } else {
    pc->set_remote_description(*remote_offer, [weak, apply_local](std::expected<void, std::string> applied) {
      if (auto pc = weak.lock(); pc && applied) pc->create_answer(apply_local);
    });
  }
  return pc;
}

// The one line of `lines` that holds `text`; empty (the test failed) when none or more than one do.
std::string line_logged_once(const std::string& lines, const std::string& text) {
  const auto at = lines.find(text);
  if (at == std::string::npos) {
    ADD_FAILURE() << text << " not in:\n" << lines;
    return "";
  }
  EXPECT_EQ(lines.find(text, at + 1), std::string::npos) << text << " logged twice:\n" << lines;
  const auto start = lines.rfind('\n', at) + 1;  // npos + 1 is 0
  return lines.substr(start, lines.find('\n', at) - start);
}

// How many lines of `lines` hold `text`.
std::size_t lines_naming(const std::string& lines, const std::string& text) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < lines.size()) {
    const auto end = std::min(lines.find('\n', start), lines.size());
    if (lines.substr(start, end - start).find(text) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

// An offer of a connection without servers, for the client role.
SessionDescription an_offer(PeerFactory& factory, SerialPost post) {
  auto pc = factory.create(PeerConfig{}, std::move(post));
  EXPECT_TRUE(pc.has_value());
  if (!pc) return {};
  EXPECT_TRUE((*pc)->create_data_channel("okey-v1").has_value());
  auto [done, made] = completion<SessionDescription>();
  (*pc)->create_offer(done);
  auto offer = await(made);
  (*pc)->close();
  EXPECT_TRUE(offer.has_value());
  return offer ? *offer : SessionDescription{};
}

// Every connection closes while the lookup of its server's name is under way: right after the
// name server was asked, as the host and as the client, with a name that is not found, one
// answered later and one whose answer never comes (each round a name of its own: a name asked
// again while its lookup is under way would share it). None of them leaves a file or a thread,
// nor a query under way.
TEST_F(NamedServers, ConnectionsClosedWhileTheirServerIsLookedUpLeaveNothing) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  struct Case {
    const char* label;
    const char* scheme;
    const char* host;
    const char* rest;  // port and query
    const char* username;
    const char* credential;
    TestNameServer::Entry answer;
  };
  const std::vector<Case> cases = {
      {"a name not found", "turn:", "nosuchhost.test", ":3478", "user", "secret", {.delay = 300ms, .not_found = true}},
      {"a name answered late", "stun:", "stun.example.test", "", "", "", {.a = {"127.0.0.1"}, .delay = 300ms}},
      {"a name never answered", "turn:", "turn.example.test", ":3478?transport=udp", "user", "secret", {.never = true}},
  };
  constexpr int kRounds = 40;
  // A name never answered is given up after a second: the lookups of the closed connections end.
  test::write_resolver_file("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  const SessionDescription offer = an_offer(*factory_, exec_.poster());

  int named = 0;
  auto rounds = [&](const Case& c, int count) {
    for (int round = 0; round < count; ++round) {
      const std::string name = "r" + std::to_string(named++) + "." + c.host;
      dns_->answer(name, c.answer);
      const PeerConfig config{.ice_servers = {IceServer{{c.scheme + name + c.rest}, c.username, c.credential}}};
      const int asked = dns_->asked(name);
      const bool host = round % 2 == 0;
      auto pc = open(*factory_, config, exec_.poster(), host ? std::nullopt : std::optional(offer));
      ASSERT_TRUE(pc);
      ASSERT_TRUE(dns_->wait_asked_beyond(name, asked, kDeadline)) << c.label << ": the name was never asked";
      pc->close();
      EXPECT_EQ(NameLookups::installed()->lookups_under_way(), 0) << c.label << ": a lookup outlived its connection";
    }
  };
  // What the first connections set up for the whole process is there before the count, and so is
  // the log that tells of a close whose agent did not take its lookups' answers.
  test::LogCapture& log = test::LogCapture::get();
  for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(rounds(c, 2));
  const test::ProcessCounts idle = test::settled_counts(0);
  for (const Case& c : cases) {
    const std::size_t mark = log.size();
    ASSERT_NO_FATAL_FAILURE(rounds(c, kRounds));
    const test::ProcessCounts now = test::counts_back_to(0, idle, kLookupsOver);
    // A close whose agent did not take its lookups' answers in time leaves the agent's context.
    EXPECT_EQ(log.since(mark).find("was not taken by the closed connection's agent"), std::string::npos) << c.label;
    EXPECT_TRUE(now.within(idle)) << c.label << ": after " << kRounds << " connections " << now << ", before " << idle
                                  << "; beyond those before:\n"
                                  << test::descriptors_beyond(now, idle);
  }
}

// A UDP socket on a loopback address that the test's servers listen on.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int family = AF_INET, unsigned port = 0) : fd_(socket(family, SOCK_DGRAM, 0)) {
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto* address = reinterpret_cast<sockaddr_in*>(&storage);
      address->sin_family = AF_INET;
      address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address->sin_port = htons(static_cast<std::uint16_t>(port));
      size = sizeof(sockaddr_in);
    } else {
      auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
      address->sin6_family = AF_INET6;
      address->sin6_addr = in6addr_loopback;
      address->sin6_port = htons(static_cast<std::uint16_t>(port));
      size = sizeof(sockaddr_in6);
    }
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
      return;
    }
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool bound() const { return port_ != 0; }
  unsigned port() const { return port_; }

  // The STUN method of the first datagram that arrives; none by the deadline: nullopt.
  std::optional<unsigned> stun_method() const {
    pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return std::nullopt;
    std::uint8_t bytes[1500];
    const ssize_t size = recv(fd_, bytes, sizeof bytes, 0);
    // A STUN message: a header of 20 bytes, its two top bits zero, then its length (the agent
    // asks a STUN server in the older form, without the magic cookie).
    if (size < 20 || (bytes[0] & 0xC0) != 0 || ((bytes[2] << 8) | bytes[3]) != size - 20) return 0xFFFF;
    const unsigned type = (bytes[0] << 8) | bytes[1];
    return (type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2);
  }

 private:
  int fd_;
  unsigned port_ = 0;
};

constexpr unsigned kBinding = 0x001;
constexpr unsigned kAllocate = 0x003;

// A server named by host is asked at the address its name resolves to, on its port, also when
// the answer comes after the connection's first steps were called.
TEST_F(NamedServers, AServerNamedByHostIsAskedAtItsAddress) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  struct Case {
    const char* label;
    const char* url;  // the port is appended
    const char* query;
    const char* username;
    const char* credential;
    unsigned method;
  };
  const std::vector<Case> cases = {
      {"STUN", "stun:servers.example.test:", "", "", "", kBinding},
      {"TURN over UDP", "turn:servers.example.test:", "?transport=udp", "user", "p@ss:word", kAllocate},
  };
  dns_->answer("servers.example.test", {.a = {"127.0.0.1"}, .delay = 100ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackSocket server;
    ASSERT_TRUE(server.bound());
    const PeerConfig config{
        .ice_servers = {
            IceServer{{std::string(c.url) + std::to_string(server.port()) + c.query}, c.username, c.credential}}};
    auto pc = open(*factory_, config, exec_.poster(), std::nullopt);
    ASSERT_TRUE(pc);
    EXPECT_EQ(server.stun_method(), c.method);
    pc->close();
  }
}

// A server's host name goes to the resolver as given: one with non-ASCII letters (found in the
// hosts file in its ASCII form) and one with '_' are asked at their addresses. A URL left out is
// logged once, with why, without its user part.
TEST_F(NamedServers, ServersAreLookedUpAsNamedAndThoseLeftOutAreLogged) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  test::write_resolver_file("hosts",
                            "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n"
                            "127.0.0.1 xn--stn-ioa.example.test\n127.0.0.1 under_score.example.test\n");
  test::LogCapture& log = test::LogCapture::get();
  for (const char* host : {"st\u00fcn.example.test", "under_score.example.test"}) {
    SCOPED_TRACE(host);
    LoopbackSocket server;
    ASSERT_TRUE(server.bound());
    const std::size_t mark = log.size();
    const std::string port = std::to_string(server.port());
    const PeerConfig config{.ice_servers = {IceServer{{"stun:" + std::string(host) + ":" + port, "stun:ho st:" + port,
                                                       "turn:someone:s3cret@elsewhere.test"},
                                                      "",
                                                      ""}}};
    auto pc = open(*factory_, config, exec_.poster(), std::nullopt);
    ASSERT_TRUE(pc);
    EXPECT_EQ(server.stun_method(), kBinding);
    pc->close();
    const std::string lines = log.since(mark);
    for (const std::string& left :
         {std::string("\"stun:ho st:") + port + "\"", std::string("\"...@elsewhere.test\"")}) {
      const std::string line = line_logged_once(lines, left);
      EXPECT_NE(line.find("ICE server left out"), std::string::npos) << line;
      EXPECT_NE(line.find("reason="), std::string::npos) << line;
    }
    EXPECT_EQ(lines.find("s3cret"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("someone"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("ICE server left out: its name did not resolve"), std::string::npos) << lines;
  }
}

// A STUN server whose name has an IPv4 and an IPv6 address is asked on both families by a link
// that gathers on both.
TEST_F(NamedServers, ADualStackNameIsAskedOnBothFamilies) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  if (auto usable = check_local_address("::1"); !usable) GTEST_SKIP() << "no IPv6 loopback: " << usable.error();
  LoopbackSocket v4(AF_INET);
  ASSERT_TRUE(v4.bound());
  LoopbackSocket v6(AF_INET6, v4.port());
  if (!v6.bound()) GTEST_SKIP() << "the IPv4 server's port is taken on ::1";
  dns_->answer("dual.example.test", {.a = {"127.0.0.1"}, .aaaa = {"::1"}});
  auto dual = factory({"127.0.0.1", "::1"});
  const PeerConfig config{.ice_servers = {IceServer{{"stun:dual.example.test:" + std::to_string(v4.port())}, "", ""}}};
  auto pc = open(*dual, config, exec_.poster(), std::nullopt);
  ASSERT_TRUE(pc);
  EXPECT_EQ(v4.stun_method(), kBinding) << "asked on IPv4";
  EXPECT_EQ(v6.stun_method(), kBinding) << "asked on IPv6";
  pc->close();
}

// A name that is not found leaves the connection without that server: it gathers its own
// addresses and ends its gathering, and the log names the server (without its user or
// credential) and why, once.
TEST_F(NamedServers, AServerWhoseNameIsNotFoundIsLeftOutAndLogged) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  test::LogCapture& log = test::LogCapture::at_default_filter();
  const std::size_t mark = log.size();
  Told told;
  auto pc =
      open(*factory_,
           PeerConfig{
               .ice_servers = {IceServer{{"stun:nosuchhost.test"}, "", ""},
                               IceServer{{"turn:nosuchhost.test:3478?transport=udp"}, "someone", "s3cret-credential"}}},
           exec_.poster(), std::nullopt, &told);
  ASSERT_TRUE(pc);
  ASSERT_TRUE(told.wait([](Told& t) { return t.gathered; }));
  {
    std::lock_guard lock(told.mu);
    EXPECT_FALSE(told.candidates.empty());
  }
  pc->close();
  const std::string lines = log.since(mark);
  for (const char* server : {"server=stun:nosuchhost.test:3478 ", "server=turn:nosuchhost.test:3478?transport=udp "}) {
    const std::string line = line_logged_once(lines, server);
    EXPECT_NE(line.find("ICE server left out"), std::string::npos) << line;
    EXPECT_NE(line.find("error="), std::string::npos) << line;
  }
  EXPECT_EQ(lines.find("s3cret-credential"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("someone"), std::string::npos) << lines;
  // The ICE agent's own words on the same names are not written beside the connection's.
  EXPECT_EQ(lines_naming(lines, "nosuchhost.test"), 2u) << lines;
}

// A link limited to relays whose only TURN server's name is not found gathers nothing: it tells
// "failed", once.
TEST_F(NamedServers, ARelayOnlyLinkWithNoServerItCanUseFails) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  Told told;
  auto pc = open(*factory_,
                 PeerConfig{.ice_servers = {IceServer{{"turn:nosuchhost.test:3478"}, "user", "secret"}},
                            .ice_transport_policy = IceTransportPolicy::relay},
                 exec_.poster(), std::nullopt, &told);
  ASSERT_TRUE(pc);
  ASSERT_TRUE(told.wait([](Told& t) { return t.gathered; }));
  ASSERT_TRUE(told.wait([](Told& t) { return std::ranges::count(t.states, PeerState::failed) > 0; }));
  pc->close();
  std::lock_guard lock(told.mu);
  EXPECT_TRUE(told.candidates.empty());
  EXPECT_EQ(std::ranges::count(told.states, PeerState::failed), 1);
}

// While a connection's server name is never answered, its offer comes at once, and two other
// connections link and carry a frame, and close; then it closes too.
TEST_F(NamedServers, ALookupNeverAnsweredHoldsNoOtherStep) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  dns_->answer("silent.example.test", {.never = true});
  Told silent_told;
  auto silent = factory_->create(
      PeerConfig{.ice_servers = {IceServer{{"stun:silent.example.test"}, "", ""},
                                 IceServer{{"turn:silent.example.test?transport=udp"}, "user", "secret"}}},
      exec_.poster());
  ASSERT_TRUE(silent.has_value()) << silent.error();
  silent_told.watch(**silent);
  ASSERT_TRUE((*silent)->create_data_channel("okey-v1").has_value());
  auto [offered, offer_f] = completion<SessionDescription>();
  (*silent)->create_offer(offered);
  auto offer = await(offer_f);
  ASSERT_TRUE(offer.has_value()) << offer.error();
  auto [applied, applied_f] = completion<void>();
  (*silent)->set_local_description(*offer, applied);
  ASSERT_TRUE(await(applied_f).has_value());
  ASSERT_TRUE(dns_->wait_asked_beyond("silent.example.test", 0, kDeadline));
  // Its own address is gathered while the name is still asked.
  ASSERT_TRUE(silent_told.wait([](Told& t) { return !t.candidates.empty(); }));

  // Two connections without servers link and carry a frame meanwhile.
  auto a = factory_->create(PeerConfig{}, exec_.poster());
  auto b = factory_->create(PeerConfig{}, exec_.poster());
  ASSERT_TRUE(a.has_value() && b.has_value());
  Told a_told;
  Told b_told;
  a_told.watch(**a);
  b_told.watch(**b);
  auto frame = std::make_shared<std::promise<std::string>>();
  auto taken = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<DataChannel> remote;
  std::mutex remote_mu;
  (*b)->set_data_channel_handler([&, frame, taken](std::shared_ptr<DataChannel> channel) {
    channel->set_message_handler([frame, taken](std::vector<std::uint8_t> bytes) {
      if (!taken->exchange(true)) frame->set_value(std::string(bytes.begin(), bytes.end()));
    });
    std::lock_guard lock(remote_mu);
    remote = std::move(channel);
  });
  auto channel = (*a)->create_data_channel("okey-v1");
  ASSERT_TRUE(channel.has_value());
  std::promise<void> opened;
  (*channel)->set_open_handler([&opened] { opened.set_value(); });
  auto [a_offered, a_offer_f] = completion<SessionDescription>();
  (*a)->create_offer(a_offered);
  auto a_offer = await(a_offer_f);
  ASSERT_TRUE(a_offer.has_value());
  for (auto& [pc, description] : {std::pair(*a, &PeerConnection::set_local_description),
                                  std::pair(*b, &PeerConnection::set_remote_description)}) {
    auto [done, done_f] = completion<void>();
    ((*pc).*description)(*a_offer, done);
    ASSERT_TRUE(await(done_f).has_value());
  }
  auto [b_answered, b_answer_f] = completion<SessionDescription>();
  (*b)->create_answer(b_answered);
  auto b_answer = await(b_answer_f);
  ASSERT_TRUE(b_answer.has_value());
  for (auto& [pc, description] : {std::pair(*b, &PeerConnection::set_local_description),
                                  std::pair(*a, &PeerConnection::set_remote_description)}) {
    auto [done, done_f] = completion<void>();
    ((*pc).*description)(*b_answer, done);
    ASSERT_TRUE(await(done_f).has_value());
  }
  for (auto [from, to] : {std::pair(&a_told, *b), std::pair(&b_told, *a)}) {
    ASSERT_TRUE(from->wait([](Told& t) { return t.gathered; }));
    std::vector<IceCandidate> candidates;
    {
      std::lock_guard lock(from->mu);
      candidates = from->candidates;
    }
    for (const IceCandidate& c : candidates) to->add_ice_candidate(c, [](std::expected<void, std::string>) {});
  }
  auto opened_f = opened.get_future();
  ASSERT_EQ(opened_f.wait_for(kDeadline), std::future_status::ready);
  auto frame_f = frame->get_future();
  ASSERT_TRUE((*channel)->send_text("a frame").has_value());
  ASSERT_EQ(frame_f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(frame_f.get(), "a frame");
  (*a)->close();
  (*b)->close();
  {
    std::lock_guard lock(silent_told.mu);
    EXPECT_FALSE(silent_told.gathered) << "the silent name was answered";
  }
  EXPECT_EQ(NameLookups::installed()->lookups_under_way(), 2) << "the STUN and the TURN server's lookups";
  (*silent)->close();
  EXPECT_EQ(NameLookups::installed()->lookups_under_way(), 0);
}

// A hundred connections (each with a STUN server and TURN servers over UDP and TCP) closed, in the
// order they were opened, while their names are never answered, with names of their own or
// shared names: the next connection, opened while their lookups still go on, has its server's
// name asked and its server asked within resolv.conf's time-out, and they leave no query, socket
// or thread. No more than the resolver's bounds of lookups are ever with GLib's.
TEST_F(NamedServers, LookupsOfClosedConnectionsCostTheNextNothing) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  constexpr int kClosed = 100;
  // A closed connection's lookup goes on for this long.
  test::write_resolver_file("resolv.conf", "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n");
  const SessionDescription offer = an_offer(*factory_, exec_.poster());
  // What the first connections set up for the whole process is there before the count.
  dns_->answer("warm.example.test", {.never = true});
  auto warm = open(*factory_, PeerConfig{.ice_servers = {IceServer{{"stun:warm.example.test"}, "", ""}}},
                   exec_.poster(), std::nullopt);
  ASSERT_TRUE(dns_->wait_asked_beyond("warm.example.test", 0, kDeadline));
  warm->close();
  warm.reset();
  const test::ProcessCounts idle = test::counts_back_to(0, test::settled_counts(0), kLookupsOver);
  const int most = static_cast<int>(kLookupsPassedOn + kLookupsSetApart);

  for (const bool shared : {false, true}) {
    const std::string label = shared ? "shared names" : "names of their own";
    SCOPED_TRACE(label);
    const std::string prefix = shared ? "shared" : "own";
    std::vector<std::shared_ptr<PeerConnection>> open_ones;
    int passed_on = 0;
    for (int i = 0; i < kClosed; ++i) {
      const std::string host = prefix + "-" + std::to_string(shared ? 0 : i) + ".example.test";
      dns_->answer("stun-" + host, {.never = true});
      dns_->answer("turn-" + host, {.never = true});
      const PeerConfig config{
          .ice_servers = {
              IceServer{{"stun:stun-" + host}, "", ""},
              IceServer{
                  {"turn:turn-" + host + "?transport=udp", "turn:turn-" + host + "?transport=tcp"}, "user", "secret"}}};
      open_ones.push_back(open(*factory_, config, exec_.poster(), i % 2 == 0 ? std::nullopt : std::optional(offer)));
      ASSERT_TRUE(open_ones.back());
      passed_on = std::max(passed_on, NameLookups::installed()->lookups_passed_on());
    }
    // The agents look their names up in an order of their own: the closes come once as many
    // lookups as may be are under way (the links' two names, or the bound of the names of their
    // own).
    const int under_way = shared ? 2 : static_cast<int>(kLookupsPassedOn);
    const auto asked_by = std::chrono::steady_clock::now() + kDeadline;
    while (NameLookups::installed()->lookups_passed_on() < under_way && std::chrono::steady_clock::now() < asked_by) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(NameLookups::installed()->lookups_passed_on(), under_way);
    for (auto& pc : open_ones) {
      pc->close();
      passed_on = std::max(passed_on, NameLookups::installed()->lookups_passed_on());
    }
    open_ones.clear();
    EXPECT_EQ(NameLookups::installed()->lookups_under_way(), 0);
    EXPECT_LE(passed_on, most);
    const int still = NameLookups::installed()->lookups_passed_on();
    if (!test::kSanitized) {
      EXPECT_GT(still, 0) << "the closed connections' lookups were over before the next";
    }

    {
      LoopbackSocket server;
      ASSERT_TRUE(server.bound());
      const std::string next = prefix + "-next.example.test";
      dns_->answer(next, {.a = {"127.0.0.1"}});
      const auto opened = std::chrono::steady_clock::now();
      auto pc =
          open(*factory_,
               PeerConfig{.ice_servers = {IceServer{{"stun:" + next + ":" + std::to_string(server.port())}, "", ""}}},
               exec_.poster(), std::nullopt);
      ASSERT_TRUE(pc);
      EXPECT_TRUE(dns_->wait_asked_beyond(next, 0, kDeadline));
      EXPECT_EQ(server.stun_method(), kBinding);
      std::printf("%s: the next link's server asked %.2f s after its open (%d lookups of closed links under way)\n",
                  label.c_str(), std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count(),
                  still);
      pc->close();
    }
    // The C library's lookups go on in GLib's worker threads until resolv.conf's time-out; then
    // they end, and the threads with them.
    const auto closed = std::chrono::steady_clock::now();
    const test::ProcessCounts after = test::counts_back_to(0, idle, kLookupsOver);
    std::printf("%s: after %d closes, at most %d lookups with GLib's resolver; counts back in %.1f s\n", label.c_str(),
                kClosed, passed_on, std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count());
    EXPECT_TRUE(after.within(idle)) << "after " << kClosed << " closes: " << after << ", before: " << idle
                                    << "; beyond those before:\n"
                                    << test::descriptors_beyond(after, idle);
  }
}

// A link limited to relays with a TURN server by address that never answers and one by name whose
// lookup fails after it (not found before or after the first one's discovery has ended, or never
// answered until resolv.conf's time-out), in either order: it gathers nothing and tells "failed",
// once; the name is logged once.
TEST_F(NamedServers, ARelayOnlyLinkWhoseLastServerFailsAfterTheOthersTellsFailedOnce) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  // The agent's discovery of a server ends about 2.5 s after its open (5 s under the thread
  // sanitizer); the name answered last is answered after that, before resolv.conf's time-out.
  const std::chrono::seconds late = test::stretched(5s);
  test::write_resolver_file(
      "resolv.conf", "nameserver 127.0.0.1\noptions timeout:" + std::to_string(late.count() + 3) + " attempts:1\n");
  LoopbackSocket silent_server;
  ASSERT_TRUE(silent_server.bound());
  const std::string by_address = "turn:127.0.0.1:" + std::to_string(silent_server.port()) + "?transport=udp";
  struct Case {
    const char* label;
    const char* host;
    TestNameServer::Entry answer;
  };
  const std::vector<Case> cases = {
      {"not found before the other's discovery ends", "early.example.test", {.delay = 200ms, .not_found = true}},
      {"not found after the other's discovery has ended", "late.example.test", {.delay = late, .not_found = true}},
      {"never answered", "silent.example.test", {.never = true}},
  };
  test::LogCapture& log = test::LogCapture::get();
  const std::size_t mark = log.size();
  struct Link {
    std::string label;
    std::shared_ptr<PeerConnection> pc;
    std::unique_ptr<Told> told = std::make_unique<Told>();
    std::chrono::steady_clock::time_point opened;
  };
  std::vector<Link> links;
  for (const Case& c : cases) {
    dns_->answer(c.host, c.answer);
    const IceServer named{{std::string("turn:") + c.host + ":3478?transport=udp"}, "user", "secret"};
    const IceServer numbered{{by_address}, "user", "secret"};
    for (const bool named_first : {false, true}) {
      Link link{std::string(c.label) + (named_first ? ", named first" : ", by address first")};
      link.opened = std::chrono::steady_clock::now();
      link.pc =
          open(*factory_,
               PeerConfig{.ice_servers = named_first ? std::vector{named, numbered} : std::vector{numbered, named},
                          .ice_transport_policy = IceTransportPolicy::relay},
               exec_.poster(), std::nullopt, link.told.get());
      ASSERT_TRUE(link.pc) << link.label;
      links.push_back(std::move(link));
    }
  }
  for (Link& link : links) {
    const bool failed = link.told->wait([](Told& t) { return std::ranges::count(t.states, PeerState::failed) > 0; });
    EXPECT_TRUE(failed) << link.label << ": never told failed";
    if (failed) {
      std::printf("%s: failed after %.1f s\n", link.label.c_str(),
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - link.opened).count());
    }
  }
  for (Link& link : links) {
    link.pc->close();
    std::lock_guard lock(link.told->mu);
    EXPECT_TRUE(link.told->candidates.empty()) << link.label;
    EXPECT_EQ(std::ranges::count(link.told->states, PeerState::failed), 1) << link.label;
  }
  const std::string lines = log.since(mark);
  for (const char* host : {"early.example.test", "late.example.test"}) {
    const std::string server = std::string("server=turn:") + host + ":3478?transport=udp ";
    std::size_t count = 0;
    for (auto at = lines.find(server); at != std::string::npos; at = lines.find(server, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << server << ": once per link in:\n" << lines;
  }
}

}  // namespace
}  // namespace veltrom::platform
