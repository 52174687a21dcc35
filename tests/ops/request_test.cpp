/*
 * Checks how build_request turns an operation that was already read into an HTTP method, a path
 * and an optional JSON body, or into an error. A text is parsed, read against kRows, then built
 * with a Frame that supplies the user's own id. The row found by the read decides the request,
 * either by a path template with id checks and steps or by a build function. request_of runs this
 * chain and prints the outcome as one line, which the cases compare.
 */
#include "ops/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/fault.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace veltrom::ops {
namespace {

using namespace fields;

// The status has to equal an entry exactly, so Going is refused. The array has static storage, so
// the constexpr table can refer to it.
constexpr std::string_view kRsvp[] = {"going", "interested"};

Checked<OpRequest> build_custom(const Operation& op, const Frame& frame) {
  if (op.get<std::string>("name") == "bad") return std::unexpected(invalid("invalid custom"));
  return OpRequest{.method = Method::Put, .path = "/custom/" + std::to_string(frame.own_id), .body = std::nullopt};
}

// In a path, a field's name in braces is filled from the operation and {ownId} from the frame. Ids
// listed with ids() are checked in that order, with their own message if one is given; follow
// lists targetChannelId, which goes only into the body. Rows without a list still refuse a bad
// path id such as a serverId of 0. clamp takes a default, a minimum and a maximum: limit becomes
// 100 when missing, 1 for 0 and 100 for 101. BodyMode::object sends {} when no step adds a member.
constexpr auto kRows = make_table(
    Tagging::external,
    {
        op("getServer", {i64("serverId")}).get("/servers/{serverId}"),
        op("deleteChannel", {i64("serverId"), i64("channelId")}).del("/servers/{serverId}/channels/{channelId}"),
        op("leaveServer", {i64("serverId")}).post("/servers/{serverId}/leave", BodyMode::empty_object),
        op("syncPermissions", {i64("serverId"), i64("channelId")})
            .post("/servers/{serverId}/channels/{channelId}/sync-permissions", BodyMode::none),
        op("permission", {i64("serverId"), i64("channelId"), str("kind"), i64("targetId")})
            .ids({{"serverId"}, {"channelId"}, {"targetId"}})
            .del("/servers/{serverId}/channels/{channelId}/permissions/roles/{targetId}"),
        op("accept", {i64("id")})
            .ids({{"id", "invalid request id"}})
            .post("/users/{ownId}/friend-requests/{id}/accept", BodyMode::none),
        op("getMembers", {i64("serverId"), opt(u32("offset")), opt(u32("limit"))})
            .get("/servers/{serverId}/members?offset={offset}&limit={limit}")
            .then({steps::clamp("offset", 0, 0, 100000), steps::clamp("limit", 100, 1, 100)}),
        op("follow", {i64("channelId"), i64("targetChannelId")})
            .ids({{"channelId"}, {"targetChannelId"}})
            .post("/channels/{channelId}/follow", BodyMode::object)
            .then({steps::copy("targetChannelId")}),
        op("complete", {i64("serverId"), opt(boolean("rulesAccepted")), opt(boolean("guidelinesAccepted"))})
            .post("/servers/{serverId}/onboarding/complete", BodyMode::object)
            .then({steps::copy("rulesAccepted"), steps::copy("guidelinesAccepted")}),
        op("rsvp", {i64("serverId"), i64("eventId"), str("status")})
            .post("/servers/{serverId}/events/{eventId}/rsvp", BodyMode::object)
            .then({steps::exact("status", kRsvp, "invalid rsvp status")}),
        op("onboarding", {i64("serverId"), any("config")})
            .put("/servers/{serverId}/onboarding", BodyMode::object)
            .then({steps::object("config", "onboardingConfig", "invalid onboardingConfig")}),
        op("event", {i64("serverId"), any("payload")})
            .post("/servers/{serverId}/events", BodyMode::object)
            .then({steps::object("payload", "", "invalid event payload")}),
        op("roles", {i64("serverId"), i64("memberId"), i64s("roleIds")})
            .patch("/servers/{serverId}/members/{memberId}/roles", BodyMode::object)
            .then({steps::id_list("roleIds", 3, "roleId", "too many roleIds")}),
        op("acceptInvite", {str("code"), opt(str("captchaToken"))})
            .post("/invites/{code}", BodyMode::object)
            .then({steps::invite_code("code"), steps::captcha("captchaToken")}),
        op("joinRequest", {i64("serverId"), any("answers"), opt(str("captchaToken")), opt(i64("before"))})
            .post("/servers/{serverId}/join-requests", BodyMode::object)
            .then({steps::copy("answers"), steps::captcha("captchaToken")}),
        op("custom", {str("name")}).build(&build_custom),
        op("undescribed", {}),
    });

// "METHOD path body" (body "-" when none), or "! <error>".
std::string request_of(std::string_view text, std::int64_t own_id = 42) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  auto op = read_operation(kRows.ref(), *v);
  // The prefix keeps the stages apart: an operation that fails to read can't pass for one that
  // build_request refused, which is printed with an exclamation mark.
  if (!op) return "read: " + op.error().text;
  auto r = build_request(*op, Frame{.own_id = own_id});
  if (!r) return "! " + r.error().inner();
  // No body prints as a dash and an empty object as {}, so the body modes can be told apart.
  // Objects are written with sorted keys, so {"z": 1, "a": [2]} is expected back with a first.
  return std::string(session::http::method_name(r->method)) + " " + r->path + " " +
         (r->body ? json::to_compact(*r->body) : "-");
}

