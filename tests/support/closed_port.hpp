#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrom::test {

// A loopback port that nothing serves while the object lives: a socket of this process is bound
// to it and never listens, so a TCP connection is refused at once and a UDP datagram goes
// unanswered, whatever else runs on the machine.
//
//   ClosedPort closed;
//   set_api_base_url(closed.url("https"));   // "https://127.0.0.1:<port>"
class ClosedPort {
 public:
  enum class Kind : std::uint8_t { tcp, udp };

  explicit ClosedPort(Kind kind = Kind::tcp);
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_; }
  // "<scheme>://127.0.0.1:<port>"
  std::string url(std::string_view scheme) const;

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace veltrom::test
