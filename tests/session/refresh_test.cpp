// Access-token refresh against the local fake of the service.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "session/refresh.hpp"
#include "session/store.hpp"
#include "support/fake_service.hpp"
#include "support/flaky_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using veltrom::core::CommandError;
using veltrom::session::AuthState;
using veltrom::session::PublicUser;
using veltrom::session::SessionManager;
using veltrom::session::SessionRecord;
using veltrom::test::FakeService;
using veltrom::test::FlakyCredentialStore;
using veltrom::test::Reply;
namespace s = veltrom::session;

// The tests' fixed present, in seconds; token expiries are written as offsets from it, so results
// do not depend on the real clock.
constexpr std::uint64_t kNow = 1'700'000'000;

using veltrom::test::base64url;
using veltrom::test::jwt;
using veltrom::test::jwt_with_payload;

// A token is fresh when its expiry lies more than the margin ahead: with 60 seconds, 1700000061
// passes and 1700000060 does not. A token whose expiry cannot be read passes too.
TEST(TokenFreshness, ReadsTheExpiryOrCountsTheTokenAsFresh) {
  struct Case {
    std::string token;
    bool fresh;
  };
  // 29 bytes are nine groups of three and two left over, which encode to 39 characters, so one "="
  // completes the last group of four. It goes before the last dot because the payload is the
  // middle part of the token.
  std::string padded = jwt(kNow + 60);  // {"sub":"42","exp":1700000060} has 29 bytes: one padding "="
  padded.insert(padded.rfind('.'), 1, '=');
  // Unreadable tokens count as fresh, so each row expecting false also proves that the payload was
  // decoded. An expiry of 0 is a real, long past time and not a missing one, while a fraction, a
  // string or a negative number is treated as unreadable.
  const Case cases[] = {
      {jwt(kNow + 61), true},
      {jwt(kNow + 60), false},
      {jwt(kNow), false},
      {jwt(0), false},
      {padded, false},  // trailing "=" are removed before decoding
      {"no-dots-at-all", true},
      {"a.!!!.c", true},  // not base64url
      {"a." + base64url("not json") + ".c", true},
      {"a." + base64url("[1700000000]"), true},  // not an object
      {jwt_with_payload(R"({"exp":1.7e9})"), true},
      {jwt_with_payload(R"({"exp":"1700000000"})"), true},
      {jwt_with_payload(R"({"exp":-1})"), true},
      {jwt_with_payload(R"({"iat":1})"), true},
      {"a.eyJleHAiOjF9Z.c", true},  // a lone trailing character cannot be base64url
      {"a.eyJleHAiOjB9.c", false},  // {"exp":0}
      {"a.eyJleHAiOjB8.c", true},   // the same with non-zero trailing bits
      {"a." + base64url(R"({"exp":18446744073709551615})"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(s::token_is_fresh(c.token, 60, kNow), c.fresh) << c.token;
}

// Member order matters here: the environment variable is built from the directory, and the manager
// from the store and the clock. The runtime is declared last and so destroyed first, while the
// manager and the fake still exist.
class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    api.use_as_api();
    log_mark = veltrom::test::LogCapture::get().size();
  }
  // What the refresh logged during this test.
  std::string logged() { return veltrom::test::LogCapture::get().since(log_mark); }

  // The log capture is shared by the tests in the process; this position separates the current
  // test's lines from earlier ones.
  std::size_t log_mark = 0;
  FakeService api;
  veltrom::test::TempDir dir;
  veltrom::test::ScopedEnv env{"VELTROM_KESTO_APP_DATA", dir.path().c_str()};
  // Shared with the manager, so a test can make writes fail and look at what was stored behind the
  // manager's back.
  std::shared_ptr<FlakyCredentialStore> store = std::make_shared<FlakyCredentialStore>();
  std::atomic<std::uint64_t> now{kNow};
  SessionManager sessions{store, [this] { return now.load(); }};
  veltrom::rt::Runtime runtime;

  // A signed-in session as a sign-in leaves it, with the given access token.
  void signed_in(std::optional<std::string> access, std::optional<std::string> refresh = "r1", bool remember = true) {
    // Signing in first stores "r1", and the edit below changes only the record in memory. The
    // store therefore holds "r1" even when a test asks for another refresh token, for none, or for
    // a session that is not remembered.
    ASSERT_TRUE(s::establish_session(sessions, "x", "r1", PublicUser{.id = 42}, 7));
    sessions.locked([&](SessionRecord& r) {
      r.access_token = std::move(access);
      r.refresh_token = std::move(refresh);
      r.remember_me = remember;
    });
  }
  // Blocks the calling thread until the refresh is done, so tests that need overlapping callers
  // run this on threads of their own.
  std::expected<std::string, CommandError> ensure(bool force = false) {
    return veltrom::rt::block_on(runtime, s::ensure_access_token(sessions, force));
  }
  // Hands out a copy, so a test can compare fields after the lock is released without racing a
  // refresh.
  SessionRecord record() {
    return sessions.locked([](const SessionRecord& r) { return r; });
  }
  std::size_t refreshes() { return api.count("POST", "/auth/refresh"); }
  bool file_exists() { return std::filesystem::exists(dir / "session_public.json"); }
  // Waits until the fake has received `n` refresh requests.
  void await_refreshes(std::size_t n) {
    while (refreshes() < n) std::this_thread::sleep_for(5ms);
  }
};

TEST_F(Refresh, AFreshTokenIsReturnedWithoutARequest) {
  // 61 seconds left is just over the 60 second margin.
  signed_in(jwt(kNow + 61));
  EXPECT_EQ(ensure(), jwt(kNow + 61));
  signed_in("opaque-token");  // an expiry that cannot be read counts as fresh
  EXPECT_EQ(ensure(), "opaque-token");
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(Refresh, ATokenWithSixtySecondsLeftIsRefreshed) {
  api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", jwt(kNow + 900)}, {"refreshToken", "r2"}}));
  // Exactly at the margin, which already counts as stale.
  signed_in(jwt(kNow + 60));
  EXPECT_EQ(ensure(), jwt(kNow + 900));
  // Stops the test here if no request came, since the next line takes the first one.
  ASSERT_EQ(refreshes(), 1u);
  auto req = api.requests().at(0);
  EXPECT_EQ(req.body, R"({"refreshToken":"r1"})");
  // The request carries only the refresh token; the stale access token is not sent along.
  EXPECT_FALSE(req.has_header("authorization"));
  auto r = record();
  EXPECT_EQ(r.state, AuthState::Authenticated);
  EXPECT_EQ(r.refresh_token, "r2");
  EXPECT_FALSE(r.refresh_in_flight);
  EXPECT_EQ(r.generation, 1u);  // a refresh never moves the generation
  EXPECT_EQ(store->peek("refresh_token_v1"), "r2");
  std::string log = logged();
  EXPECT_NE(log.find("INFO veltrom_desktop_kesto_lib::session: refresh ok status=200"), std::string::npos) << log;
  // The new access token must not end up in the log.
  EXPECT_EQ(log.find(jwt(kNow + 900)), std::string::npos);
}

TEST_F(Refresh, ForceRefreshesEvenAFreshToken) {
  api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "new"}}));
  // An hour is left on this token, so only the force flag can cause the request.
  signed_in(jwt(kNow + 3600));
  EXPECT_EQ(ensure(true), "new");
  EXPECT_EQ(refreshes(), 1u);
  // Without a rotated refresh token the one sent stays, and is stored again.
  EXPECT_EQ(record().refresh_token, "r1");
  EXPECT_EQ(store->calls(FlakyCredentialStore::Op::set), 2u);  // sign-in, then the refresh
}

