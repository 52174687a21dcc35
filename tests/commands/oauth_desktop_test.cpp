/*
 * Drives the desktop sign-in from its arguments to the stored session. The command opens a start
 * URL in the browser and listens on a local port; the fake browser reads the port and state out of
 * that URL and calls back with a code, an SMS challenge or neither. A code is exchanged for tokens
 * at the fake service, the user is looked up with them, and the session becomes authenticated
 * after both have succeeded. Further tests call the listener directly with short timings, and the
 * state generator and query reader as plain functions.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "oauth_fixture.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace veltrom;
using session::AuthState;
using test::Reply;

// A complete exchange answer. Sign-in fails without either token, while an unusable sessionId
// merely turns into null in the result.
const nlohmann::json kTokens = {{"accessToken", "acc"}, {"refreshToken", "ref"}, {"sessionId", 11}};
const nlohmann::json kMe = {{"id", 5}, {"username", "ayse"}};
// What the command answers for kMe: the fields the service left out appear as null, and the keys
// are in alphabetical order.
const std::string kUserJson =
    R"({"avatar":null,"avatarPoster":null,"displayName":null,"email":null,"id":5,"username":"ayse"})";

using test::callback;
using test::visit;

// Without a line break find returns npos and the whole text comes back, so an empty answer stays
// empty.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class OAuthDesktop : public test::OAuthCommandTest {};

TEST_F(OAuthDesktop, ProviderIsCheckedBeforeAnySocket) {
  // The name must match exactly: a capital letter or a leading space is enough to be refused.
  for (std::string provider : {"Google", " google", "", "github"}) {
    EXPECT_EQ(err("auth_oauth_desktop", R"({"provider":")" + provider + R"("})"), "invalid input: invalid provider");
  }
  EXPECT_EQ(err("auth_oauth_desktop", R"({"deviceId":"12345678"})"),
            "invalid args `provider` for command `auth_oauth_desktop`: command auth_oauth_desktop missing required key "
            "provider");
  EXPECT_EQ(err("auth_oauth_desktop", R"({"provider":"google","deviceId":5})"),
            "invalid args `deviceId` for command `auth_oauth_desktop`: invalid type: integer `5`, expected a string");
  // No refused call may have got as far as the browser.
  EXPECT_TRUE(browser->opened().empty());
}

TEST_F(OAuthDesktop, StartUrlCarriesPortStateAndAKeptDeviceId) {
  browser_returns("");  // no code: the attempt ends at once
  struct Case {
    std::string device_args;
    std::string device_query;
  };
  // A device id of 8 to 64 characters is kept; any other length is left out of the URL without
  // failing the sign-in. "a b+c/d!" has exactly 8, and its space becomes + while its plus sign
  // becomes %2B.
  const Case cases[] = {
      {"", ""},
      {R"(,"deviceId":null)", ""},
      {R"(,"deviceId":"1234567")", ""},
      {R"(,"deviceId":"a b+c/d!")", "&deviceId=a+b%2Bc%2Fd%21"},
      {R"(,"deviceId":")" + std::string(64, 'd') + "\"", "&deviceId=" + std::string(64, 'd')},
      {R"(,"deviceId":")" + std::string(65, 'd') + "\"", ""},
  };
  std::set<std::string> states;
  for (const auto& c : cases) {
    EXPECT_EQ(err("auth_oauth_desktop", R"({"provider":"apple")" + c.device_args + "}"), "invalid input: OAUTH_FAILED");
    std::string url = browser->opened().back();
    std::smatch m;
    // The second group takes whatever stands between the mode and the port, so an unexpected
    // parameter there shows up in the comparison with device_query. The port may not begin with 0,
    // and the state is 48 hex digits.
    std::regex form("(.*)/auth/oauth/apple\\?mode=login(.*)&desktopPort=([1-9][0-9]*)&desktopState=([0-9a-f]{48})");
    ASSERT_TRUE(std::regex_match(url, m, form)) << url;
    EXPECT_EQ(m[1], api.base_url());
    EXPECT_EQ(m[2], c.device_query);
    states.insert(m[4]);
  }
  // A set drops duplicates, so six entries after six attempts mean that no state was used twice.
  EXPECT_EQ(states.size(), std::size(cases));
}

TEST_F(OAuthDesktop, TheListenerWaitsThroughStrayRequestsUntilTheRightCallback) {
  api.on("POST", "/auth/oauth/exchange", Reply::json(200, kTokens));
  api.on("GET", "/auth/me", Reply::json(200, kMe));
  std::vector<std::string> answers;
  // The command may return before the last visit has handed its answer back to the browser's
  // callback. The flag is set after the last push, and the test waits for it before it reads the
  // answers.
  std::atomic<bool> finished = false;
  browser->set_on_open([&answers, &finished](const std::string& url) {
    std::string state = commands::query_param(url, "desktopState");
    // A foreign path gets 404; a wrong state, a POST and a lower-case method each get 400, and
    // none of them ends the wait. The last request is accepted although a second, wrong state
    // follows, because the first one counts.
    answers.push_back(visit(url, "GET /favicon.ico HTTP/1.1"));
    answers.push_back(visit(url, "GET /oauth/done?state=wrong&code=x HTTP/1.1"));
    answers.push_back(visit(url, "POST /oauth/done?state=" + state + "&code=x HTTP/1.1"));
    answers.push_back(visit(url, "get /oauth/done?state=" + state + "&code=x HTTP/1.1"));
    answers.push_back(visit(url, "GET /oauth/done?state=" + state + "&state=wrong&code=a+b HTTP/1.1"));
    finished = true;
  });
  // Limits the log checks below to lines written from here on.
  auto mark = test::LogCapture::get().size();
  EXPECT_EQ(ok("auth_oauth_desktop", R"({"provider":"google","deviceId":"device-01"})"),
            R"({"ok":true,"sessionId":11,"user":)" + kUserJson + "}");

  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  ASSERT_EQ(answers.size(), 5u);
  // Compared in full: the 404 has no body, may not be cached and closes the connection.
  EXPECT_EQ(answers[0],
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(status_line(answers[i]), "HTTP/1.1 400 Bad Request") << i;
    EXPECT_NE(answers[i].find("Giriş doğrulanamadı"), std::string::npos) << i;
  }
  EXPECT_EQ(status_line(answers[4]), "HTTP/1.1 200 OK");
  EXPECT_NE(answers[4].find("Giriş tamamlandı"), std::string::npos);
  EXPECT_EQ(answers[4].find("<script"), std::string::npos);

  // The exchange comes first and carries no token, since there is no session yet. The code a+b
  // arrives decoded as "a b".
  auto exchange = api.requests()[0];
  EXPECT_EQ(exchange.path, "/auth/oauth/exchange");
  EXPECT_EQ(exchange.body, R"({"code":"a b"})");
  EXPECT_FALSE(exchange.has_header("authorization"));
  auto me = api.requests()[1];
  EXPECT_EQ(me.method + " " + me.path, "GET /auth/me");
  // The lookup uses the access token that the exchange has just returned.
  EXPECT_EQ(me.header("authorization"), "Bearer acc");

  auto r = record();
  EXPECT_EQ(r.state, AuthState::Authenticated);
  EXPECT_EQ(r.refresh_token, "ref");
  // The page passed no such choice; a desktop sign-in is remembered by itself.
  EXPECT_TRUE(r.remember_me);
  auto log = test::LogCapture::get().since(mark);
  EXPECT_NE(log.find("oauth desktop: browser opened provider=\"google\" port="), std::string::npos) << log;
  EXPECT_NE(log.find("oauth desktop: signed in"), std::string::npos);
  // The access token must not be logged. The search is for the bare letters, so a new log line
  // with a word such as "account" would fail here too.
  EXPECT_EQ(log.find("acc"), std::string::npos);
}

TEST_F(OAuthDesktop, WhatTheCallbackCarries) {
  api.on("POST", "/auth/oauth/exchange", Reply::json(401, {{"message", "code used"}}));
  struct Case {
    std::string query;
    std::string answer;  // result, or "!" + error text
  };
  // The beginning shared by the SMS results, cut off just before the number of seconds.
  const std::string sms = R"({"challengeToken":"ch","expiresInSec":)";
  // A code of 256 characters is exchanged and one of 257 is refused. When a code and an SMS
  // challenge arrive together, the code wins, as the exchange's 401 shows. The challenge needs
  // sms=1 and a value that is not empty. %2B30 decodes to +30 and is read as 30 seconds, while a
  // negative or unreadable time gives 600.
  const Case cases[] = {
      {"&code=" + std::string(257, 'c'), "!invalid input: OAUTH_FAILED"},
      {"&code=&sms=0&challenge=ch", "!invalid input: OAUTH_FAILED"},
      {"&sms=1&challenge=", "!invalid input: OAUTH_FAILED"},
      {"&error=access_denied", "!invalid input: OAUTH_FAILED"},
      {"&code=" + std::string(256, 'c') + "&sms=1&challenge=ch", R"({"message":"code used","ok":false,"status":401})"},
      {"&sms=1&challenge=ch&phone=%2B90+5**", sms + R"(600,"maskedPhone":"+90 5**","ok":true,"rememberMe":true,)"
                                                    R"("requiresSmsVerification":true})"},
      {"&sms=1&challenge=ch&expires=%2B30", sms + R"(30,"maskedPhone":"","ok":true,"rememberMe":true,)"
                                                  R"("requiresSmsVerification":true})"},
      {"&sms=1&challenge=ch&expires=-5", sms + R"(600,"maskedPhone":"","ok":true,"rememberMe":true,)"
                                               R"("requiresSmsVerification":true})"},
      {"&sms=1&challenge=ch&expires=soon", sms + R"(600,"maskedPhone":"","ok":true,"rememberMe":true,)"
                                                 R"("requiresSmsVerification":true})"},
  };
  for (const auto& c : cases) {
    browser_returns(c.query);
    auto answer = call("auth_oauth_desktop", R"({"provider":"google"})");
    EXPECT_EQ(answer ? *answer : "!" + answer.error(), c.answer) << c.query.substr(0, 40);
  }
  // An SMS challenge is answered with ok, yet it signs nobody in.
  EXPECT_EQ(record().state, AuthState::Unauthenticated);
}

TEST_F(OAuthDesktop, ExchangeAndUserRecordOutcomes) {
  struct Case {
    std::string name;
    Reply exchange;
    // Empty for rows that must fail before the user is looked up.
    std::optional<Reply> me;
    std::string answer;
  };
  // A refusal by the service is a result with ok false and its status, whereas a reply that lacks
  // a needed value is an error. A token with a line feed counts as missing, since a header value
  // cannot contain one. A user of null is reported as not ok even though the status is 200. A
  // sessionId of 1.5 or "7" becomes null and the sign-in still succeeds.
  const Case cases[] = {
      {"exchange refused with text", Reply::text(500, "oops"), std::nullopt,
       R"({"message":null,"ok":false,"status":500})"},
      {"no refresh token", Reply::json(200, {{"accessToken", "acc"}}), std::nullopt,
       "!invalid input: missing refreshToken"},
      {"token not text", Reply::json(200, {{"accessToken", 1}, {"refreshToken", "r"}}), std::nullopt,
       "!invalid input: missing accessToken"},
      {"token with a line feed", Reply::json(200, {{"accessToken", "a\nb"}, {"refreshToken", "r"}}), std::nullopt,
       "!invalid input: missing accessToken"},
      {"user refused", Reply::json(200, kTokens), Reply::json(403, {{"message", "banned"}}),
       R"({"ok":false,"status":403})"},
      {"user null", Reply::json(200, kTokens), Reply::text(200, "null", "application/json"),
       R"({"ok":false,"status":200})"},
      {"user without id", Reply::json(200, kTokens), Reply::json(200, {{"username", "x"}}),
       "!invalid input: user.id missing"},
      {"fractional session id", Reply::json(200, {{"accessToken", "a"}, {"refreshToken", "r"}, {"sessionId", 1.5}}),
       Reply::json(200, kMe), R"({"ok":true,"sessionId":null,"user":)" + kUserJson + "}"},
      {"textual session id", Reply::json(200, {{"accessToken", "a"}, {"refreshToken", "r"}, {"sessionId", "7"}}),
       Reply::json(200, kMe), R"({"ok":true,"sessionId":null,"user":)" + kUserJson + "}"},
  };
  browser_returns("&code=one-time");
  for (const auto& c : cases) {
    // Starts every row signed out, so that the state checked below comes from this row and not
    // from an earlier success.
    state_.sessions->locked([](session::SessionRecord& r) { r = session::SessionRecord{}; });
    api.enqueue("POST", "/auth/oauth/exchange", c.exchange);
    if (c.me) api.enqueue("GET", "/auth/me", *c.me);
    auto answer = call("auth_oauth_desktop", R"({"provider":"google"})");
    EXPECT_EQ(answer ? *answer : "!" + answer.error(), c.answer) << c.name;
    // The expected answer also tells which state to expect, so the rows need no extra field for
    // it.
    bool signed_in = c.answer.starts_with(R"({"ok":true)");
    EXPECT_EQ(record().state, signed_in ? AuthState::Authenticated : AuthState::Unauthenticated) << c.name;
    // After a failed lookup the tokens were already received, but none may remain in the record.
    EXPECT_EQ(record().refresh_token.has_value(), signed_in) << c.name;
  }
}

TEST_F(OAuthDesktop, ANewAttemptCancelsTheWaitingOne) {
  api.on("POST", "/auth/oauth/exchange", Reply::json(200, kTokens));
  api.on("GET", "/auth/me", Reply::json(200, kMe));
  // The first call goes straight to the dispatcher, as waiting for its answer here would block the
  // second attempt that has to cancel it.
  std::promise<dispatch::Answer> first;
  auto first_done = first.get_future();
  dispatch::Call c{"auth_oauth_desktop", *json::parse(R"({"provider":"google"})"), "main",
                   [&first](dispatch::Answer a) { first.set_value(std::move(a)); }};
  dispatcher_.handle(std::move(c));
  // Once the URL has been opened, the first attempt is waiting for its callback; starting the
  // second any earlier would not test a waiting one.
  ASSERT_TRUE(eventually([&] { return browser->opened().size() == 1; }));

  // Set after the first URL was opened, so just the second attempt gets a callback.
  browser_returns("&code=second");
  EXPECT_TRUE(ok("auth_oauth_desktop", R"({"provider":"apple"})").starts_with(R"({"ok":true)"));
  // Waits until the first call has answered, which also keeps the promise alive for as long as its
  // callback needs it.
  EXPECT_EQ(first_done.get(), std::unexpected(std::string("invalid input: OAUTH_CANCELLED")));
  // The cancelled listener is closed: its port refuses connections.
  EXPECT_EQ(visit(browser->opened().front(), "GET /oauth/done HTTP/1.1"), "");
}

TEST_F(OAuthDesktop, TheBrowserMustBeAllowedAndAvailable) {
  browser->set_failure("no default browser");
  EXPECT_EQ(err("auth_oauth_desktop", R"({"provider":"google"})"),
            "internal: default URL handler failed: no default browser");
  // Puts the built-in host list in force. The fake service's host is not on it, so the start URL
  // is refused.
  config::set_external_url_hosts({config::kExternalUrlHosts.begin(), config::kExternalUrlHosts.end()});
  // With the failure removed, the next error can come from the host check alone.
  browser->set_failure(std::nullopt);
  EXPECT_EQ(err("auth_oauth_desktop", R"({"provider":"google"})"), "invalid input: host not allowlisted");
  EXPECT_TRUE(browser->opened().empty());
}

// The listener itself, with short timings.
class Listener : public ::testing::Test {
 protected:
  // The address is zeroed, so the port is 0 and the system picks a free one, which getsockname
  // then reads back. Binding to the loopback address keeps the socket unreachable from other
  // machines.
  void SetUp() override {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    // fetch_add returns the old value, so adding 1 gives the counter's new one: from 4 the counter
    // moves to 5 and attempt is 5. That makes this attempt the newest, not one that a later
    // attempt has replaced.
    attempt = commands::oauth_attempt_seq().fetch_add(1) + 1;
  }
  int fd = -1;
  int port = 0;
  std::uint64_t attempt = 0;
};

TEST_F(Listener, EndsAtItsDeadline) {
  // Nobody connects, so the deadline is what ends the wait; the timings not named here keep their
  // defaults.
  auto r = commands::oauth_loopback_server(fd, "s", attempt, {.deadline = std::chrono::milliseconds(200)});
  EXPECT_EQ(r.error().text(), "invalid input: OAUTH_TIMEOUT");
}

TEST_F(Listener, AnIdleConnectionGetsTheFailurePageAndTheWaitGoesOn) {
  std::string idle_answer, late_answer;
  // The listener blocks the thread that calls it, so the browser's side needs a thread of its own.
  std::thread browser([&] {
    int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    char buf[4096];
    ssize_t n = ::recv(idle, buf, sizeof buf, 0);  // sends nothing; waits for the listener
    // On an error or a bare close the answer stays empty, and the status check at the end fails.
    if (n > 0) idle_answer.assign(buf, static_cast<std::size_t>(n));
    ::close(idle);
    // Connects after the idle connection has been answered and closed, which proves that the
    // listener is still accepting.
    late_answer = test::loopback_exchange(port, "GET /oauth/done?state=s&code=c HTTP/1.1\r\n\r\n");
  });
  // The idle client is given up after 300 ms without a request, which is much sooner than the
  // whole wait would end.
  auto r = commands::oauth_loopback_server(fd, "s", attempt, {.receive = std::chrono::milliseconds(300)});
  // Must come before the ASSERT, which leaves the function on failure: destroying a thread that
  // was not joined would end the program. The two answers are also complete only after this.
  browser.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<commands::OAuthCode>(*r).code, "c");
  EXPECT_EQ(status_line(idle_answer), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(late_answer), "HTTP/1.1 200 OK");
}

TEST(OAuthState, FortyEightLowerCaseHexDigits) {
  auto a = commands::oauth_random_state();
  auto b = commands::oauth_random_state();
  // Both values are dereferenced below, so a failed generator has to stop the test here.
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match(*a, std::regex("[0-9a-f]{48}"))) << *a;
  // Catches a generator that returns a fixed value, which the pattern alone would accept.
  EXPECT_NE(*a, *b);
}

TEST(OAuthQuery, FirstMemberWinsAndValuesAreFormDecoded) {
  struct Case {
    std::string url;
    std::string key;
    std::string value;
  };
  // A key without a value and an absent key both give an empty string. The key is decoded too, so
  // c%6Fde matches code. A byte that is not valid UTF-8, such as %FF, becomes the replacement
  // character U+FFFD, and what follows # is not part of the query.
  const Case cases[] = {
      {"http://127.0.0.1/oauth/done?state=a&state=b", "state", "a"},
      {"http://127.0.0.1/oauth/done?code=a+b%2Bc", "code", "a b+c"},
      {"http://127.0.0.1/oauth/done?code", "code", ""},
      {"http://127.0.0.1/oauth/done?x=1", "code", ""},
      {"http://127.0.0.1/oauth/done?c%6Fde=1", "code", "1"},
      {"http://127.0.0.1/oauth/done?code=%FF", "code", "\xEF\xBF\xBD"},
      {"http://127.0.0.1/oauth/done#code=1", "code", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(commands::query_param(c.url, c.key), c.value) << c.url;
}

}  // namespace
