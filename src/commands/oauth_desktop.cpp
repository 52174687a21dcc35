/*
 * Signs the user in through the system browser and turns the browser's return into a session.
 * oauth_desktop_sign_in drives the whole path: it binds the listener, builds and opens the start
 * URL, waits for the callback, trades the code for tokens, reads the user and establishes the
 * session. The wait runs oauth_loopback_server as a blocking job; that loop accepts connections
 * and hands them to serve, which reads one request and lets read_loopback_request judge it. The
 * attempt counter is the state shared between sign-ins: raising it makes an older loop give up.
 * The port must be known and the state drawn before the URL is built, because both travel in it.
 */
#include "commands/oauth_desktop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "commands/external_url.hpp"
#include "core/logging.hpp"
#include "dispatch/state.hpp"
#include "json/map.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"
#include "session/http/endpoint.hpp"
#include "session/http/json_client.hpp"
#include "session/session_manager.hpp"
#include "session/text.hpp"
#include "text/hex.hpp"
#include "text/percent_encoding.hpp"
#include "text/url.hpp"

namespace veltrom::commands {

using core::CommandError;
namespace http = session::http;

namespace {

// A longer code is treated as if none had come: read_loopback_request goes on to look for an SMS
// challenge and otherwise ends the wait with OAUTH_FAILED.
constexpr std::size_t kMaxCodeBytes = 256;
constexpr std::size_t kMaxChallengeBytes = 4096;
// Size of the buffer for the single recv of a connection. Bytes beyond it are not read, so the
// request line with its whole query has to fit.
constexpr std::size_t kMaxRequestBytes = 4096;
constexpr std::uint64_t kDefaultChallengeSeconds = 600;
// A device id outside 8 to 64 bytes is left out of the start URL; the sign-in goes on without it.
constexpr std::size_t kMinDeviceIdBytes = 8;
constexpr std::size_t kMaxDeviceIdBytes = 64;

// LoopbackReply holds its body as a view, so the pages have to be constants that outlive any
// reply.
constexpr std::string_view kSuccessPage =
    "<!doctype html>\n"
    "<html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Veltrom</title>"
    "<style>body{margin:0;background:#0b0f1a;color:#e6e8f2;font-family:system-ui,sans-serif}"
    ".box{display:flex;flex-direction:column;align-items:center;justify-content:center;height:100vh;"
    "text-align:center}h1{font-size:20px;margin:0 0 8px}p{margin:0;color:#9aa3c7}</style></head>"
    "<body><div class=\"box\"><h1>Giriş tamamlandı</h1>"
    "<p>Veltrom uygulamasına dönebilirsin. Bu sekmeyi kapatabilirsin.</p></div></body></html>\n";

constexpr std::string_view kFailurePage =
    "<!doctype html>\n"
    "<html lang=\"tr\"><head><meta charset=\"utf-8\"><title>Veltrom</title>"
    "<style>body{margin:0;padding-top:30vh;background:#0b0f1a;color:#e6e8f2;"
    "font-family:system-ui,sans-serif;text-align:center}h1{font-size:20px}p{color:#9aa3c7}</style></head>"
    "<body><h1>Giriş doğrulanamadı</h1><p>Veltrom uygulamasından tekrar dene.</p></body></html>\n";

// The text becomes the error the caller sees, so codes such as OAUTH_TIMEOUT are passed through
// here unchanged.
std::unexpected<CommandError> invalid(std::string text) {
  return std::unexpected(CommandError::invalid_input(std::move(text)));
}

std::unexpected<CommandError> os_error(int error) {
  return std::unexpected(CommandError::internal(std::strerror(error)));
}

// Owns one descriptor, with -1 standing for none. Deleting the copy operations also leaves the
// class without moves, so ownership leaves it through release() alone and a descriptor is not
// closed twice.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Leaves -1 behind, which makes the destructor do nothing; from then on the receiver of the
  // number has to close it.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// The request line split at runs of Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < line.size()) {
    auto lead = static_cast<unsigned char>(line[i]);
    // Sequence length from the lead byte. The loop below reads the continuation bytes without a
    // bounds check, so the line must be valid UTF-8 cut at character borders;
    // read_loopback_request checks the encoding first and cuts at ASCII characters.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Keeps the payload bits of the lead byte. For the bytes C2 A0, len is 2 and the mask 0x1F
    // leaves 2; the next byte adds 0x20, giving (2 << 6) | 0x20 = U+00A0.
    char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(line[i + k]) & 0x3F);
    if (session::is_white_space(cp)) {
      if (start != std::string_view::npos) pieces.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A piece that reaches the end of the line has no white space after it to close it.
  if (start != std::string_view::npos) pieces.push_back(line.substr(start));
  return pieces;
}

// `expires`: an optional "+" and decimal digits within 64 bits, else the default.
std::uint64_t challenge_seconds(std::string_view text) {
  // from_chars accepts no plus sign, so one is taken off here. "+90" gives 90, while "++90", "-5",
  // "90s", an empty text and a number past 64 bits give 600. "0" is a valid number and stays 0.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kDefaultChallengeSeconds;
  return value;
}

// Ending the sending side first tells the browser that the answer is complete. The descriptor is
// gone afterwards and must not be used again.
void close_connection(int connection) {
  ::shutdown(connection, SHUT_WR);
  ::close(connection);
}

// Serves one connection to its end; a result ends the wait, none goes on waiting.
std::optional<OAuthCallback> serve(int connection, const std::string& expected_state, const LoopbackTimings& timings) {
  // The receive timeout matters for a blocking socket; with O_NONBLOCK set, recv would return at
  // once when the request has not arrived yet.
  int flags = ::fcntl(connection, F_GETFL);
  if (flags >= 0) (void)::fcntl(connection, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{};
  // Splits milliseconds into whole seconds and the remaining microseconds: 1500 gives 1 and
  // 500000, the default 5000 gives 5 and 0. A timeval of zero would mean waiting without a limit.
  tv.tv_sec = static_cast<time_t>(timings.receive.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timings.receive.count() % 1000) * 1000);
  (void)::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  // Writes and closes in one go, so it has to run exactly once on each path out of serve.
  auto answer = [connection](std::string_view status, std::string_view body) {
    write_http_response(connection, status, body);
    close_connection(connection);
  };
  std::array<char, kMaxRequestBytes> buffer{};
  ssize_t n;
  do {
    n = ::recv(connection, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  // A timeout or a receive error costs this connection alone: the browser gets the failure page
  // and the listener goes on waiting.
  if (n < 0) {
    answer("400 Bad Request", kFailurePage);
    return std::nullopt;
  }
  // A peer that closes without sending gives n = 0 and thus an empty request, which is answered
  // with 400 and no result.
  LoopbackReply reply =
      read_loopback_request(std::string_view(buffer.data(), static_cast<std::size_t>(n)), expected_state);
  answer(reply.status, reply.body);
  return std::move(reply.result);
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> signed_integer(const json::Value& v) {
  if (v.kind() == json::Kind::unsigned_int) {
    // A value above 9223372036854775807 would turn negative in the cast, so it counts as no
    // integer.
    if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v.as_u64());
  }
  if (v.kind() == json::Kind::negative_int) return v.as_negative();
  return std::nullopt;
}

// A missing member and one of another type look the same to the caller; an empty string is passed
// on as a value.
std::optional<std::string> string_member(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

// The checks run from the form of the request to its meaning. Until the state has matched, a
// refusal carries no result, so stray requests to the port leave the sign-in waiting; after the
// match, each outcome ends the wait.
LoopbackReply read_loopback_request(std::string_view request, std::string_view expected_state) {
  LoopbackReply bad_request{"400 Bad Request", kFailurePage, std::nullopt};
  // Covers all received bytes, not just the request line, and has to come before
  // split_white_space, which relies on whole sequences.
  if (!json::is_valid_utf8(request)) return bad_request;
  if (request.empty()) return bad_request;
  // Without a newline find returns npos, and substr then takes everything received as the line.
  std::string_view line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto pieces = split_white_space(line);
  // Method and target are required; the protocol version, if there is one, is not looked at.
  if (pieces.size() < 2 || pieces[0] != "GET") return bad_request;

  // The request target is a bare path, so a fixed origin is put in front to make it a full URL:
  // "/oauth/done?state=ab&code=x" parses into the path "/oauth/done" and the query
  // "state=ab&code=x".
  auto url = text::parse_web_url("http://127.0.0.1" + std::string(pieces[1]));
  if (!url) return bad_request;
  // Browsers also ask for things such as an icon; those get an empty 404 and the wait goes on.
  if (url->path != kOAuthCallbackPath) return {"404 Not Found", "", std::nullopt};
  std::string_view query = url->query ? std::string_view(*url->query) : std::string_view();
  if (text::query_value(query, "state") != expected_state) return bad_request;

  std::string code = text::query_value(query, "code");
  // A usable code wins even when the query carries a challenge as well.
  if (!code.empty() && code.size() <= kMaxCodeBytes) {
    return {"200 OK", kSuccessPage, OAuthCallback(OAuthCode{std::move(code)})};
  }
  std::string challenge = text::query_value(query, "challenge");
  if (text::query_value(query, "sms") == "1" && !challenge.empty() && challenge.size() <= kMaxChallengeBytes) {
    OAuthSmsChallenge sms{std::move(challenge), text::query_value(query, "phone"),
                          challenge_seconds(text::query_value(query, "expires"))};
    return {"200 OK", kSuccessPage, OAuthCallback(std::move(sms))};
  }
  // The state matched, so this is the awaited return, but it has neither a usable code nor a
  // usable challenge. The error inside the optional ends the wait, unlike an empty optional.
  return {"400 Bad Request", kFailurePage, OAuthCallback(std::unexpected(CommandError::invalid_input("OAUTH_FAILED")))};
}

// One counter for the whole process, created on first use; the language makes that first
// initialisation thread-safe.
std::atomic<std::uint64_t>& oauth_attempt_seq() {
  static std::atomic<std::uint64_t> seq{0};
  return seq;
}

std::expected<std::string, CommandError> oauth_random_state() {
  std::array<unsigned char, 24> bytes{};
  std::size_t filled = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop goes on from where the last call
  // stopped. A return of 0 counts as failure, since retrying it could spin forever.
  while (filled < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(CommandError::internal("rng"));
    filled += static_cast<std::size_t>(n);
  }
  return text::hex_lower(bytes);
}

void write_http_response(int connection, std::string_view status, std::string_view body) {
  std::string text = "HTTP/1.1 ";
  text += status;
  text += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  // The length is in bytes, not characters: a letter such as "ş" in the pages takes two in UTF-8.
  text += std::to_string(body.size());
  text += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  text += body;
  std::string_view rest = text;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a write to a browser that has already gone into an error return; without
    // it SIGPIPE could end the process.
    ssize_t n = ::send(connection, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // send may take part of the text, so the loop repeats with what is left.
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// An URL that does not parse, one without a query and a missing key all give the empty text, just
// as an empty value does.
std::string query_param(std::string_view url, std::string_view key) {
  auto parsed = text::parse_web_url(url);
  if (!parsed || !parsed->query) return {};
  return text::query_value(*parsed->query, key);
}

// Polls a non-blocking accept, because a blocking one would notice neither a newer attempt nor the
// deadline until somebody connected.
OAuthCallback oauth_loopback_server(int listener_fd, const std::string& expected_state, std::uint64_t attempt,
                                    LoopbackTimings timings) {
  // Takes ownership before the first step that can fail, so the early returns close the socket
  // too.
  UniqueFd listener(listener_fd);
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) < 0) return os_error(errno);
  const auto deadline = std::chrono::steady_clock::now() + timings.deadline;
  for (;;) {
    // Both stop conditions are checked before each accept. An idle listener notices a newer
    // attempt after about one poll interval, 150 ms by default; while serve is waiting for a
    // request, the notice can take as long as the receive timeout.
    if (oauth_attempt_seq().load() != attempt) return invalid("OAUTH_CANCELLED");
    if (std::chrono::steady_clock::now() >= deadline) return invalid("OAUTH_TIMEOUT");
    int connection = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        std::this_thread::sleep_for(timings.poll);
        continue;
      }
      // A peer that gave up before its connection was taken, or a signal: not the listener's fault.
      if (error == EINTR || error == ECONNABORTED) continue;
      return os_error(error);
    }
    // An empty optional means the connection was answered but was not the awaited return, so the
    // loop accepts the next one.
    if (auto result = serve(connection, expected_state, timings)) return std::move(*result);
  }
}

// Failures of the steps come back as errors, while refusals by the service come back as result
// objects with "ok" false and the HTTP status. A caller therefore has to look at both.
rt::Task<std::expected<json::Value, CommandError>> oauth_desktop_sign_in(session::SessionManager& sessions,
                                                                         platform::UrlOpener& opener,
                                                                         std::string provider,
                                                                         std::optional<std::string> device_id) {
  // The provider becomes part of the URL path below, so only these two words pass.
  if (provider != "google" && provider != "apple") co_return invalid("invalid provider");

  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) co_return os_error(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0) {
    co_return os_error(errno);
  }
  // Binding to port 0 let the system choose; getsockname writes the chosen port back into addr, in
  // network byte order.
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) co_return os_error(errno);
  const std::uint16_t port = ntohs(addr.sin_port);

