#pragma once

// Desktop OAuth sign-in (`auth_oauth_desktop`): a listener on 127.0.0.1 at a port the system
// picks, the service's start page opened in the default browser with that port and a random
// state, and the browser's return to "/oauth/done" with the state and a one-time code (or an SMS
// challenge). The code is exchanged for tokens, the user read with the new access token, and the
// session established. The listener waits on a thread of the runtime's blocking pool.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/command_error.hpp"
#include "dispatch/command.hpp"
#include "json/value.hpp"
#include "runtime/task.hpp"

namespace veltrom::platform {
class UrlOpener;
}
namespace veltrom::session {
class SessionManager;
}

namespace veltrom::commands {

inline constexpr std::string_view kOAuthLogTarget = "veltrom_desktop_kesto_lib::commands::oauth_desktop";
inline constexpr std::string_view kOAuthCallbackPath = "/oauth/done";

// The attempt counter: each attempt takes the next number, and a listener whose number is no
// longer the counter's value stops with OAUTH_CANCELLED.
std::atomic<std::uint64_t>& oauth_attempt_seq();

// 48 lower-case hexadecimal characters from 24 bytes of the system's random source; Internal
// "rng" when that fails.
std::expected<std::string, core::CommandError> oauth_random_state();

struct OAuthCode {
  std::string code;
};
struct OAuthSmsChallenge {
  std::string challenge_token;
  std::string masked_phone;
  std::uint64_t expires_in_sec = 600;
};
// What the listener ends with: a code, an SMS challenge, or the failure.
using OAuthCallback = std::expected<std::variant<OAuthCode, OAuthSmsChallenge>, core::CommandError>;

struct LoopbackTimings {
  std::chrono::milliseconds deadline{300'000};  // from the start of the wait
  std::chrono::milliseconds poll{150};          // between accept attempts
  std::chrono::milliseconds receive{5'000};     // for the one receive of a connection
};

// Waits on `listener` (a bound, listening socket; owned and closed on every path) for the
// browser's return with `expected_state`. Blocking; serves one connection at a time.
OAuthCallback oauth_loopback_server(int listener, const std::string& expected_state, std::uint64_t attempt,
                                    LoopbackTimings timings = {});

// How the listener answers one request, and what the wait then ends with.
struct LoopbackReply {
  std::string_view status;              // "200 OK", "400 Bad Request", "404 Not Found"
  std::string_view body;                // the page shown in the browser
  std::optional<OAuthCallback> result;  // none: the wait goes on
};

// Reads the bytes of one request to the listener (at most one receive's worth): a GET of the
// callback path whose query carries `expected_state` and a code or an SMS challenge.
LoopbackReply read_loopback_request(std::string_view request, std::string_view expected_state);

// One complete HTTP/1.1 answer with an HTML body; write errors are ignored.
void write_http_response(int connection, std::string_view status, std::string_view body);

// The value of the first query member of `url` named `key` (form decoding); an empty text when
// there is none.
std::string query_param(std::string_view url, std::string_view key);

// The sign-in after its arguments were read: one of the result objects (signed in, SMS
// challenge, refused exchange, refused user record) or the failure.
rt::Task<std::expected<json::Value, core::CommandError>> oauth_desktop_sign_in(session::SessionManager& sessions,
                                                                               platform::UrlOpener& opener,
                                                                               std::string provider,
                                                                               std::optional<std::string> device_id);

rt::Task<dispatch::CommandResult> auth_oauth_desktop(dispatch::Invocation& call);

}  // namespace veltrom::commands