// Ids are checked before the steps run: rsvp with event 0 and status Going reports the event,
// though the status is wrong too. copy leaves out an absent optional field but sends an explicit
// false. The invite code and captcha token are trimmed; a blank token is dropped, and a code with
// a slash, which would add a path segment, is refused. roleIds takes at most three entries and
// keeps repeats, but a 0 among them fails. The event payload becomes the whole body, while the
// onboarding config goes under onboardingConfig.
TEST(RequestBuild, RowsDescribeTheirRequests) {
  const struct {
    std::string_view op;
    std::string_view want;
  } cases[] = {
      {R"({"getServer": {"serverId": 12}})", "GET /servers/12 -"},
      {R"({"getServer": {"serverId": 0}})", "! invalid serverId"},
      {R"({"deleteChannel": {"serverId": 1, "channelId": 2}})", "DELETE /servers/1/channels/2 -"},
      {R"({"deleteChannel": {"serverId": -1, "channelId": 0}})", "! invalid serverId"},
      {R"({"deleteChannel": {"serverId": 1, "channelId": 0}})", "! invalid channelId"},
      {R"({"leaveServer": {"serverId": 5}})", "POST /servers/5/leave {}"},
      {R"({"syncPermissions": {"serverId": 5, "channelId": 9}})", "POST /servers/5/channels/9/sync-permissions -"},
      {R"({"permission": {"serverId": 1, "channelId": 2, "kind": "x", "targetId": 0}})", "! invalid targetId"},
      {R"({"permission": {"serverId": 1, "channelId": 2, "kind": "x", "targetId": 4}})",
       "DELETE /servers/1/channels/2/permissions/roles/4 -"},
      {R"({"accept": {"id": 0}})", "! invalid request id"},
      {R"({"accept": {"id": 7}})", "POST /users/42/friend-requests/7/accept -"},
      {R"({"getMembers": {"serverId": 7}})", "GET /servers/7/members?offset=0&limit=100 -"},
      {R"({"getMembers": {"serverId": 7, "offset": 250000, "limit": 0}})",
       "GET /servers/7/members?offset=100000&limit=1 -"},
      {R"({"getMembers": {"serverId": 7, "limit": 101}})", "GET /servers/7/members?offset=0&limit=100 -"},
      {R"({"follow": {"channelId": 3, "targetChannelId": 8}})", R"(POST /channels/3/follow {"targetChannelId":8})"},
      {R"({"follow": {"channelId": 3, "targetChannelId": 0}})", "! invalid targetChannelId"},
      {R"({"complete": {"serverId": 1}})", "POST /servers/1/onboarding/complete {}"},
      {R"({"complete": {"serverId": 1, "rulesAccepted": true, "guidelinesAccepted": false}})",
       R"(POST /servers/1/onboarding/complete {"guidelinesAccepted":false,"rulesAccepted":true})"},
      {R"({"rsvp": {"serverId": 1, "eventId": 2, "status": "going"}})",
       R"(POST /servers/1/events/2/rsvp {"status":"going"})"},
      {R"({"rsvp": {"serverId": 1, "eventId": 2, "status": "Going"}})", "! invalid rsvp status"},
      {R"({"rsvp": {"serverId": 1, "eventId": 0, "status": "Going"}})", "! invalid eventId"},
      {R"({"onboarding": {"serverId": 1, "config": {"z": 1, "a": [2]}}})",
       R"(PUT /servers/1/onboarding {"onboardingConfig":{"a":[2],"z":1}})"},
      {R"({"onboarding": {"serverId": 1, "config": []}})", "! invalid onboardingConfig"},
      {R"({"onboarding": {"serverId": 1, "config": null}})", "! invalid onboardingConfig"},
      {R"({"event": {"serverId": 1, "payload": {"name": "n", "at": {"y": 1, "b": null}}}})",
       R"(POST /servers/1/events {"at":{"b":null,"y":1},"name":"n"})"},
      {R"({"event": {"serverId": 1, "payload": "x"}})", "! invalid event payload"},
      {R"({"roles": {"serverId": 1, "memberId": 2, "roleIds": []}})",
       R"(PATCH /servers/1/members/2/roles {"roleIds":[]})"},
      {R"({"roles": {"serverId": 1, "memberId": 2, "roleIds": [3, 3, 9]}})",
       R"(PATCH /servers/1/members/2/roles {"roleIds":[3,3,9]})"},
      {R"({"roles": {"serverId": 1, "memberId": 2, "roleIds": [1, 2, 3, 4]}})", "! too many roleIds"},
      {R"({"roles": {"serverId": 1, "memberId": 2, "roleIds": [5, 0]}})", "! invalid roleId"},
      {R"({"acceptInvite": {"code": "  abc "}})", "POST /invites/abc {}"},
      {R"({"acceptInvite": {"code": "abc", "captchaToken": "   "}})", "POST /invites/abc {}"},
      {R"({"acceptInvite": {"code": "abc", "captchaToken": " t "}})", R"(POST /invites/abc {"captchaToken":"t"})"},
      {R"({"acceptInvite": {"code": "a/b", "captchaToken": " t "}})", "! invalid invite code"},
      {R"({"joinRequest": {"serverId": 1, "answers": [], "captchaToken": "tok"}})",
       R"(POST /servers/1/join-requests {"answers":[],"captchaToken":"tok"})"},
      {R"({"custom": {"name": "x"}})", "PUT /custom/42 -"},
      {R"({"custom": {"name": "bad"}})", "! invalid custom"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_of(c.op), c.want) << c.op;
}

TEST(RequestBuild, ARowWithoutARequestIsAProgramFault) {
  auto v = json::parse(R"({"undescribed": {}})");
  auto op = read_operation(kRows.ref(), *v);
  // Reading has to succeed, which shows that a row without a request is still a valid operation
  // and that the fault comes from building.
  ASSERT_TRUE(op);
  // This is an error in the table that no input can cause or correct, so it is thrown instead of
  // being returned like an invalid id.
  EXPECT_THROW((void)build_request(*op, Frame{}), core::ProgramFault);
}

}  // namespace
}  // namespace veltrom::ops
