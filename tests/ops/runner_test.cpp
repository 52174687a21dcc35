// The operation runner against the local fake of the service: the token, the resend after 401,
// the generation check and the family policies.

#include "ops/runner.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "json/map.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "session/session_manager.hpp"
#include "support/fake_service.hpp"
#include "support/flaky_credential_store.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::ops {
namespace {

using test::FakeService;
using test::RecordedRequest;
using test::Reply;

// The path is the key that ties the tests together: replies are scripted under it, and sends() and
// sent() pick the operation's requests out of the log by it, so the refresh calls are never
// counted as sends.
constexpr std::string_view kPath = "/servers/5/leave";

class Runner : public ::testing::Test {
 protected:
  // Each refresh yields tok-Zq9 unless a test scripts another answer, so that token in a request
  // shows that it was sent after a refresh. The log mark is taken here so that logged() leaves out
  // what the shared capture already held.
  void SetUp() override {
    api.use_as_api();
    api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "tok-Zq9"}}));
    log_mark = test::LogCapture::get().size();
  }

  // A second call puts a fresh session in place of the current one. The ASSERT only leaves this
  // helper: a failed sign-in is reported, but the calling test goes on.
  void sign_in(std::string access = "first", std::int64_t user = 42) {
    ASSERT_TRUE(session::establish_session(sessions, std::move(access), "r1", session::PublicUser{.id = user}, 7));
  }

  // POST /servers/5/leave with {} unless the test builds another request.
  BuildRequest leave = [](const Frame&) -> Checked<OpRequest> {
    return OpRequest{.method = Method::Post, .path = std::string(kPath), .body = json::Value::object()};
  };

  // "<status> <body>" or "! <error text>".
  std::string run(const FramePolicy& policy, BuildRequest build) {
    // Blocks until the whole operation is over, with its refresh and resend, so the counts read
    // after run() are final.
    auto r = rt::block_on(runtime, run_operation(sessions, policy, std::move(build)));
    if (!r) return "! " + r.error().text();
    return std::to_string(r->status) + " " + json::to_compact(r->body);
  }
  std::string run(const FramePolicy& policy = {}) { return run(policy, leave); }

  std::size_t sends() { return api.count("POST", std::string(kPath)); }
  std::size_t refreshes() { return api.count("POST", "/auth/refresh"); }
  std::vector<RecordedRequest> sent() {
    std::vector<RecordedRequest> out;
    for (auto& r : api.requests()) {
      if (r.path == kPath) out.push_back(r);
    }
    return out;
  }
  std::string logged() { return test::LogCapture::get().since(log_mark); }

  std::size_t log_mark = 0;
  FakeService api;
  test::TempDir dir;
  // The order of the members matters: the folder exists before the variable points to it, and the
  // variable is set before the session manager is built. They are destroyed in reverse, the
  // runtime first and the folder last.
  test::ScopedEnv env{"VELTROM_KESTO_APP_DATA", dir.path().c_str()};
  session::SessionManager sessions{std::make_shared<test::FlakyCredentialStore>()};
  rt::Runtime runtime;
};