TEST_F(Refresh, WithoutAUsableRefreshTokenTheSessionExpiresAtOnce) {
  // A missing and an empty refresh token must behave alike: neither is sent.
  for (const std::optional<std::string>& refresh : {std::optional<std::string>(), std::optional<std::string>("")}) {
    signed_in(jwt(kNow), refresh);
    // The second call meets a session that has already expired. If the first had left the
    // in-flight flag set, the second would wait for a refresh nobody is running, which the time
    // limit would catch.
    for (int i = 0; i < 2; ++i) {
      auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(ensure().error(), CommandError::invalid_input("session expired"));
      EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // no waiting
      auto r = record();
      EXPECT_EQ(r.state, AuthState::Expired);
      EXPECT_FALSE(r.refresh_in_flight);
    }
  }
  EXPECT_EQ(refreshes(), 0u);
}

// Only 401 and 403 count as a rejection and cost the session its refresh token. Other statuses,
// and successes without a usable access token, keep it for another try. Either way the access
// token is dropped and the state becomes Expired.
TEST_F(Refresh, OutcomesOfTheRefreshAnswer) {
  struct Case {
    std::string name;
    Reply reply;
    CommandError error;
    bool keeps_refresh;
    std::string log;
  };
  const Case cases[] = {
      {"401", Reply::json(401, {{"message", "revoked"}}), CommandError::invalid_input("session expired"), false,
       "WARN veltrom_desktop_kesto_lib::session: refresh rejected: session cleared status=401"},
      {"403", Reply::status_only(403), CommandError::invalid_input("session expired"), false,
       "WARN veltrom_desktop_kesto_lib::session: refresh rejected: session cleared status=403"},
      {"400", Reply::json(400, json::object()), CommandError::invalid_input("session refresh unavailable"), true,
       "WARN veltrom_desktop_kesto_lib::session: refresh unavailable: keeping session for retry"},
      {"404", Reply::status_only(404), CommandError::invalid_input("session refresh unavailable"), true, ""},
      {"429", Reply::status_only(429), CommandError::invalid_input("session refresh unavailable"), true, ""},
      {"500", Reply::text(500, "<html>oops</html>", "text/html"),
       CommandError::invalid_input("session refresh unavailable"), true,
       "WARN veltrom_desktop_kesto_lib::session: refresh unavailable: keeping session for retry"},
      {"200 without token", Reply::json(200, {{"refreshToken", "r9"}}),
       CommandError::internal("refresh missing accessToken"), true,
       "INFO veltrom_desktop_kesto_lib::session: refresh ok status=200"},
      {"200 with a number", Reply::json(200, {{"accessToken", 5}}),
       CommandError::internal("refresh missing accessToken"), true, ""},
      {"200 with a line break in the token", Reply::json(200, {{"accessToken", "a\r\nb"}, {"refreshToken", "r9"}}),
       CommandError::internal("refresh missing accessToken"), true, ""},
      {"200 with a NUL in the token", Reply::json(200, {{"accessToken", std::string("a\0b", 3)}}),
       CommandError::internal("refresh missing accessToken"), true, ""},
      {"204", Reply::status_only(204), CommandError::internal("refresh missing accessToken"), true,
       "INFO veltrom_desktop_kesto_lib::session: refresh ok status=204"},
  };
  for (const auto& c : cases) {
    // Queued for one request, so each case gets its own answer.
    api.enqueue("POST", "/auth/refresh", c.reply);
    // Signing in again undoes the previous case: it leaves the Expired state and fills the store
    // that a rejection has emptied.
    signed_in(jwt(kNow));
    // Taken after the sign-in, so lines logged by earlier cases cannot satisfy this one.
    auto mark = veltrom::test::LogCapture::get().size();
    EXPECT_EQ(ensure().error(), c.error) << c.name;
    EXPECT_NE(veltrom::test::LogCapture::get().since(mark).find(c.log), std::string::npos) << c.name;
    auto r = record();
    EXPECT_EQ(r.state, AuthState::Expired) << c.name;
    EXPECT_FALSE(r.refresh_in_flight) << c.name;
    EXPECT_EQ(r.access_token, std::nullopt) << c.name;
    // Kept means still "r1": the "r9" that comes with an unusable access token is not adopted.
    EXPECT_EQ(r.refresh_token, c.keeps_refresh ? std::optional<std::string>("r1") : std::nullopt) << c.name;
    // The user and session id outlive the failure, so an expired session still shows whose it was.
    EXPECT_EQ(r.user, PublicUser{.id = 42}) << c.name;
    EXPECT_EQ(r.session_id, 7) << c.name;
    // A rejection forgets the stored session, which still holds the rejected token.
    EXPECT_EQ(store->peek("refresh_token_v1").has_value(), c.keeps_refresh) << c.name;
    EXPECT_EQ(file_exists(), c.keeps_refresh) << c.name;
  }
}

