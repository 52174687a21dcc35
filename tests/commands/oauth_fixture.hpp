#pragma once

// Commands called as in command_fixture.hpp, with the desktop OAuth sign-in's browser played by
// the test: the fake service is an allowed host of start pages, and the browser visits the
// loopback listener named in each start page it is asked to open.

#include <string>
#include <utility>
#include <vector>

#include "command_fixture.hpp"
#include "commands/oauth_desktop.hpp"
#include "config/external_hosts.hpp"

namespace veltrom::test {

// The browser's request for a path on the listener named in a start URL.
inline std::string visit(const std::string& start_url, const std::string& request_line) {
  int port = std::stoi(commands::query_param(start_url, "desktopPort"));
  return loopback_exchange(port, request_line + "\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n");
}

// The service's redirect back to the listener: its state, then `query`.
inline std::string callback(const std::string& start_url, const std::string& query) {
  return visit(start_url,
               "GET /oauth/done?state=" + commands::query_param(start_url, "desktopState") + query + " HTTP/1.1");
}

class OAuthCommandTest : public CommandTest {
 protected:
  OAuthCommandTest() {
    std::vector<std::string> hosts(config::kExternalUrlHosts.begin(), config::kExternalUrlHosts.end());
    hosts.push_back("127.0.0.1");  // the fake service
    config::set_external_url_hosts(std::move(hosts));
  }
  ~OAuthCommandTest() override {
    config::set_external_url_hosts({config::kExternalUrlHosts.begin(), config::kExternalUrlHosts.end()});
  }

  // A browser that answers every start page with the callback query (after the state).
  void browser_returns(std::string query) {
    browser->set_on_open([query = std::move(query)](const std::string& url) { callback(url, query); });
  }
};

}  // namespace veltrom::test
