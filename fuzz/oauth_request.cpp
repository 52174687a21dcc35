// The OAuth loopback listener's reading of one browser request. Whatever arrives, the answer is
// one of the three statuses, and the wait ends only for a request that carries the state.

#include <cstdint>
#include <string>

#include "commands/oauth_desktop.hpp"
#include "fuzz_check.hpp"

namespace cmd = veltrom::commands;
using veltrom::fuzz::check;

namespace {
constexpr std::string_view kState = "0123456789abcdef0123456789abcdef0123456789abcdef";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view request = veltrom::fuzz::as_text(data, size);
  cmd::LoopbackReply reply = cmd::read_loopback_request(request, kState);
  check(reply.status == "200 OK" || reply.status == "400 Bad Request" || reply.status == "404 Not Found",
        "an answer with another status");
  if (reply.result && reply.result->has_value()) {
    check(reply.status == "200 OK", "a result answered as a failure");
    check(request.find(kState) != std::string_view::npos || request.find('%') != std::string_view::npos,
          "a result from a request without the state");
  }
  (void)cmd::query_param(request, "code");
  return 0;
}
