/*
 * Turns a connection's two textual ends and the kernel's view of each socket into one binary form,
 * compares them, and polls the first socket that matches on both ends. The answer is false when a
 * text does not parse, when no socket matches, or when the poll reports anything at all.
 */
#include "session/http/kept_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>

namespace veltrom::session::http {

namespace {

// One end of a TCP connection.
struct End {
  int family = AF_UNSPEC;
  // An IPv4 address fills the first 4 bytes and the other 12 stay zero, so the defaulted
  // comparison may look at all 16.
  std::array<unsigned char, 16> address{};
  int port = -1;

  bool operator==(const End&) const = default;
};

std::optional<End> parse_end(std::string_view ip, int port) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  End end;
  end.port = port;
  if (::inet_pton(AF_INET, text.c_str(), end.address.data()) == 1) {
    end.family = AF_INET;
  } else if (::inet_pton(AF_INET6, text.c_str(), end.address.data()) == 1) {
    end.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return end;
}

std::optional<End> socket_end(int s, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* any = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(s, any, &length) : ::getsockname(s, any, &length)) != 0) return std::nullopt;
  End end;
  end.family = address.ss_family;
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(end.address.data(), &in.sin_addr, sizeof in.sin_addr);
    // The kernel gives the port in network byte order; parse_end holds it in host order.
    end.port = ntohs(in.sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::memcpy(end.address.data(), &in6.sin6_addr, sizeof in6.sin6_addr);
    end.port = ntohs(in6.sin6_port);
  } else {
    return std::nullopt;
  }
  return end;
}

}  // namespace

bool kept_connection_clean(std::span<const int> sockets, std::string_view local_ip, int local_port,
                           std::string_view remote_ip, int remote_port) {
  const std::optional<End> local = parse_end(local_ip, local_port);
  const std::optional<End> remote = parse_end(remote_ip, remote_port);
  if (!local || !remote) return false;
  for (int s : sockets) {
    // A socket that was reset has no peer any more: it is no connection to use.
    if (socket_end(s, false) != local || socket_end(s, true) != remote) continue;
    pollfd waiting{s, POLLIN | POLLPRI | POLLRDHUP, 0};
    // A timeout of 0 returns at once. POLLERR and POLLHUP are reported without being asked for, so
    // 0 means no event, while 1 (data, end of stream, error) and -1 (poll failed) both give false.
    return ::poll(&waiting, 1, 0) == 0;
  }
  return false;
}

}  // namespace veltrom::session::http