  auto state = oauth_random_state();
  if (!state) co_return std::unexpected(std::move(state.error()));
  // From here on every older attempt is cancelled, whatever becomes of this one.
  const std::uint64_t attempt = oauth_attempt_seq().fetch_add(1) + 1;

  std::string url = http::api_base_url() + "/auth/oauth/" + provider;
  // Checked while the URL is still base and path; the query is appended afterwards.
  if (!text::parse_web_url(url)) co_return std::unexpected(CommandError::internal("url"));
  url += "?mode=login";
  if (device_id && device_id->size() >= kMinDeviceIdBytes && device_id->size() <= kMaxDeviceIdBytes) {
    url += "&deviceId=" + text::form_encode(*device_id);
  }
  // Port and state need no encoding: one is decimal digits, the other hexadecimal characters.
  url += "&desktopPort=" + std::to_string(port);
  url += "&desktopState=" + *state;

  // The socket has been listening since before this point, so a browser that returns quickly finds
  // it. On failure the listener is still owned here and is closed on return.
  if (auto opened = open_allowlisted_url(url, opener); !opened) co_return std::unexpected(std::move(opened.error()));
  VLOG_INFO(kOAuthLogTarget, "oauth desktop: browser opened", core::field("provider", provider),
            core::field("port", port));

