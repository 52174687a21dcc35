// Every road by which an access token reaches the session takes the same tokens: one that could
// not be sent as a bearer token is treated as a missing one, with the same answer and the same
// session left behind.

#include <gtest/gtest.h>

#include <fstream>

#include "oauth_fixture.hpp"
#include "session/store.hpp"
#include "support/tokens.hpp"

namespace {

using namespace veltrom;
using test::Reply;

// The first three are sign-ins with an endpoint of their own. The last two both end in POST
// /auth/refresh, one starting from a session held in memory and the other from what was
// remembered.
enum class Road { login, sms, oauth, refresh, restore };

// The tests loop over this list, so a new Road is covered only once it is added here as well as to
// the switches in name_of() and arrive().
constexpr Road kRoads[] = {Road::login, Road::sms, Road::oauth, Road::refresh, Road::restore};

std::string_view name_of(Road road) {
  switch (road) {
    case Road::login:
      return "password sign-in";
    case Road::sms:
      return "SMS verification";
    case Road::oauth:
      return "OAuth exchange";
    case Road::refresh:
      return "refresh";
    case Road::restore:
      return "restore";
  }
  // Reached only by a value outside the enumerators; it gives the function a return on that path.
  return "";
}

// What a road leaves behind.
struct Outcome {
  std::string answer;  // result text, or "!" + error text
  session::AuthSnapshot snapshot;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;

  // Compares all four members, so a refused token has to match the missing one in the answer, the
  // snapshot and both tokens at once.
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

class AccessTokens : public test::OAuthCommandTest {
 protected:
  // These replies stay in place for repeated calls. The reply to a road's own request is queued in
  // arrive() instead, because its body changes with every case.
  AccessTokens() {
    api.on("GET", "/auth/me", Reply::json(200, {{"id", 5}}));
    api.on("GET", "/servers/1", Reply::json(200, {{"id", 1}}));
    browser_returns("&code=one-time");
  }

  // A fresh session that the road starts from, the service's answer carrying `body`, the road's
  // command.
  Outcome arrive(Road road, const nlohmann::json& body) {
    // Replaces the whole record, so neither a token nor a state from the previous case can carry
    // over into this one.
    state_.sessions->locked([](session::SessionRecord& r) { r = session::SessionRecord{}; });
    std::string cmd;
    std::string args = "{}";
    switch (road) {
      case Road::login:
        api.enqueue("POST", "/auth/login", Reply::json(200, body));
        cmd = "auth_login";
        args = R"({"args":{"email":"a@b.c","password":"pw"}})";
        break;
      case Road::sms:
        api.enqueue("POST", "/auth/login/sms/verify", Reply::json(200, body));
        cmd = "auth_verify_login_sms";
        args = R"({"challengeToken":"ch","code":"123456","rememberMe":true})";
        break;
      case Road::oauth:
        api.enqueue("POST", "/auth/oauth/exchange", Reply::json(200, body));
        cmd = "auth_oauth_desktop";
        args = R"({"provider":"google"})";
        break;
      case Road::refresh:  // a held token that has expired
        // A token that is still good would be answered without a request, and the queued reply
        // would never be read; jwt(1) has to count as expired for this road to test anything.
        EXPECT_TRUE(session::establish_session(*state_.sessions, test::jwt(1), "r1", session::PublicUser{.id = 5}, 9));
        api.enqueue("POST", "/auth/refresh", Reply::json(200, body));
        cmd = "auth_socket_access_token";
        break;
      case Road::restore:  // a remembered session on disk
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the command reads it.
        std::ofstream(dir / "session_public.json", std::ios::binary | std::ios::trunc)
            << R"({"user":{"id":5},"sessionId":9,"rememberMe":true})";
        // Restoring takes both halves: the public file names the user, and the credential store
        // supplies the refresh token.
        EXPECT_TRUE(session::store_refresh_token(store(), "r1"));
        api.enqueue("POST", "/auth/refresh", Reply::json(200, body));
        cmd = "auth_restore_session";
        break;
    }
    auto answer = call(cmd, args);
    auto r = record();
    // The "!" keeps an error apart from a result that happens to have the same text.
    return {answer ? *answer : "!" + answer.error(), session::auth_snapshot(*state_.sessions), r.access_token,
            r.refresh_token};
  }

