/*
 * Stands in for a browser: it records each URL it accepts and, if a callback is set, runs it on a
 * new thread. One mutex guards the settings and the record. A separate helper exchanges raw bytes
 * with a loopback port.
 */
#include "support/browser_stub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrom::test {

BrowserStub::~BrowserStub() {
  // Joining waits for running callbacks, so one that never returns blocks destruction.
  for (auto& t : browsers_) {
    if (t.joinable()) t.join();
  }
}

std::expected<void, std::string> BrowserStub::open(const std::string& url) {
  std::lock_guard lock(mutex_);
  // A set failure returns before recording, so `opened()` omits refused URLs.
  if (failure_) return std::unexpected(*failure_);
  opened_.push_back(url);
  // The thread owns copies of callback and URL, so a later `set_on_open` does not affect it.
  if (on_open_) browsers_.emplace_back([fn = on_open_, url] { fn(url); });
  return {};
}

void BrowserStub::set_on_open(std::function<void(const std::string& url)> fn) {
  std::lock_guard lock(mutex_);
  on_open_ = std::move(fn);
}

void BrowserStub::set_failure(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

std::vector<std::string> BrowserStub::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::string loopback_exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string_view rest = request;
    while (!rest.empty()) {
      // `send` may take only part of the request, hence the loop; MSG_NOSIGNAL turns a closed peer
      // into an error instead of SIGPIPE.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buf[4096];
    // Reads until the peer closes or an error occurs; a connection kept open would block here.
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace veltrom::test
