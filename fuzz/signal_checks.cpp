// What the page hands the transport for a peer link: ICE server lists, SDP offers and answers,
// ICE candidates. The first byte picks the reader; the rest is its input.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "okey_transport/args.hpp"
#include "okey_transport/signal_checks.hpp"

namespace ot = veltrom::okey_transport;
using veltrom::fuzz::check;

// Each input exercises one reader, and the checks run one way: a refusal passes, while an accepted
// value must meet the rule restated here.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no selector to read, and `size - 1` would wrap around.
  if (size == 0) return 0;
  std::string_view text = veltrom::fuzz::as_text(data + 1, size - 1);
  // The remainder picks the case: a first byte of 4 gives 1, a candidate, and 5 gives 2, the
  // default.
  switch (data[0] % 3) {
    case 0: {
      bool ok = ot::check_sdp(text);
      check(!ok || (text.starts_with("v=0") && text.size() <= 12'000 && text.find('\0') == std::string_view::npos),
            "an SDP outside the rule was accepted");
      break;
    }
    case 1: {
      bool ok = ot::check_candidate(text);
      check(
          !ok || (text.starts_with("candidate:") && text.size() <= 1'024 && text.find('\0') == std::string_view::npos),
          "a candidate outside the rule was accepted");
      break;
    }
    default: {
      (void)ot::ice_url_allowed(text);
      auto parsed = veltrom::json::parse(text);
      if (!parsed) break;
      auto servers = ot::read_ice_server_args(*parsed);
      if (!servers) break;
      // The same servers are built with and without `relay_only`; a refusal under one setting
      // leaves the other to be tried.
      for (bool relay_only : {false, true}) {
        auto config = ot::build_ice_servers(*servers, relay_only);
        if (!config) continue;
        // The limit is asserted only once a build succeeds, so a longer list may still be read and
        // then refused.
        check(servers->size() <= 8, "more than eight ICE servers were accepted");
        for (const auto& server : *servers) {
          for (const auto& url : server.urls)
            check(ot::ice_url_allowed(url), "an ICE URL outside the rule was accepted");
        }
      }
      (void)ot::read_signal_in(*parsed);
      break;
    }
  }
  return 0;
}
