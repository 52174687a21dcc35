// Finding the kept-alive connection a request is about to use among a handle's sockets, with real
// TCP connections on loopback. Two connections from one local port to two peers: what one peer
// does must not be taken for the state of the other connection.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session/http/kept_connection.hpp"

namespace {

using veltrom::session::http::kept_connection_clean;

// Gives the local port in host byte order, or -1 when the socket has no readable address. A
// listener bound to port 0 learns here which port the kernel picked for it.
int port_of(int s) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// Port 0 leaves the choice of a free port to the kernel at bind, so tests running side by side do
// not collide on a fixed number.
sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// What the peer of a connection has done to it.
enum class Peer { Idle, Wrote, Closed, Reset };

// A listener, and the accepted end of the connection made to it.
struct Server {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int accepted = -1;
  int port = -1;

  // A constructor cannot use ASSERT, so a failed bind or listen just leaves port at -1. The tests
  // find out through SharedPort::ready(), which has to hold before anything else is done with the
  // sockets.
  Server() {
    const sockaddr_in any = loopback(0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0 && ::listen(listener, 1) == 0) {
      port = port_of(listener);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    if (accepted >= 0) ::close(accepted);
    ::close(listener);
  }

  // Needs an accepted connection. Closed and Reset share the close after the switch and differ
  // only in the linger option set before it.
  void act(Peer peer) {
    switch (peer) {
      case Peer::Idle:
        return;
      case Peer::Wrote:
        ASSERT_EQ(::write(accepted, "x", 1), 1);
        return;
      case Peer::Reset: {
        // Linger switched on with a timeout of zero makes close send a reset instead of the
        // orderly end of stream that Closed produces.
        const linger abort{1, 0};
        ASSERT_EQ(::setsockopt(accepted, SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
        break;
      }
      case Peer::Closed:
        break;
    }
    ::close(accepted);
    // Keeps the destructor from closing this descriptor number a second time, when it may already
    // belong to another socket.
    accepted = -1;
  }
};

// Until what the peer did has reached the client's end.
void settle(int s, Peer peer) {
  // An idle peer sends nothing, so polling would wait the full ten seconds and then fail.
  if (peer == Peer::Idle) return;
  // Data shows as POLLIN and an orderly close as POLLRDHUP. A reset shows as POLLERR or POLLHUP,
  // which poll reports without being asked.
  pollfd arrived{s, POLLIN | POLLRDHUP, 0};
  ASSERT_EQ(::poll(&arrived, 1, 10'000), 1);
}

// Two client connections that share one local port, to two servers.
struct SharedPort {
  Server other_server, our_server;
  int other = -1, ours = -1;
  int local_port = -1;

  // The order matters: the first connection lets the kernel choose the local port, and the second
  // then asks for that same port. Both listeners are already up, since members are constructed
  // before this body runs.
  SharedPort() {
    other = connect_from(0, other_server);
    local_port = port_of(other);
    ours = connect_from(local_port, our_server);
  }
  SharedPort(const SharedPort&) = delete;
  SharedPort& operator=(const SharedPort&) = delete;
  ~SharedPort() {
    if (other >= 0) ::close(other);
    if (ours >= 0) ::close(ours);
  }

  // Both reuse options must be set before bind, or the second socket could not take a port already
  // in use. The two connections can coexist because their remote ports differ. Returns -1 on
  // failure, with the socket closed.
  static int connect_from(int port, Server& server) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    const sockaddr_in from = loopback(port);
    const sockaddr_in to = loopback(server.port);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      ::close(s);
      return -1;
    }
    // The kernel completes the handshake into the listener's backlog, so connect returns before
    // accept is called and one thread can play both ends.
    server.accepted = ::accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
    return s;
  }

  bool ready() const {
    return other >= 0 && ours >= 0 && other_server.accepted >= 0 && our_server.accepted >= 0 &&
           port_of(ours) == local_port;
  }
};

TEST(KeptConnection, IsKnownByBothEndsAndCleanOnlyWhenItsOwnPeerIsQuiet) {
  struct Case {
    std::string name;
    Peer other_peer;
    Peer our_peer;
    // Whether our own socket is put in the list that is searched; the other connection is in it in
    // each case.
    bool listed;
    std::string remote_ip;
    bool clean;
  };
  const Case cases[] = {
      {"both idle", Peer::Idle, Peer::Idle, true, "127.0.0.1", true},
      {"the other peer closed its connection", Peer::Closed, Peer::Idle, true, "127.0.0.1", true},
      {"the other peer reset its connection", Peer::Reset, Peer::Idle, true, "127.0.0.1", true},
      {"the other peer wrote", Peer::Wrote, Peer::Idle, true, "127.0.0.1", true},
      {"our peer closed", Peer::Idle, Peer::Closed, true, "127.0.0.1", false},
      {"our peer reset", Peer::Idle, Peer::Reset, true, "127.0.0.1", false},
      {"our peer wrote", Peer::Idle, Peer::Wrote, true, "127.0.0.1", false},
      {"not among the handle's sockets", Peer::Idle, Peer::Idle, false, "127.0.0.1", false},
      {"a remote address that is no address", Peer::Idle, Peer::Idle, true, "localhost", false},
      {"a remote address of the other family", Peer::Idle, Peer::Idle, true, "::ffff:127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for each case, since a close or reset by a peer cannot be undone.
    SharedPort p;
    ASSERT_TRUE(p.ready());
    p.other_server.act(c.other_peer);
    p.our_server.act(c.our_peer);
    settle(p.other, c.other_peer);
    settle(p.ours, c.our_peer);

    // The other socket comes first and has the same local address, local port and remote address
    // as ours. Only the remote port tells them apart, so a search that ignored it would report the
    // other peer's state.
    std::vector<int> sockets{p.other};
    if (c.listed) sockets.push_back(p.ours);
    EXPECT_EQ(kept_connection_clean(sockets, "127.0.0.1", p.local_port, c.remote_ip, p.our_server.port), c.clean);
  }
}

}  // namespace
