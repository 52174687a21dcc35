#pragma once

// A name server of the test's own (UDP): it answers A and AAAA questions from a table, each name
// after the delay it is given or never, and a name it has no entry for as not existing, at once.
// It counts the questions it was asked.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrom::test {

class TestNameServer {
 public:
  struct Entry {
    std::vector<std::string> a;     // IPv4 addresses
    std::vector<std::string> aaaa;  // IPv6 addresses
    std::chrono::milliseconds delay{0};
    bool never = false;      // asked, never answered
    bool not_found = false;  // answered as not existing, after the delay
    bool drop_aaaa = false;  // AAAA questions asked, never answered (a router's known fault)
  };

  // Listens on each of `addresses` (numeric, an IPv6 one with its %interface where it is
  // link-local) at `port`; by default on 127.0.0.1 at an ephemeral port.
  explicit TestNameServer(const std::vector<std::string>& addresses = {"127.0.0.1"}, unsigned port = 0);
  ~TestNameServer();
  TestNameServer(const TestNameServer&) = delete;
  TestNameServer& operator=(const TestNameServer&) = delete;

  // The port it listens at.
  unsigned port() const { return port_; }

  // A name with no records (no A, no AAAA) exists but has no address.
  void answer(const std::string& name, Entry entry);

  // How many questions (of any type) `name` was asked.
  int asked(const std::string& name);
  // Waits until `name` was asked more than `count` times; false when the deadline passed first.
  bool wait_asked_beyond(const std::string& name, int count, std::chrono::milliseconds deadline);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> reply;
    std::vector<std::uint8_t> to;  // the sender's address
    int fd;                        // the socket asked
  };

  void serve();
  std::vector<std::uint8_t> reply_to(const std::uint8_t* query, std::size_t size, bool& send,
                                     std::chrono::milliseconds& delay);

  std::vector<int> fds_;
  int stop_ = -1;  // an eventfd that ends serve()
  unsigned port_ = 0;
  std::mutex mu_;
  std::condition_variable asked_cv_;
  std::map<std::string, Entry> table_;  // by lower-case name, under mu_
  std::map<std::string, int> asked_;    // under mu_
  std::thread thread_;
};

}  // namespace veltrom::test