  // The Authorization header of a signed-in call made now.
  std::optional<std::string> sent_authorization() {
    // Drops the road's own requests first, so that the last one recorded can only come from the
    // call below; if nothing was sent, the answer is nullopt.
    api.clear_requests();
    ok("server_fetch", R"({"op":{"getServer":{"serverId":1}}})");
    auto requests = api.requests();
    return requests.empty() ? std::nullopt : requests.back().header("authorization");
  }
};

TEST_F(AccessTokens, OnlyBearerTokensAreTakenOnEveryRoad) {
  struct Case {
    std::string name;
    // Held as JSON rather than a string, so that a token of the wrong type can be sent too.
    nlohmann::json token;
    bool taken;
  };
  // The accepted form is one or more letters, digits or "-._~+/", followed by "=" only at the end.
  // The NUL case passes a length of 3, since a plain literal would stop at "a", which is a valid
  // token. The no-break space is split from "cd" because those letters would otherwise be read as
  // part of the hex escape.
  const Case cases[] = {
      {"service's form", test::jwt(4'000'000'000), true},
      {"every character allowed", "AZaz09-._~+/", true},
      {"one letter", "a", true},
      {"trailing padding", "abc==", true},
      {"empty", "", false},
      {"a blank", " ", false},
      {"blanks", "    ", false},
      {"a tab", "\t", false},
      {"space inside", "ab cd", false},
      {"leading space", " abc", false},
      {"trailing space", "abc ", false},
      {"padding only", "==", false},
      {"padding inside", "ab=c", false},
      {"comma", "a,b", false},
      {"quote", "a\"b", false},
      {"non-ASCII letter", "ab\xC3\xA9", false},
      {"no-break space inside",
       "ab\xC2\xA0"
       "cd",
       false},
      {"CR LF", "a\r\nX-Injected: 1", false},
      {"NUL", std::string("a\0b", 3), false},
      {"C1 control", "a\xC2\x85", false},
      {"a number", 5, false},
  };
  const nlohmann::json rest = {{"refreshToken", "r2"}, {"sessionId", 9}, {"user", {{"id", 5}}}};
  for (Road road : kRoads) {
    // The yardstick for this road: the same reply without an accessToken member. Refused tokens
    // are compared with it below rather than with fixed texts.
    const Outcome missing = arrive(road, rest);
    EXPECT_FALSE(missing.snapshot.authenticated) << name_of(road);
    for (const auto& c : cases) {
      nlohmann::json body = rest;
      body["accessToken"] = c.token;
      const Outcome outcome = arrive(road, body);
      if (!c.taken) {
        EXPECT_EQ(outcome, missing) << name_of(road) << ": " << c.name;
        // Must skip the checks below, where get<std::string>() would throw for the case whose
        // token is a number.
        continue;
      }
      EXPECT_TRUE(outcome.snapshot.authenticated) << name_of(road) << ": " << c.name << " " << outcome.answer;
      EXPECT_EQ(outcome.access_token, c.token.get<std::string>()) << name_of(road) << ": " << c.name;
      // Goes beyond the stored value: the token must also reach the service unchanged in a real
      // signed-in request.
      EXPECT_EQ(sent_authorization(), "Bearer " + c.token.get<std::string>()) << name_of(road) << ": " << c.name;
    }
  }
}

// The answers a missing token gives on each road (the refused ones above give the same).
TEST_F(AccessTokens, AMissingTokenIsAnsweredAsBefore) {
  const nlohmann::json rest = {{"refreshToken", "r2"}, {"user", {{"id", 5}}}};
  EXPECT_EQ(arrive(Road::login, rest).answer, "!invalid input: missing accessToken");
  EXPECT_EQ(arrive(Road::sms, rest).answer, "!invalid input: missing accessToken");
  EXPECT_EQ(arrive(Road::oauth, rest).answer, "!invalid input: missing accessToken");
  // An answer for /auth/me stands ready, so a count of zero shows that the three sign-ins stopped
  // at the missing token instead of going on to ask for the user.
  EXPECT_EQ(api.count("GET", "/auth/me"), 0u);
  const Outcome refresh = arrive(Road::refresh, rest);
  EXPECT_EQ(refresh.answer, "!internal: refresh missing accessToken");
  EXPECT_EQ(refresh.snapshot.state, session::AuthState::Expired);
  // The reply did carry "r2", but without an access token nothing of it is adopted, and the
  // earlier refresh token stays.
  EXPECT_EQ(refresh.refresh_token, "r1");
  const Outcome restore = arrive(Road::restore, rest);
  EXPECT_EQ(restore.snapshot.state, session::AuthState::Expired);
  // As with a refresh, the session ends up expired but keeps a refresh token.
  EXPECT_TRUE(restore.snapshot.has_refresh);
  EXPECT_EQ(restore.access_token, std::nullopt);
}

}  // namespace