TEST_F(Refresh, ARejectionLeavesANewerStoredSessionAlone) {
  api.on("POST", "/auth/refresh", Reply::status_only(401));
  signed_in(jwt(kNow));
  // Changes the store only. The record still holds "r1", so that is the token sent and rejected,
  // and it no longer matches the stored one. The entry and the file must then stay.
  ASSERT_TRUE(s::store_refresh_token(*store, "stored-by-a-newer-sign-in"));
  EXPECT_EQ(ensure().error(), CommandError::invalid_input("session expired"));
  EXPECT_EQ(store->peek("refresh_token_v1"), "stored-by-a-newer-sign-in");
  EXPECT_TRUE(file_exists());
}

TEST_F(Refresh, NoAnswerKeepsTheSessionForRetry) {
  signed_in(jwt(kNow));
  {
    // Destroyed at the end of the block, which leaves the client pointed at a service that no
    // longer answers.
    FakeService gone;
    gone.use_as_api();
  }
  EXPECT_EQ(ensure().error(), CommandError::invalid_input("session refresh unavailable"));
  EXPECT_EQ(record().refresh_token, "r1");
  // The next call tries again.
  api.use_as_api();
  // The kept "r1" is enough for this call to succeed, although the first one left the session
  // expired.
  api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", jwt(kNow + 900)}}));
  EXPECT_EQ(ensure(), jwt(kNow + 900));
}

