/*
 * Answers DNS questions over UDP from a table that the test fills, so that lookups can be delayed,
 * refused or left hanging on purpose. A single thread polls the sockets, has a reply built for
 * each question it accepts, and keeps that reply in a list until its delay is over. The table and
 * the question counts are shared with the test's threads under one mutex. An eventfd wakes the
 * thread for shutdown, and the sockets are closed only after it has been joined.
 */
#include "support/name_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace veltrom::test {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint8_t kNxDomain = 3;

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The question's name (lower case) and where the question's type begins.
std::optional<std::pair<std::string, std::size_t>> question_name(const std::uint8_t* query, std::size_t size) {
  std::string name;
  std::size_t at = 12;
  while (at < size) {
    const std::size_t length = query[at];
    if (length == 0) return std::pair(name, at + 1);
    // Plain labels have at most 63 bytes; larger values include compression pointers, which are
    // not followed here. The second test keeps the label's bytes inside the datagram before they
    // are read.
    if (length > 63 || at + 1 + length > size) return std::nullopt;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < length; ++i) {
      name += static_cast<char>(std::tolower(query[at + 1 + i]));
    }
    at += 1 + length;
  }
  return std::nullopt;
}

}  // namespace

TestNameServer::TestNameServer(const std::vector<std::string>& addresses, unsigned port) : port_(port) {
  for (const std::string& text : addresses) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(text.c_str(), std::to_string(port_).c_str(), &hints, &found) != 0 || found == nullptr) {
      throw std::runtime_error("the test's name server cannot read the address " + text);
    }
    const int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    const bool ok = fd >= 0 && bind(fd, found->ai_addr, found->ai_addrlen) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) == 0;
    // Saved at once, because the cleanup calls below may change errno before the message is built.
    const int error = errno;
    freeaddrinfo(found);
    if (!ok) {
      if (fd >= 0) ::close(fd);
      // A constructor that throws gets no destructor call, so the sockets opened for earlier
      // addresses are closed here.
      for (const int open : fds_) ::close(open);
      throw std::runtime_error("the test's name server cannot listen on " + text + ": " + std::strerror(error));
    }
    // The port chosen for the first address is the port of the others.
    port_ = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    fds_.push_back(fd);
  }
  stop_ = eventfd(0, EFD_CLOEXEC);
  // Started last, since serve() reads fds_ and stop_ without a lock and needs them complete.
  thread_ = std::thread([this] { serve(); });
}

TestNameServer::~TestNameServer() {
  const std::uint64_t one = 1;
  // Without this wake-up the thread could stay in poll with no timeout and the join would never
  // return, so a failed write ends the program.
  if (write(stop_, &one, sizeof one) != sizeof one) std::terminate();
  thread_.join();
  ::close(stop_);
  for (const int fd : fds_) ::close(fd);
}

void TestNameServer::answer(const std::string& name, Entry entry) {
  // Stored in lower case because question_name gives lower case, which makes lookups independent
  // of the asker's spelling.
  std::string lower = name;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::lock_guard lock(mu_);
  table_[lower] = std::move(entry);
}

// The name is looked up as given while questions are counted in lower case, so callers pass it in
// lower case.
int TestNameServer::asked(const std::string& name) {
  std::lock_guard lock(mu_);
  const auto it = asked_.find(name);
  return it != asked_.end() ? it->second : 0;
}

bool TestNameServer::wait_asked_beyond(const std::string& name, int count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // The count is checked before the first wait too, so questions that came earlier are included.
  // With count 2, the third question satisfies it.
  return asked_cv_.wait_for(lock, deadline, [&] {
    const auto it = asked_.find(name);
    return it != asked_.end() && it->second > count;
  });
}