  // Only a starting value, because an expected of this type needs a content before the wait fills
  // it in.
  OAuthCallback callback = std::unexpected(CommandError::internal("listener did not run"));
  try {
    // The job gets its own copies of everything, and release() hands the socket to
    // oauth_loopback_server, which closes it. The listener variable here is empty from now on.
    auto wait = rt::blocking([fd = listener.release(), expected = std::move(*state), attempt]() {
      return oauth_loopback_server(fd, expected, attempt);
    });
    callback = co_await wait;
  } catch (const std::exception& e) {
    co_return std::unexpected(CommandError::internal(e.what()));
  }
  if (!callback) co_return std::unexpected(std::move(callback.error()));
  // No tokens exist on this path and no session is made. "ok" is true all the same, so the caller
  // has to check requiresSmsVerification before treating the user as signed in.
  if (auto* sms = std::get_if<OAuthSmsChallenge>(&*callback)) {
    co_return json::map({{"challengeToken", sms->challenge_token},
                         {"expiresInSec", sms->expires_in_sec},
                         {"maskedPhone", sms->masked_phone},
                         {"ok", true},
                         {"rememberMe", true},
                         {"requiresSmsVerification", true}});
  }

  // The variant has two alternatives and the SMS one is ruled out above, so this get cannot throw.
  std::string code = std::move(std::get<OAuthCode>(*callback).code);
  auto exchange =
      http::http_request_json(http::Method::Post, "/auth/oauth/exchange", json::map({{"code", code}}), std::nullopt);
  auto exchanged = co_await std::move(exchange);
  if (!exchanged) co_return std::unexpected(std::move(exchanged.error()));
  // The service answered but refused the code. Its message is passed on as it came, or as null
  // when the body has none.
  if (exchanged->status >= 400) {
    VLOG_WARN(kOAuthLogTarget, "oauth desktop: exchange failed", core::field("status", exchanged->status));
    const json::Value body = json::members_of(exchanged->body, {"message"});
    const json::Value* given = body.find("message");
    json::Value message = given != nullptr ? *given : json::Value(nullptr);
    co_return json::map({{"message", std::move(message)}, {"ok", false}, {"status", exchanged->status}});
  }
  // Both tokens are required; the session id is optional, and one that is not a signed 64-bit
  // integer is dropped without failing the sign-in.
  const json::Value exchange_answer = http::body_tree(*exchanged);
  auto access_token = session::access_token_member(exchange_answer);
  if (!access_token) co_return invalid("missing accessToken");
  auto refresh_token = string_member(exchange_answer, "refreshToken");
  if (!refresh_token) co_return invalid("missing refreshToken");
  std::optional<std::int64_t> session_id;
  if (const json::Value* id = exchange_answer.find("sessionId")) session_id = signed_integer(*id);