// Saving stops at the first success or after three attempts. Two failures mean a third attempt
// that stores "r2"; three or five mean three attempts, with the "r1" from the sign-in left in the
// store.
TEST_F(Refresh, PersistingARotatedTokenIsTriedThreeTimes) {
  api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "a2"}, {"refreshToken", "r2"}}));
  struct Case {
    std::size_t failures;
    std::size_t attempts;
    std::optional<std::string> stored;
  };
  const Case cases[] = {{0, 1, "r2"}, {2, 3, "r2"}, {3, 3, "r1"}, {5, 3, "r1"}};
  // A printf pattern; the loop below fills in the attempt number.
  const std::string save_failed =
      "WARN veltrom_desktop_kesto_lib::session: refresh token save failed attempt=%d error=internal: keyring set: "
      "Platform secure storage failure: busy";
  const std::string lost =
      "ERROR veltrom_desktop_kesto_lib::session: refresh token could not be persisted; next start will use "
      "lost-response recovery";
  for (const auto& c : cases) {
    signed_in(jwt(kNow));
    auto mark = veltrom::test::LogCapture::get().size();
    // Counted after the sign-in, whose own write would otherwise be taken for an attempt.
    auto before = store->calls(FlakyCredentialStore::Op::set);
    store->fail_next(FlakyCredentialStore::Op::set, c.failures, "Platform secure storage failure: busy");
    EXPECT_EQ(ensure(), "a2");  // a failure to persist never fails the call
    // Five failures queued and three attempts made leave two over, which must not hit a later
    // write.
    store->heal();
    EXPECT_EQ(store->calls(FlakyCredentialStore::Op::set) - before, c.attempts) << c.failures;
    EXPECT_EQ(store->peek("refresh_token_v1"), c.stored) << c.failures;
    // The session in memory goes on with "r2" even when the store could not take it.
    EXPECT_EQ(record().refresh_token, "r2");
    std::string log = veltrom::test::LogCapture::get().since(mark);
    // Attempts are logged from 0, so two failures give lines for 0 and 1 but none for 2.
    for (std::size_t attempt = 0; attempt < 3; ++attempt) {
      char line[256];
      std::snprintf(line, sizeof line, save_failed.c_str(), static_cast<int>(attempt));
      EXPECT_EQ(log.find(line) != std::string::npos, attempt < c.failures) << log;
    }
    // Logged only when all three attempts failed, not when a retry succeeded.
    EXPECT_EQ(log.find(lost) != std::string::npos, c.failures >= 3) << log;
  }
}

