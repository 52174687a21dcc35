#pragma once

// A stand-in for the desktop's default browser: records every URL it is asked to open and, when
// the test gives it one, runs the test's idea of a browser on it (on a thread of its own, as a
// real browser runs beside the program).
//
//   auto browser = std::make_shared<BrowserStub>();
//   browser->set_on_open([](const std::string& url) { ... connect to the port in `url` ... });
//   state.url_opener = browser;

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/url_opener.hpp"

namespace veltrom::test {

class BrowserStub final : public platform::UrlOpener {
 public:
  ~BrowserStub() override;

  std::expected<void, std::string> open(const std::string& url) override;

  std::vector<std::string> opened() const;

  // Runs on a new thread for every URL opened from now on; joined when the stub goes away.
  void set_on_open(std::function<void(const std::string& url)> fn);
  // When set, `open` fails with this text and opens nothing.
  void set_failure(std::optional<std::string> text);

 private:
  mutable std::mutex mutex_;
  std::function<void(const std::string& url)> on_open_;
  std::optional<std::string> failure_;
  std::vector<std::string> opened_;
  std::vector<std::thread> browsers_;
};

// One HTTP exchange with a server on 127.0.0.1: sends `request` as it stands and returns
// everything the server wrote until it closed the connection (empty when it could not connect).
std::string loopback_exchange(int port, const std::string& request);

}  // namespace veltrom::test