  auto me = http::http_request_json(http::Method::Get, "/auth/me", std::nullopt, *access_token);
  auto user_answer = co_await std::move(me);
  if (!user_answer) co_return std::unexpected(std::move(user_answer.error()));
  const json::Value user_body = http::body_tree(*user_answer);
  // Without a readable user record nothing is stored: the tokens exist only in this coroutine
  // until establish_session.
  if (user_answer->status >= 400 || user_body.is_null()) {
    co_return json::map({{"ok", false}, {"status", user_answer->status}});
  }
  auto user = session::public_user_from_json(user_body);
  if (!user) co_return std::unexpected(std::move(user.error()));

  // Capturing by reference works because the locals live in the coroutine's frame, which stays
  // suspended until the job is done. Tokens and user are moved out, so they must not be read
  // afterwards.
  auto establish = rt::blocking([&] {
    return session::establish_session(sessions, std::move(*access_token), std::move(*refresh_token), std::move(*user),
                                      session_id);
  });
  auto established = co_await establish;
  if (!established) co_return std::unexpected(std::move(established.error()));
  VLOG_INFO(kOAuthLogTarget, "oauth desktop: signed in");
  // The local user has been moved away, so the answer is read back from the session manager.
  auto signed_in_user = session::auth_snapshot(sessions).user;
  auto stored_session_id = session::auth_snapshot(sessions).session_id;
  co_return json::map(
      {{"ok", true}, {"sessionId", stored_session_id}, {"user", session::public_user_to_value(signed_in_user)}});
}

// Reads the arguments, runs the sign-in and turns its JSON value into the command's text. Refusals
// with "ok" false pass through here as successful answers.
rt::Task<dispatch::CommandResult> auth_oauth_desktop(dispatch::Invocation& call) {
  session::SessionManager& sessions = *call.state.sessions;
  std::string provider = call.args.string("provider");
  std::optional<std::string> device_id = call.args.optional_string("deviceId");
  auto sign_in = oauth_desktop_sign_in(sessions, *call.state.url_opener, std::move(provider), std::move(device_id));
  auto result = co_await std::move(sign_in);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return dispatch::JsonText(*result);
}

}  // namespace veltrom::commands
