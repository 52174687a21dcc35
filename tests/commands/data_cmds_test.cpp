// data_fetch as the page calls it, against the local fake of the service: every operation's
// request, its checks, the reader's forms and texts, the own user id and the log events.

#include <gtest/gtest.h>

#include <string>

#include "commands/data_cmds.hpp"
#include "fetch_fixture.hpp"
#include "session/session_manager.hpp"
#include "support/log_capture.hpp"

namespace veltrom::test {
namespace {

class DataFetch : public FetchTest {
 protected:
  DataFetch() : FetchTest("data_fetch") {}
};

TEST_F(DataFetch, EveryOperationSendsItsRequestWithoutABody) {
  // The expected text is method, path and body, where `-` stands for no body; a refusal starts
  // with `!` and gives the error text. Operations without fields may come as a bare name or as an
  // object holding null, and unknown fields such as `other` are ignored. The 42 in the paths is
  // the signed-in user's id, which no operation takes as an argument. The leaderboard's limit of
  // 50 is likewise added by the command.
  check({
      {R"("friendsList")", "GET /users/42/friends -"},
      {R"({"friendRequests":null})", "GET /users/42/friend-requests -"},
      {R"("friendOutgoingRequests")", "GET /users/42/friend-requests/outgoing -"},
      {R"("serversList")", "GET /servers -"},
      {R"({"groupsList":null})", "GET /groups -"},
      {R"("authMe")", "GET /auth/me -"},
      {R"({"acceptFriendRequest":{"id":7}})", "POST /users/42/friend-requests/7/accept -"},
      {R"({"declineFriendRequest":{"id":9,"other":"x"}})", "POST /users/42/friend-requests/9/decline -"},
      {R"({"groupCallParticipants":{"group_id":4}})", "GET /voice/group/4/participants -"},
      {R"("turnCredentials")", "GET /voice/turn-credentials -"},
      {R"({"okeyLeaderboard":{"scope":"weekly"}})", "GET /okey/leaderboard?scope=weekly&limit=50 -"},
      {R"({"okeyMyStats":{"scope":"weekly"}})", "GET /okey/stats/me?scope=weekly -"},
  });
  // One row above for each operation in the table. A new operation breaks this count, which is the
  // sign that it needs a row.
  EXPECT_EQ(commands::data_ops().ops.size(), 12u);
}

TEST_F(DataFetch, ChecksOfIdsAndScopes) {
  // Ids must be above 0. The smallest i64 is a valid number for the reader and is refused only by
  // this check. Scopes are compared exactly, with no trimming or change of case, so "Weekly" and "
  // weekly" both fail.
  check({
      {R"({"acceptFriendRequest":{"id":0}})", "! invalid input: invalid request id"},
      {R"({"acceptFriendRequest":{"id":-3}})", "! invalid input: invalid request id"},
      {R"({"declineFriendRequest":{"id":0}})", "! invalid input: invalid request id"},
      {R"({"groupCallParticipants":{"group_id":0}})", "! invalid input: invalid group id"},
      {R"({"groupCallParticipants":{"group_id":-9223372036854775808}})", "! invalid input: invalid group id"},
      {R"({"okeyLeaderboard":{"scope":"all"}})", "GET /okey/leaderboard?scope=all&limit=50 -"},
      {R"({"okeyMyStats":{"scope":"monthly"}})", "GET /okey/stats/me?scope=monthly -"},
      {R"({"okeyLeaderboard":{"scope":"Weekly"}})", "! invalid input: invalid okey scope"},
      {R"({"okeyLeaderboard":{"scope":" weekly"}})", "! invalid input: invalid okey scope"},
      {R"({"okeyMyStats":{"scope":"weekly "}})", "! invalid input: invalid okey scope"},
      {R"({"okeyMyStats":{"scope":""}})", "! invalid input: invalid okey scope"},
      {R"({"okeyMyStats":{"scope":"daily"}})", "! invalid input: invalid okey scope"},
  });
}

TEST_F(DataFetch, TheOwnIdIsReadForEveryOperation) {
  // Without a user in the session every operation fails after the token, before its checks.
  sign_in();
  // Removes the user but keeps the tokens, so the token step succeeds and the missing user is what
  // stops the call.
  state_.sessions->locked([](session::SessionRecord& r) { r.user.reset(); });
  // The last two operations also carry a bad id or scope, yet the missing user is reported.
  // serversList has no user id in its path and still needs one. With the case after the loop this
  // fixes the order: token, own id, then the operation's checks.
  for (const char* op :
       {R"("serversList")", R"({"acceptFriendRequest":{"id":0}})", R"({"okeyMyStats":{"scope":"x"}})"}) {
    EXPECT_EQ(request_of(op), "! invalid input: not authenticated") << op;
  }
  // Without a session at all the token's failure comes first.
  session::clear_session(*state_.sessions);
  EXPECT_EQ(request_of(R"({"acceptFriendRequest":{"id":0}})"), "! invalid input: session expired");
  // A negative own id is written with its sign; the allowlist then refuses the path.
  sign_in("first", -5);
  EXPECT_EQ(request_of(R"("friendsList")"), "! invalid input: path not allowlisted: /users/-5/friends");
}

TEST_F(DataFetch, MalformedOpsAreRefusedBeforeAnyTokenIsAsked) {
  // The names stand in a fixed order, so adding, renaming or moving an operation changes this
  // text.
  const std::string unknown =
      ", expected one of `friendsList`, `friendRequests`, `friendOutgoingRequests`, `serversList`, `groupsList`, "
      "`authMe`, `acceptFriendRequest`, `declineFriendRequest`, `groupCallParticipants`, `turnCredentials`, "
      "`okeyLeaderboard`, `okeyMyStats`";
  // Zero keys and two keys give the same text, as exactly one is expected. Numbers are read
  // strictly: 7.0 is refused although it is whole, and 9223372036854775808, one above the largest
  // i64, is an invalid value instead of an invalid type. The field is group_id, unlike the
  // camel-case operation names, so groupId is ignored and the field counts as missing.
  check_refused({
      {"{}", "command data_fetch missing required key op"},
      {R"({"op":{"authMe":{}}})", "invalid type: map, expected unit"},
      {R"({"op":{"authMe":[]}})", "invalid type: sequence, expected unit"},
      {R"({"op":{"friendsList":null,"authMe":null}})", "invalid value: map, expected map with a single key"},
      {R"({"op":{}})", "invalid value: map, expected map with a single key"},
      {R"({"op":7})", "invalid type: integer `7`, expected string or map"},
      {R"({"op":"AuthMe"})", "unknown variant `AuthMe`" + unknown},
      {R"({"op":"acceptFriendRequest"})", "invalid type: unit variant, expected struct variant"},
      {R"({"op":{"acceptFriendRequest":null}})", "invalid type: null, expected struct variant"},
      {R"({"op":{"acceptFriendRequest":{"id":7.0}}})", "invalid type: floating point `7.0`, expected i64"},
      {R"({"op":{"acceptFriendRequest":{"id":"7"}}})", "invalid type: string \"7\", expected i64"},
      {R"({"op":{"acceptFriendRequest":{"id":9223372036854775808}}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":{"groupCallParticipants":{"groupId":4}}})", "missing field `group_id`"},
      {R"({"op":{"okeyLeaderboard":{"scope":null}}})", "invalid type: null, expected a string"},
  });
}

TEST_F(DataFetch, LogEventsOfTheResendAndOfADroppedResult) {
  sign_in("first", 77);
  // Registered to answer repeatedly, because the second part of this test causes another refresh.
  api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "tok-Zq9"}}));
  auto mark = LogCapture::get().size();
  // Queued replies are used in order: the 401 goes to the first attempt, the 200 to the resend
  // after the refresh.
  api.enqueue("GET", "/users/77/friends", Reply::status_only(401));
  api.enqueue("GET", "/users/77/friends", Reply::json(200, {{"friends", nlohmann::json::array()}}));
  EXPECT_EQ(ok("data_fetch", R"({"op":"friendsList"})"), R"({"body":{"friends":[]},"status":200})");
  auto requests = sent();
  // The refresh itself is not in this list, which holds the first attempt and its resend.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("authorization"), "Bearer tok-Zq9");
  std::string log = LogCapture::get().since(mark);
  const std::string target = "INFO veltrom_desktop_kesto_lib::commands::data_cmds: ";
  EXPECT_NE(log.find(target + "data_fetch method=\"GET\" path=\"/users/77/friends\" status=401"), std::string::npos)
      << log;
  EXPECT_NE(log.find(target + "data_fetch retry after refresh method=\"GET\" path=\"/users/77/friends\" status=200"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("tok-Zq9"), std::string::npos) << "no token in the log";

  // A second 401 is answered as it came.
  api.enqueue("GET", "/auth/me", Reply::status_only(401));
  // The body tells the two replies apart: the page gets the answer to the resend, and no further
  // attempt follows.
  api.enqueue("GET", "/auth/me", Reply::json(401, {{"message", "no"}}));
  EXPECT_EQ(ok("data_fetch", R"({"op":"authMe"})"), R"({"body":{"message":"no"},"status":401})");

  mark = LogCapture::get().size();
  // Clearing the session while the request is being answered moves the generation between sending
  // and receiving. The result then belongs to a session that has ended, so the command fails
  // despite the 200.
  api.on("GET", "/okey/stats/me", [this](const RecordedRequest&) {
    session::clear_session(*state_.sessions);
    return Reply::json(200, {{"wins", 3}});
  });
  EXPECT_EQ(err("data_fetch", R"({"op":{"okeyMyStats":{"scope":"all"}}})"), "invalid input: session changed");
  log = LogCapture::get().since(mark);
  // The logged path leaves out the query, though the request carried scope=all. The status is
  // logged even though the result is dropped afterwards.
  EXPECT_NE(log.find("INFO veltrom_desktop_kesto_lib::commands::data_cmds: data_fetch method=\"GET\" "
                     "path=\"/okey/stats/me\" status=200"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN veltrom_desktop_kesto_lib::commands::data_cmds: data_fetch: generation changed, result "
                     "dropped path=\"/okey/stats/me\""),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace veltrom::test