TEST_F(Refresh, ASignInOrOutWhileTheRotatedTokenIsSavedOwnsTheStoredEntry) {
  // The first save of the rotated token fails; while it runs, the user signs out or signs in
  // again. Whichever way the retry and the new session interleave, the stored entry is the new
  // session's, never the rotated token of the session that ended.
  api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "a2"}, {"refreshToken", "r2"}}));
  struct Case {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"sign-out", [&] { s::clear_session(sessions); }, std::nullopt},
      {"sign-in", [&] { (void)s::establish_session(sessions, "fresh", "fresh-r", PublicUser{.id = 43}, 8); },
       "fresh-r"},
  };
  for (const auto& c : cases) {
    signed_in(jwt(kNow));
    std::thread other;
    // Makes the first save fail, so that a retry is due while the other thread changes the
    // session.
    store->fail_next(FlakyCredentialStore::Op::set, 1, "Platform secure storage failure: busy");
    store->before(FlakyCredentialStore::Op::set, [&] {
      // The hook removes itself before it starts the thread. The retry or the new sign-in also
      // writes to the store, and a second run would assign to a thread that is still joinable,
      // which ends the program.
      store->before(FlakyCredentialStore::Op::set, nullptr);
      other = std::thread(c.change);
    });
    // The caller still gets its token, because the refresh had succeeded before the session
    // changed.
    EXPECT_EQ(ensure(), "a2") << c.name;
    // The change may still be running when the call returns, so the store is read only after it
    // has finished.
    other.join();
    store->heal();
    EXPECT_EQ(store->peek("refresh_token_v1"), c.stored) << c.name;
  }
}

TEST_F(Refresh, ASessionNotRememberedIsNotStored) {
  api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "a2"}, {"refreshToken", "r2"}}));
  signed_in(jwt(kNow), "r1", false);
  EXPECT_EQ(ensure(), "a2");
  // This "r1" was written by the sign-in helper. The rotated "r2" must not replace it when the
  // session is not to be remembered.
  EXPECT_EQ(store->peek("refresh_token_v1"), "r1");
}

TEST_F(Refresh, ASignInDuringTheRequestWins) {
  api.on("POST", "/auth/refresh",
         Reply::json(200, {{"accessToken", "stale"}, {"refreshToken", "stale-r"}}).after(400ms));
  signed_in(jwt(kNow));
  std::thread sign_in([&] {
    // The fake has the request but holds its answer for 400 ms, so the sign-in falls between the
    // two.
    await_refreshes(1);
    ASSERT_TRUE(s::establish_session(sessions, "fresh", "fresh-r", PublicUser{.id = 43}, 8));
  });
  // The answer belongs to the replaced session. The caller gets an error, neither the stale token
  // nor the new session's "fresh".
  EXPECT_EQ(ensure().error(), CommandError::invalid_input("session ended"));
  sign_in.join();
  auto r = record();
  EXPECT_EQ(r.state, AuthState::Authenticated);
  EXPECT_EQ(r.access_token, "fresh");
  EXPECT_EQ(r.refresh_token, "fresh-r");
  EXPECT_FALSE(r.refresh_in_flight);
  EXPECT_EQ(store->peek("refresh_token_v1"), "fresh-r");
}

