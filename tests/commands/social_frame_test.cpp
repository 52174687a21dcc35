// The frame shared by notification_fetch, dm_fetch, group_fetch, teams_fetch and server_fetch,
// against the local fake of the service: the resend after 401 with the new token and the same
// request, a second 401, a 403, a session change, a transport failure, and where the argument
// checks stand against the token.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fetch_fixture.hpp"
#include "session/http/endpoint.hpp"
#include "support/closed_port.hpp"

namespace veltrom::test {
namespace {

// One operation of each family, with the request it sends.
struct Family {
  std::string command;
  std::string op;
  std::string method;
  std::string path;
  std::string body;  // as sent; empty for none
};

const Family kFamilies[] = {
    {"notification_fetch", R"({"op":"markAllRead"})", "PATCH", "/notifications/read-all", ""},
    {"dm_fetch", R"({"sendMessageRequest":{"receiverId":5,"initialMessage":"hi"}})", "POST", "/message-requests",
     R"({"initialMessage":"hi","receiverId":5})"},
    {"group_fetch", R"({"addMember":{"groupId":3,"memberId":9}})", "POST", "/groups/3/members/9", "{}"},
    {"teams_fetch", R"({"createRoom":{"body":null}})", "POST", "/teams/rooms", "null"},
    {"server_fetch", R"({"getServer":{"serverId":12}})", "GET", "/servers/12", ""},
    {"server_fetch", R"({"leaveServer":{"serverId":5}})", "POST", "/servers/5/leave", "{}"},
};

class SocialFrame : public FetchTest {
 protected:
  SocialFrame() : FetchTest("") {}

  std::string run(const Family& f) {
    auto answer = call(f.command, op_args(f.op));
    return answer ? *answer : "! " + answer.error();
  }
};

TEST_F(SocialFrame, StatusesAndTheResendAfter401) {
  struct Case {
    std::string name;
    std::vector<Reply> replies;  // in order, for the family's request
    std::string want;
    std::size_t sends;
    std::size_t refreshes;
  };
  const Case cases[] = {
      {"200", {Reply::json(200, {{"n", 1}})}, R"({"body":{"n":1},"status":200})", 1, 0},
      {"204 empty", {Reply::status_only(204)}, R"({"body":{},"status":204})", 1, 0},
      {"not JSON", {Reply::text(200, "<html>")}, R"({"body":{},"status":200})", 1, 0},
      {"403 stands", {Reply::json(403, {{"m", "no"}})}, R"({"body":{"m":"no"},"status":403})", 1, 0},
      {"401 then 200",
       {Reply::status_only(401), Reply::json(200, {{"n", 2}})},
       R"({"body":{"n":2},"status":200})",
       2,
       1},
      {"401 twice",
       {Reply::json(401, {{"n", 1}}), Reply::json(401, {{"n", 2}})},
       R"({"body":{"n":2},"status":401})",
       2,
       1},
  };
  for (const Family& f : kFamilies) {
    for (const Case& c : cases) {
      SCOPED_TRACE(f.command + " " + c.name);
      sign_in();
      api.clear_requests();
      for (const Reply& r : c.replies) api.enqueue(f.method, f.path, r);
      EXPECT_EQ(run(f), c.want);
      EXPECT_EQ(api.count(f.method, f.path), c.sends);
      EXPECT_EQ(api.count("POST", "/auth/refresh"), c.refreshes);
      const auto requests = sent();
      ASSERT_EQ(requests.size(), c.sends);
      EXPECT_EQ(requests[0].header("authorization"), "Bearer first");
      for (const RecordedRequest& r : requests) {
        // The resend is the same request: no body when the first had none.
        EXPECT_EQ(r.method, f.method);
        EXPECT_EQ(r.target, f.path);
        EXPECT_EQ(r.body, f.body);
        EXPECT_EQ(r.has_header("content-type"), !f.body.empty());
      }
      if (requests.size() == 2) {
        EXPECT_EQ(requests[1].header("authorization"), "Bearer fresh");
      }
    }
  }
}

TEST_F(SocialFrame, AFailedForcedRefreshAnswersItsFailure) {
  api.on("POST", "/auth/refresh", Reply::status_only(500));
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.command);
    sign_in();
    api.clear_requests();
    api.enqueue(f.method, f.path, Reply::status_only(401));
    EXPECT_EQ(run(f), "! invalid input: session refresh unavailable");
    EXPECT_EQ(api.count(f.method, f.path), 1u);
  }
}

TEST_F(SocialFrame, ASessionChangeDuringTheCallDropsTheAnswer) {
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.command);
    sign_in();
    api.on(f.method, f.path, [this](const RecordedRequest&) {
      session::clear_session(*state_.sessions);
      return Reply::json(200, {{"done", true}});
    });
    EXPECT_EQ(run(f), "! invalid input: session changed");
  }
}

TEST_F(SocialFrame, ATransportFailureIsAnInternalError) {
  ClosedPort closed;
  session::http::set_api_base_url(closed.url("https"));
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.command);
    sign_in();
    const std::string got = run(f);
    EXPECT_TRUE(got.starts_with("! internal: request failed: ")) << got;
  }
}

TEST_F(SocialFrame, OnlyTeamsChecksItsArgumentsBeforeTheToken) {
  struct Case {
    std::string command;
    std::string op;
    std::string refused;  // the argument's own text
    bool before_token;
  };
  const Case cases[] = {
      {"notification_fetch", R"({"op":"markRead","id":0})", "invalid notification id", false},
      {"dm_fetch", R"({"getPins":{"channelId":"x"}})", "channelId not allowed", false},
      {"group_fetch", R"({"getGroup":{"groupId":0}})", "invalid groupId", false},
      {"teams_fetch", R"({"end":{"id":0}})", "invalid sessionId", true},
      {"teams_fetch", R"({"rooms":{"mode":")" + std::string(33, 'm') + R"("}})", "mode too long", true},
      {"server_fetch", R"({"getServer":{"serverId":0}})", "invalid serverId", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.op);
    // Signed out: teams answers the argument, the others the token's failure.
    session::clear_session(*state_.sessions);
    api.clear_requests();
    EXPECT_EQ(err(c.command, op_args(c.op)),
              "invalid input: " + (c.before_token ? c.refused : std::string("session expired")));
    EXPECT_EQ(api.request_count(), 0u);

    // An expired token: teams refuses without a refresh, the others refresh first.
    sign_in("a.eyJleHAiOjB9.c");
    api.clear_requests();
    EXPECT_EQ(err(c.command, op_args(c.op)), "invalid input: " + c.refused);
    EXPECT_EQ(api.count("POST", "/auth/refresh"), c.before_token ? 0u : 1u);
    EXPECT_TRUE(sent().empty());
  }
}

}  // namespace
}  // namespace veltrom::test