TEST_F(Runner, AnswersEveryStatusAndResendsOnceAfter401) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // in order, for the operation's path
    std::string want;
    std::size_t sends;
    std::size_t refreshes;
  };
  // The last two columns are the sends and the refreshes. A first 401 costs one refresh and one
  // more send; a second 401 is the final answer, which is why "401 twice" wants the body with n 2
  // and not a third send. A body that is empty or not JSON becomes {}.
  const Case cases[] = {
      {"200", {Reply::json(200, {{"ok", true}})}, R"(200 {"ok":true})", 1, 0},
      {"204 empty", {Reply::status_only(204)}, "204 {}", 1, 0},
      {"not JSON", {Reply::text(200, "<html>")}, "200 {}", 1, 0},
      {"403 stands", {Reply::json(403, {{"message", "no"}})}, R"(403 {"message":"no"})", 1, 0},
      {"500 stands", {Reply::status_only(500)}, "500 {}", 1, 0},
      {"401 then 200", {Reply::status_only(401), Reply::json(200, {{"n", 2}})}, R"(200 {"n":2})", 2, 1},
      {"401 twice", {Reply::json(401, {{"n", 1}}), Reply::json(401, {{"n", 2}})}, R"(401 {"n":2})", 2, 1},
      {"a broken answer",
       {Reply::json(200, {{"k", std::string(5000, 'z')}}).cut_body_after(100)},
       "! internal: read body: ",
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that resent has left the session with tok-Zq9, so signing in again is what makes
    // "Bearer first" hold for the next one. The scripted replies need no reset, because each case
    // has as many replies as sends.
    api.clear_requests();
    sign_in();
    for (const Reply& r : c.replies) api.enqueue("POST", std::string(kPath), r);
    const std::string got = run();
    // For a wanted error only the beginning is compared, since the reason after "read body: " is
    // left open.
    if (c.want.starts_with("! ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(sends(), c.sends);
    EXPECT_EQ(refreshes(), c.refreshes);
    auto requests = sent();
    if (requests.size() == 2) {
      // The same request again, with the new token.
      EXPECT_EQ(requests[0].header("authorization"), "Bearer first");
      EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-Zq9");
      EXPECT_EQ(requests[1].method, requests[0].method);
      EXPECT_EQ(requests[1].target, requests[0].target);
      EXPECT_EQ(requests[1].body, "{}");
      EXPECT_EQ(requests[1].header("content-type"), "application/json");
    }
  }
}

TEST_F(Runner, AResendCarriesNoBodyWhenTheFirstHadNone) {
  sign_in();
  api.enqueue("GET", "/servers/5", Reply::status_only(401));
  api.enqueue("GET", "/servers/5", Reply::json(200, {{"id", 5}}));
  const std::string got = run(
      {}, [](const Frame&) -> Checked<OpRequest> { return OpRequest{.method = Method::Get, .path = "/servers/5"}; });
  EXPECT_EQ(got, R"(200 {"id":5})");
  // The whole log is read here because sent() keeps only requests for kPath. Entry 1 is the
  // refresh, so the loop below looks at 0 and 2, the two sends of the operation.
  auto log = api.requests();
  ASSERT_EQ(log.size(), 3u);  // send, refresh, send
  for (const auto& r : {log[0], log[2]}) {
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.has_header("content-type"));
  }
}

TEST_F(Runner, AFailedForcedRefreshEndsTheCallWithoutASecondSend) {
  sign_in();
  // Replaces the refresh answer from SetUp. The caller then gets the refresh's error and not the
  // 401 that led to it.
  api.on("POST", "/auth/refresh", Reply::status_only(500));
  api.enqueue("POST", std::string(kPath), Reply::status_only(401));
  EXPECT_EQ(run(), "! invalid input: session refresh unavailable");
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(Runner, ASessionChangeDuringTheCallDropsTheAnswer) {
  // A sign-out while the request is on its way: the service's answer is dropped.
  sign_in();
  // The handler runs after the token was taken and before the answer is back, which is the window
  // the generation check covers. A 200 is dropped too, although the service has already done the
  // work.
  api.on("POST", std::string(kPath), [this](const RecordedRequest&) {
    session::clear_session(sessions);
    return Reply::json(200, {{"done", true}});
  });
  EXPECT_EQ(run(), "! invalid input: session changed");
  EXPECT_EQ(sends(), 1u);

  // Another account signs in while the request is on its way and the service answers 401: the
  // forced refresh yields the new account's token, and the request is not sent again with it.
  api.clear_requests();
  sign_in();
  api.on("POST", std::string(kPath), [this](const RecordedRequest&) {
    // EXPECT and not ASSERT: a failed ASSERT returns without a value, which does not compile in a
    // lambda that returns a Reply.
    EXPECT_TRUE(session::establish_session(sessions, "other", "r2", session::PublicUser{.id = 99}, 8));
    return Reply::status_only(401);
  });
  EXPECT_EQ(run(), "! invalid input: session changed");
  EXPECT_EQ(sends(), 1u);
  // One refresh and one send place the check: the refresh runs first, then the changed session
  // ends the call before the resend.
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(Runner, TheTokenComesBeforeTheArguments) {
  // Signed out, with an argument the operation refuses: the token's failure is answered.
  auto refused = [](const Frame&) -> Checked<OpRequest> { return std::unexpected(invalid("invalid serverId")); };
  // Nothing has signed in yet, so the run stops at the token and the refusal in the builder does
  // not show. The count of 0 also rules out a refresh attempt.
  EXPECT_EQ(run({}, refused), "! invalid input: session expired");
  EXPECT_EQ(api.request_count(), 0u);

  // A family that checks before the token answers the argument's failure instead.
  EXPECT_EQ(run({.checks_before_token = true}, refused), "! invalid input: invalid serverId");
  EXPECT_EQ(api.request_count(), 0u);

  // Signed in, the argument's failure; nothing is sent.
  sign_in();
  EXPECT_EQ(run({}, refused), "! invalid input: invalid serverId");
  EXPECT_EQ(api.request_count(), 0u);
}

TEST_F(Runner, AFamilyThatSendsOnceAnswers401AsItCame) {
  sign_in();
  api.enqueue("POST", std::string(kPath), Reply::json(401, {{"message", "expired"}}));
  // With the resend off, a 401 is an ordinary answer: status and body reach the caller and no
  // refresh is made.
  EXPECT_EQ(run({.resend_after_401 = false}), R"(401 {"message":"expired"})");
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(refreshes(), 0u);
}

// An exchange of its own (a transfer) that fails with the scripted errors first, then answers
// 200 {}; it notes the token of every attempt.
struct Script {
  // The failures are used up in order, with next as the index of the one to come. tokens grows on
  // every attempt, failed or not, so its size is the number of attempts.
  std::vector<core::CommandError> failures;
  std::size_t next = 0;
  std::vector<std::string> tokens;
};

// Both parameters are taken by value because a coroutine keeps its own copies in its frame; a
// reference to the caller's token could dangle once the task is suspended.
rt::Task<Checked<ApiResponse>> scripted_exchange(std::shared_ptr<Script> script, std::string token) {
  script->tokens.push_back(std::move(token));
  // With two failures, the first attempt returns failures[0], the second failures[1], and a third
  // would reach the 200 below.
  if (script->next < script->failures.size()) co_return std::unexpected(script->failures[script->next++]);
  co_return ApiResponse{.status = 200};
}

TEST_F(Runner, AFailureCarryingStatus401IsResentOnceWhenTheFamilyAsks) {
  const FramePolicy transfer{.resend_after_failure_401 = true};
  // The status is carried as a field beside the text. The resend depends on that field, as the
  // case "a body cut short" shows: its text holds 401, but no status is set, so there is one
  // attempt.
  const auto refused = core::CommandError::invalid_input("download failed: HTTP 401").with_http_status(401);
  struct Case {
    std::string name;
    FramePolicy policy;
    std::vector<core::CommandError> failures;
    std::string want;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"401 then the file", transfer, {refused}, "200 {}", 2},
      {"401 twice", transfer, {refused, refused}, "! invalid input: download failed: HTTP 401", 2},
      // A text that quotes a number is no status.
      {"a body cut short",
       transfer,
       {core::CommandError::internal("download body: transfer closed with 401 bytes remaining to read")},
       "! internal: download body: transfer closed with 401 bytes remaining to read",
       1},
      {"403 stands",
       transfer,
       {core::CommandError::invalid_input("download failed: HTTP 403").with_http_status(403)},
       "! invalid input: download failed: HTTP 403",
       1},
      {"not asked", {}, {refused}, "! invalid input: download failed: HTTP 401", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    api.clear_requests();
    auto script = std::make_shared<Script>(Script{.failures = c.failures});
    // The exchange takes the place of the HTTP send, so the fake service sees only the refreshes
    // and the attempts are counted by the script. The shared pointer lets the test read the tokens
    // after the run.
    const std::string got = run(c.policy, [script](const Frame&) -> Checked<OpRequest> {
      OpRequest r{.method = Method::Get, .path = "/files/attachments/a.png"};
      r.exchange = [script](const std::string& token) { return scripted_exchange(script, token); };
      return r;
    });
    EXPECT_EQ(got, c.want);
    // ASSERT, because the check of tokens[1] below would read past the end if the second attempt
    // were missing. Refreshes are one fewer than attempts: 2 attempts need 1, a single attempt
    // needs 0.
    ASSERT_EQ(script->tokens.size(), c.attempts);
    EXPECT_EQ(refreshes(), c.attempts - 1);
    if (c.attempts == 2) {
      EXPECT_EQ(script->tokens[1], "tok-Zq9");
    }
  }
}

TEST_F(Runner, AFamilyThatDoesNotCompareGenerationsKeepsItsAnswer) {
  sign_in();
  api.on("POST", std::string(kPath), [this](const RecordedRequest&) {
    session::clear_session(sessions);
    return Reply::json(200, {{"done", true}});
  });
  EXPECT_EQ(run({.compares_generation = false}), R"(200 {"done":true})");
  // The first run's handler signed out, and it is still in place for the next run. The same events
  // under the default policy now drop the answer, so the flag alone makes the difference.
  sign_in();
  EXPECT_EQ(run(), "! invalid input: session changed");
}

// The policy holds only a pointer to this, so it has to outlive every run that uses it; at
// namespace scope it does.
const FrameLog kDataLog{.target = "veltrom_desktop_kesto_lib::commands::data_cmds",
                        .answered = "data_fetch",
                        .resent = "data_fetch retry after refresh",
                        .dropped = "data_fetch: generation changed, result dropped"};

TEST_F(Runner, TheOwnUserIdAndTheLogEventsOfTheDataFamily) {
  const FramePolicy data{.own_user_id = true, .log = &kDataLog};
  // The path is built from the frame's own id, so user 77 gives /users/77/friends. The query is
  // there only to prove that it stays out of the log; the replies are scripted without it.
  BuildRequest friends = [](const Frame& frame) -> Checked<OpRequest> {
    return OpRequest{.method = Method::Get, .path = "/users/" + std::to_string(frame.own_id) + "/friends?x=secret"};
  };

  // A session without a user: "not authenticated", after the token.
  sign_in();
  // Removes the user but keeps the session and its token, so the run passes the token step and
  // fails at the user id, before anything is sent.
  sessions.locked([](session::SessionRecord& r) { r.user.reset(); });
  EXPECT_EQ(run(data, friends), "! invalid input: not authenticated");
  EXPECT_EQ(api.request_count(), 0u);

  sign_in("first", 77);
  api.enqueue("GET", "/users/77/friends", Reply::status_only(401));
  api.enqueue("GET", "/users/77/friends", Reply::json(200, nlohmann::json{{"friends", nlohmann::json::array()}}));
  EXPECT_EQ(run(data, friends), R"(200 {"friends":[]})");
  const std::string log = logged();
  // Both sends leave an event: the first with its 401 under the answered text, the second with its
  // 200 under the resent text.
  const std::string first =
      "INFO veltrom_desktop_kesto_lib::commands::data_cmds: data_fetch method=\"GET\" path=\"/users/77/friends\" "
      "status=401";
  EXPECT_NE(log.find(first), std::string::npos) << log;
  EXPECT_NE(log.find("data_fetch retry after refresh method=\"GET\" path=\"/users/77/friends\" status=200"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << "no query in the log";
  EXPECT_EQ(log.find("tok-Zq9"), std::string::npos) << "no token in the log";

  // Moves the mark so that the next check sees only the events of the run below.
  log_mark = test::LogCapture::get().size();
  api.on("GET", "/users/77/friends", [this](const RecordedRequest&) {
    session::clear_session(sessions);
    return Reply::status_only(200);
  });
  EXPECT_EQ(run(data, friends), "! invalid input: session changed");
  EXPECT_NE(logged().find("WARN veltrom_desktop_kesto_lib::commands::data_cmds: data_fetch: generation changed, "
                          "result dropped path=\"/users/77/friends\""),
            std::string::npos)
      << logged();
}

TEST_F(Runner, OtherFamiliesWriteNoLogEvents) {
  sign_in();
  api.enqueue("POST", std::string(kPath), Reply::status_only(401));
  // The failed send is answered by the one queued 401. The path contains "leave", so an event that
  // named it for either send would be found by the check below.
  EXPECT_EQ(run(), R"(404 {"message":"no scripted answer"})");  // the resend finds no scripted answer
  EXPECT_EQ(logged().find("leave"), std::string::npos) << logged();
}

}  // namespace
}  // namespace veltrom::ops
