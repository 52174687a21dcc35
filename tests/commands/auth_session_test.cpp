/*
 * Drives sign-out, restore, status and the catalogue commands, and compares the answer with the
 * session record in memory, the credential store and the session file. Sign-out sends the refresh
 * token to the service; if the service does not settle it, the token is kept as a pending logout,
 * which a later restore sends again. That retry runs as a task of its own, so tests wait for it
 * before they rely on its effect. A closed port plays the unreachable service, and use_as_api
 * leads back to the fake.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "command_fixture.hpp"
#include "session/http/endpoint.hpp"
#include "session/store.hpp"
#include "support/closed_port.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace veltrom;
using session::AuthState;
using test::Reply;

// How long the tasks a command started may take to end.
constexpr auto kTasksEnd = std::chrono::seconds(20);

// What the session file holds: public data without a token. A test that needs a refresh token
// stores it separately with stored_token.
const std::string kRemembered = R"({"user":{"id":42,"username":"ayse"},"sessionId":7,"rememberMe":true})";
// The same user as a snapshot shows it, with the fields the file lacks filled in as null.
const std::string kUser =
    R"({"id":42,"email":null,"username":"ayse","displayName":null,"avatar":null,"avatarPoster":null})";

class SessionCommands : public test::CommandTest {
 protected:
  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // text is written out before the next command reads it.
  void stored_file(const std::string& text) {
    std::ofstream(dir / "session_public.json", std::ios::binary | std::ios::trunc) << text;
  }
  // A failed ASSERT in a helper only leaves the helper; the test that called it goes on. The same
  // holds for sign_in.
  void stored_token(const std::string& token) { ASSERT_TRUE(session::store_refresh_token(store(), token)); }
  // A failed read and an absent entry both come back as nullopt.
  std::optional<std::string> pending() {
    auto p = session::load_pending_logout(store());
    return p ? *p : std::nullopt;
  }
  // Sets the session up directly, without a login request, so the request counts in the tests hold
  // only what the commands sent.
  void sign_in(std::string access = "a1", std::string refresh = "r1") {
    ASSERT_TRUE(session::establish_session(*state_.sessions, std::move(access), std::move(refresh),
                                           session::PublicUser{.id = 42, .username = "ayse"}, 7));
  }
  // Lasts until use_as_api is called again, which a loop over several cases has to do itself.
  void unreachable_service() { session::http::set_api_base_url(closed_.url("https")); }

  test::ClosedPort closed_;
};

// ---- sign-out ------------------------------------------------------------------------------

TEST_F(SessionCommands, SignOutWithoutATokenSendsNothing) {
  auto before = record().generation;
  EXPECT_EQ(ok("auth_logout"), R"({"ok":true,"serverRevoked":true})");
  EXPECT_EQ(api.request_count(), 0u);
  // The generation moves on by 2 even when there was no session to end, for example from 3 to 5.
  // With no token to revoke, serverRevoked is true although nothing was sent.
  EXPECT_EQ(record().generation, before + 2);
  EXPECT_EQ(record().state, AuthState::Unauthenticated);
}

TEST_F(SessionCommands, SignOutVerdictsOfTheService) {
  struct Case {
    std::string name;
    std::optional<Reply> reply;  // none: the service cannot be reached
    bool revoked;
  };
  // The border lies between 499 and 500: a refusal such as 401 still counts as revoked, while a
  // server error or no answer at all leaves the token pending.
  const Case cases[] = {
      {"204", Reply::status_only(204), true},  {"401", Reply::json(401, nlohmann::json::object()), true},
      {"499", Reply::status_only(499), true},  {"500", Reply::json(500, nlohmann::json::object()), false},
      {"503", Reply::status_only(503), false}, {"unreachable", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // An unreachable case redirects the base URL and an unconfirmed one leaves a pending token;
    // resetting both keeps the rows independent of their order.
    api.use_as_api();
    (void)session::delete_pending_logout(store());
    // The case's name is part of the token, so a pending entry left by another case cannot pass
    // for this one's.
    sign_in("a1", "r-" + c.name);
    if (c.reply) {
      api.enqueue("POST", "/auth/logout", *c.reply);
    } else {
      unreachable_service();
    }
    auto before = record().generation;
    EXPECT_EQ(ok("auth_logout"), std::string(R"({"ok":true,"serverRevoked":)") + (c.revoked ? "true" : "false") + "}")
        << c.name;
    EXPECT_EQ(pending(), c.revoked ? std::nullopt : std::optional<std::string>("r-" + c.name)) << c.name;
    EXPECT_EQ(record().generation, before + 2) << c.name;
    // From here on the result is the same for every verdict: the local session is gone even when
    // the service did not confirm.
    EXPECT_EQ(record().refresh_token, std::nullopt);
    auto stored = session::load_stored_refresh_token(store());
    // The read has to succeed and find nothing; a failed read would not show that the token is
    // gone.
    EXPECT_TRUE(stored && !*stored) << c.name;
    EXPECT_FALSE(std::filesystem::exists(dir / "session_public.json")) << c.name;
  }
  // The first request belongs to the 204 case. The access token travels in the body, not in a
  // header.
  auto sent = api.requests().front();
  EXPECT_EQ(sent.body, R"({"accessToken":"a1","refreshToken":"r-204"})");
  EXPECT_FALSE(sent.has_header("authorization"));
}

TEST_F(SessionCommands, SignOutBeforeAnyRestoreUsesTheStoredToken) {
  stored_token("stored-r");
  api.enqueue("POST", "/auth/logout", Reply::status_only(200));
  EXPECT_EQ(ok("auth_logout"), R"({"ok":true,"serverRevoked":true})");
  // Nothing was loaded into memory before, so there is no access token, and its key is left out of
  // the body instead of being null.
  EXPECT_EQ(api.requests().back().body, R"({"refreshToken":"stored-r"})");
  auto stored = session::load_stored_refresh_token(store());
  EXPECT_TRUE(stored && !*stored);
}

TEST_F(SessionCommands, OnlyTheLatestUnconfirmedSignOutStaysPending) {
  unreachable_service();
  sign_in("a1", "first");
  ok("auth_logout");
  sign_in("a2", "second");
  ok("auth_logout");
  // There is a single pending entry, so the second token replaces the first.
  EXPECT_EQ(pending(), "second");
}

TEST_F(SessionCommands, PendingSignOutIsResentAtTheNextRestore) {
  sign_in("a1", "r-pending");
  api.enqueue("POST", "/auth/logout", Reply::json(500, nlohmann::json::object()));
  EXPECT_EQ(ok("auth_logout"), R"({"ok":true,"serverRevoked":false})");
  ASSERT_EQ(pending(), "r-pending");

  // Still failing: the entry stays for the restore after. The retry runs as a task of its own;
  // once every task has ended, it has had its answer and done all it will do.
  api.enqueue("POST", "/auth/logout", Reply::status_only(503));
  ok("auth_restore_session");
  ASSERT_TRUE(runtime_.wait_tasks(kTasksEnd));
  // One request came from the sign-out itself and one from the retry.
  EXPECT_EQ(api.count("POST", "/auth/logout"), 2u);
  EXPECT_EQ(pending(), "r-pending");

  // A 404 settles the matter like the other answers below 500, so this time the entry is dropped.
  api.enqueue("POST", "/auth/logout", Reply::json(404, {{"message", "unknown token"}}));
  ok("auth_restore_session");
  // The command may answer before the retry task has removed the entry, hence the polling.
  EXPECT_TRUE(eventually([&] { return !pending(); }));
  auto resent = api.requests().back();
  EXPECT_EQ(resent.body, R"({"refreshToken":"r-pending"})");
  EXPECT_FALSE(resent.has_header("authorization"));
}

// ---- restore and status ---------------------------------------------------------------------

TEST_F(SessionCommands, RestoreOutcomes) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::optional<std::string> token;
    std::optional<Reply> refresh;  // none with a remembered session: the service is unreachable
    std::string state;
    bool authenticated;
    bool has_refresh;
  };
  // A 401 on refresh discards the refresh token, while a 500 or a failed connection keeps it for a
  // later attempt. All three end as expired, with the user still known.
  const Case cases[] = {
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt, "unauthenticated", false, false},
      {"refresh accepted", kRemembered, "r1", Reply::json(200, {{"accessToken", "fresh"}}), "authenticated", true,
       true},
      {"refresh refused 401", kRemembered, "r1", Reply::json(401, nlohmann::json::object()), "expired", false, false},
      {"refresh answered 500", kRemembered, "r1", Reply::json(500, nlohmann::json::object()), "expired", false, true},
      {"service unreachable", kRemembered, "r1", std::nullopt, "expired", false, true},
  };
  for (const auto& c : cases) {
    api.use_as_api();
    api.clear_requests();
    // Needed after a case that ended authenticated, since a restore changes nothing while someone
    // is signed in.
    session::clear_session(*state_.sessions);
    if (c.file) stored_file(*c.file);
    if (c.token) stored_token(*c.token);
    // With nothing stored the fake stays reachable, so a needless refresh would show up in the
    // count below.
    if (c.refresh) {
      api.enqueue("POST", "/auth/refresh", *c.refresh);
    } else if (c.file) {
      unreachable_service();
    }
    // The log capture is shared, so only text written after this mark may be searched.
    auto mark = test::LogCapture::get().size();
    auto answer = call("auth_restore_session");
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    auto snap = nlohmann::json::parse(*answer);
    EXPECT_EQ(snap["state"], c.state) << c.name;
    EXPECT_EQ(snap["authenticated"], c.authenticated) << c.name;
    EXPECT_EQ(snap["hasRefresh"], c.has_refresh) << c.name;
    // Restore tries the refresh once. The unreachable case expects 0 because its attempt never
    // gets to the fake.
    EXPECT_EQ(api.count("POST", "/auth/refresh"), c.refresh ? 1u : 0u) << c.name;
    if (c.file) {
      // Both sides are parsed and dumped again, so spacing and key order do not matter here.
      EXPECT_EQ(snap["user"].dump(), nlohmann::json::parse(kUser).dump()) << c.name;
      EXPECT_EQ(snap["sessionId"], 7) << c.name;
      EXPECT_EQ(snap["rememberMe"], true) << c.name;
    }
    auto log = test::LogCapture::get().since(mark);
    if (c.name == "nothing stored") {
      EXPECT_NE(log.find("auth_restore: after disk state=\"Unauthenticated\" has_refresh=false"), std::string::npos)
          << log;
      EXPECT_NE(log.find("auth_restore: done state=\"Unauthenticated\" authenticated=false"), std::string::npos);
    } else if (c.name == "refresh accepted") {
      // The file and the stored token alone only give an expired session; it takes the refresh to
      // make it authenticated.
      EXPECT_NE(log.find("auth_restore: after disk state=\"Expired\" has_refresh=true"), std::string::npos) << log;
      EXPECT_NE(log.find("auth_restore: refresh ok"), std::string::npos);
      EXPECT_NE(log.find("auth_restore: done state=\"Authenticated\" authenticated=true"), std::string::npos);
    } else if (c.name == "service unreachable") {
      EXPECT_NE(log.find("auth_restore: refresh failed"), std::string::npos) << log;
    }
  }
}

TEST_F(SessionCommands, RestoreAfterARefusedSignInRefreshesTheStoredSession) {
  sign_in("a1", "r1");
  api.enqueue("POST", "/auth/login", Reply::json(401, nlohmann::json::object()));
  ok("auth_login", R"({"args":{"email":"a@b.c","password":"wrong"}})");
  // The refused login keeps r1 but leaves the state at Authenticating. Restore does not take that
  // for signed in, so it refreshes with r1.
  ASSERT_EQ(record().state, AuthState::Authenticating);  // with the earlier session's tokens

  api.enqueue("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "a2"}, {"refreshToken", "r2"}}));
  auto snap = nlohmann::json::parse(ok("auth_restore_session"));
  EXPECT_EQ(snap["state"], "authenticated");
  EXPECT_EQ(snap["authenticated"], true);
  EXPECT_EQ(snap["user"].dump(), nlohmann::json::parse(kUser).dump());
  ASSERT_EQ(api.count("POST", "/auth/refresh"), 1u);
  // The list also holds the login request, so the body is compared only for the refresh path; the
  // count above ensures that there is one.
  for (const auto& req : api.requests()) {
    if (req.path == "/auth/refresh") {
      EXPECT_EQ(req.body, R"({"refreshToken":"r1"})");
    }
  }
  EXPECT_EQ(record().access_token, "a2");
}

TEST_F(SessionCommands, RestoreOfACorruptFileFailsWithoutARefresh) {
  stored_file("");
  stored_token("r1");
  auto text = err("auth_restore_session");
  // An empty file is a parse error, unlike a missing one. Restore stops there, before it uses the
  // stored token, and leaves the file in place.
  EXPECT_TRUE(text.starts_with("internal: public session corrupt: EOF while parsing a value")) << text;
  EXPECT_EQ(api.count("POST", "/auth/refresh"), 0u);
  EXPECT_TRUE(std::filesystem::exists(dir / "session_public.json"));
}

TEST_F(SessionCommands, RestoreWhileSignedInChangesNothing) {
  sign_in();
  ASSERT_TRUE(session::store_pending_logout(store(), "old-pending"));
  stored_file("not json");  // not read while signed in
  // The status text includes the generation, so equal texts before and after show that the restore
  // did not touch the record.
  auto status = ok("auth_session_status");
  EXPECT_EQ(ok("auth_restore_session"), status);
  EXPECT_EQ(ok("auth_session_status"), status);
  ASSERT_TRUE(runtime_.wait_tasks(kTasksEnd));  // no retry was started, or it would have sent by now
  EXPECT_EQ(api.request_count(), 0u);
  EXPECT_EQ(pending(), "old-pending");
  // Compared as text, so the order of the keys counts as well.
  EXPECT_EQ(status, R"({"state":"authenticated","authenticated":true,"user":)" + kUser +
                        R"(,"rememberMe":true,"sessionId":7,"generation":)" + std::to_string(record().generation) +
                        R"(,"hasRefresh":true})");
}

// ---- catalogues -----------------------------------------------------------------------------

TEST_F(SessionCommands, CataloguesPassTheAnswerOnWithoutAToken) {
  // With a session in place an access token is at hand, which gives the check for a missing
  // authorization header its meaning.
  sign_in();
  struct Case {
    Reply reply;
    std::string answer;
  };
  // The service's own errors are results too, with their status and body; an empty body becomes
  // {}.
  const Case cases[] = {
      {Reply::json(200, {{"providers", {"google", "apple"}}}),
       R"({"body":{"providers":["google","apple"]},"status":200})"},
      {Reply::json(503, {{"message", "maintenance"}}), R"({"body":{"message":"maintenance"},"status":503})"},
      {Reply::status_only(200), R"({"body":{},"status":200})"},
  };
  for (const auto& c : cases) {
    for (auto [cmd, path] : {std::pair{"auth_oauth_providers", "/auth/oauth/providers"},
                             std::pair{"auth_legal_documents", "/auth/legal-documents"}}) {
      api.enqueue("GET", path, c.reply);
      EXPECT_EQ(ok(cmd), c.answer) << cmd;
      EXPECT_FALSE(api.requests().back().has_header("authorization")) << cmd;
    }
  }
  unreachable_service();
  // Only a failed transport is an error of the command; the 503 above was not.
  EXPECT_TRUE(err("auth_legal_documents").starts_with("internal: request failed: "));
}

}  // namespace