std::vector<std::uint8_t> TestNameServer::reply_to(const std::uint8_t* query, std::size_t size, bool& send,
                                                   std::chrono::milliseconds& delay) {
  send = false;
  // Ignores datagrams shorter than a header, those with the response bit set, and those that do
  // not carry exactly one question.
  if (size < 12 || (query[2] & 0x80) != 0 || read16(query + 4) != 1) return {};
  const auto question = question_name(query, size);
  // Type and class take two bytes each after the name, and both must be present.
  if (!question || question->second + 4 > size) return {};
  const auto& [name, type_at] = *question;
  const std::uint16_t type = read16(query + type_at);
  // A copy, so the reply is built without holding the lock while the test may replace the entry.
  std::optional<Entry> entry;
  {
    std::lock_guard lock(mu_);
    // Counted before the entry is consulted, so a test can also wait for questions that will get
    // no answer.
    ++asked_[name];
    if (const auto it = table_.find(name); it != table_.end()) entry = it->second;
  }
  asked_cv_.notify_all();
  if (entry && (entry->never || (entry->drop_aaaa && type == kTypeAAAA))) return {};
  send = true;
  delay = entry ? entry->delay : std::chrono::milliseconds(0);

  std::vector<std::uint8_t> reply(query, query + type_at + 4);  // the header and the question
  const std::vector<std::string>* addresses = nullptr;
  // A question of another type leaves the pointer null and gets a reply without answers; it is an
  // error only when the name does not exist.
  if (entry && type == kTypeA) addresses = &entry->a;
  if (entry && type == kTypeAAAA) addresses = &entry->aaaa;
  const bool exists = entry && !entry->not_found;
  if (!exists) addresses = nullptr;
  const std::size_t answers = addresses != nullptr ? addresses->size() : 0;
  // The mask 0x79 keeps the opcode and the recursion-desired bit, and clears the authoritative and
  // truncated bits. A query byte of 0x01 becomes 0x81.
  reply[2] = static_cast<std::uint8_t>(0x80 | (query[2] & 0x79));         // a response, the question's flags
  reply[3] = static_cast<std::uint8_t>(0x80 | (exists ? 0 : kNxDomain));  // recursion available
  reply[6] = 0;
  // The count's high byte is fixed at 0, so an entry can give at most 255 addresses per type.
  reply[7] = static_cast<std::uint8_t>(answers);
  // The authority and additional counts are zeroed because the copy stopped after the question and
  // carries no such records.
  std::fill(reply.begin() + 8, reply.begin() + 12, 0);
  for (std::size_t i = 0; i < answers; ++i) {
    const std::string& text = (*addresses)[i];
    // The two top bits mark a compression pointer and the rest is the offset 12, where the
    // question's name begins.
    put16(reply, 0xC00C);  // the question's name
    put16(reply, type);
    put16(reply, kClassIn);
    // The TTL has 32 bits and is written as two halves, 0 and then 60.
    put16(reply, 0);
    put16(reply, 60);  // TTL
    if (type == kTypeA) {
      in_addr a{};
      inet_pton(AF_INET, text.c_str(), &a);
      put16(reply, 4);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&a);
      reply.insert(reply.end(), bytes, bytes + 4);
    } else {
      in6_addr a{};
      inet_pton(AF_INET6, text.c_str(), &a);
      put16(reply, 16);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(&a);
      reply.insert(reply.end(), bytes, bytes + 16);
    }
  }
  return reply;
}

void TestNameServer::serve() {
  std::vector<Pending> pending;
  for (;;) {
    // With nothing pending, -1 lets poll block until a question or the stop signal comes.
    int timeout = -1;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->due <= now) {
        sendto(it->fd, it->reply.data(), it->reply.size(), 0, reinterpret_cast<const sockaddr*>(it->to.data()),
               static_cast<socklen_t>(it->to.size()));
        it = pending.erase(it);
        continue;
      }
      // Rounded up, so 0.4 ms left waits 1 ms; rounded down it would be 0 and the loop would spin
      // until the reply is due.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(it->due - now).count();
      if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      ++it;
    }
    std::vector<pollfd> fds;
    fds.push_back({.fd = stop_, .events = POLLIN, .revents = 0});
    for (const int fd : fds_) fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    if (poll(fds.data(), fds.size(), timeout) < 0) continue;
    if (fds[0].revents != 0) return;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      std::uint8_t query[1500];
      sockaddr_storage from{};
      socklen_t from_size = sizeof from;
      const ssize_t size = recvfrom(fds[i].fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
      if (size <= 0) continue;
      bool send = false;
      std::chrono::milliseconds delay{0};
      std::vector<std::uint8_t> reply = reply_to(query, static_cast<std::size_t>(size), send, delay);
      if (!send) continue;
      const auto* to = reinterpret_cast<const std::uint8_t*>(&from);
      // A reply without delay takes this way too and goes out at the start of the next pass. The
      // socket is kept so that the reply leaves from the address that was asked.
      pending.push_back({std::chrono::steady_clock::now() + delay, std::move(reply), {to, to + from_size}, fds[i].fd});
    }
  }
}

}  // namespace veltrom::test