// The callers after the first come while its refresh runs: each waits for it and takes the new
// token. (One that looks before the refresh is claimed and claims after it takes the token held
// then, with no freshness test: so the others start once the request is on its way, whatever the
// machine's load.)
TEST_F(Refresh, FiftyCallersShareOneRefresh) {
  api.on("POST", "/auth/refresh",
         Reply::json(200, {{"accessToken", jwt(kNow + 900)}, {"refreshToken", "r2"}}).after(300ms));
  // Expired five seconds ago, so a caller cannot be served without a refresh.
  signed_in(jwt(kNow - 5));
  std::vector<std::thread> callers;
  // Counted atomically because the callers finish on different threads.
  std::atomic<int> got_new = 0;
  const auto call = [&] {
    auto token = ensure();
    if (token && *token == jwt(kNow + 900)) ++got_new;
  };
  callers.emplace_back(call);
  // From here the answer is held back for 300 ms, the time in which the other 49 callers arrive
  // and join the wait.
  await_refreshes(1);
  for (int i = 1; i < 50; ++i) callers.emplace_back(call);
  for (auto& t : callers) t.join();
  // One request for fifty callers: had a waiter started its own refresh, the count would be
  // higher.
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_EQ(got_new, 50);
}

TEST_F(Refresh, WaitersFollowTheRunningRefresh) {
  struct Case {
    Reply first;
    // Requests the fake sees from both callers together.
    std::size_t requests;
    std::optional<CommandError> second;  // none: the second caller gets "a2"
  };
  const Case cases[] = {
      // Rejected: the waiter finds no refresh token and sends nothing.
      {Reply::status_only(401).after(300ms), 1, CommandError::invalid_input("session expired")},
      // Unavailable: the waiter sends its own refresh with the kept token.
      {Reply::status_only(503).after(300ms), 2, std::nullopt},
  };
  // The standing answer, used once the queued one is spent; only a second request gets to it.
  api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "a2"}}));
  for (const auto& c : cases) {
    // Requests are counted per case, and await_refreshes would return at once if the previous
    // case's were still there.
    api.clear_requests();
    api.enqueue("POST", "/auth/refresh", c.first);
    signed_in(jwt(kNow));
    // With no access token held, the waiter cannot be handed the old one when the first refresh
    // fails; it has to expire or refresh for itself.
    sessions.locked([](SessionRecord& r) { r.access_token.reset(); });
    std::thread first([&] { (void)ensure(); });
    await_refreshes(1);
    // Starts while the first caller's refresh is still waiting for its answer, which is what makes
    // this caller a waiter.
    auto second = ensure();
    first.join();
    EXPECT_EQ(refreshes(), c.requests);
    if (c.second) {
      EXPECT_EQ(second.error(), *c.second);
    } else {
      EXPECT_EQ(second, "a2");
    }
  }
}

// A forced caller does not settle for the token of a refresh already running; it waits for that
// one to end and then sends its own.
TEST_F(Refresh, TwoForcedCallersRefreshOneAfterTheOther) {
  // The answer is built from the token sent, so it shows the order: "r1" gives "a-r1" and "r1+",
  // and sending "r1+" gives "a-r1+".
  api.on("POST", "/auth/refresh", [](const veltrom::test::RecordedRequest& req) {
    std::string sent = req.json()["refreshToken"];
    return Reply::json(200, {{"accessToken", "a-" + sent}, {"refreshToken", sent + "+"}}).after(150ms);
  });
  signed_in(jwt(kNow + 3600));
  std::thread first([&] { (void)ensure(true); });
  await_refreshes(1);
  auto second = ensure(true);
  first.join();
  ASSERT_EQ(refreshes(), 2u);
  // The second request carries the token rotated by the first. Had the two overlapped, both would
  // have sent "r1".
  EXPECT_EQ(api.requests().at(1).json()["refreshToken"], "r1+");
  EXPECT_EQ(second, "a-r1+");
}

}  // namespace
