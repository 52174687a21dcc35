// A REST family's fetch command through the dispatcher: `op` read before the body, the runner,
// the {"body", "status"} answer and the texts the page receives.

#include "commands/fetch_command.hpp"

#include "commands/command_fixture.hpp"
#include "ops/request.hpp"

namespace veltrom::commands {
namespace {

using namespace ops::fields;

// With external tagging an operation is written as an object whose one key is its name, such as
// `{"getThing": {"serverId": 12}}`. The order here matters, since the unknown-variant error
// expected below lists the names in it.
constexpr auto kFamily = ops::make_table(
    ops::Tagging::external,
    {
        ops::op("listThings", {}).get("/servers"),
        ops::op("getThing", {i64("serverId")}).get("/servers/{serverId}"),
        ops::op("leaveThing", {i64("serverId")}).post("/servers/{serverId}/leave", ops::BodyMode::empty_object),
    });

class FetchCommand : public test::CommandTest {
 protected:
  // GoogleTest builds a new fixture for each test, so the command is registered afresh every time,
  // with no session until a test calls sign_in().
  FetchCommand() { register_fetch_command(table_, "test_fetch", kFamily.ref(), {}); }
  void sign_in() {
    ASSERT_TRUE(session::establish_session(*state_.sessions, "tok", "r1", session::PublicUser{.id = 42}, 1));
  }
};

// An HTTP error status is still a successful command answer: the 404 reaches the page with its
// body. A 204 without content is given as `{}`, and the extra key beside `op` is ignored.
TEST_F(FetchCommand, AnswersTheStatusAndBodyOfTheOperation) {
  sign_in();
  api.on("GET", "/servers/12", test::Reply::json(404, {{"message", "gone"}}));
  EXPECT_EQ(ok("test_fetch", R"({"op": {"getThing": {"serverId": 12}}})"),
            R"({"body":{"message":"gone"},"status":404})");
  api.on("POST", "/servers/5/leave", test::Reply::status_only(204));
  EXPECT_EQ(ok("test_fetch", R"({"op": {"leaveThing": {"serverId": 5}}, "other": 1})"), R"({"body":{},"status":204})");
  // The operation has no body fields, but its empty_object mode still sends `{}`.
  EXPECT_EQ(api.requests().back().body, "{}");
  EXPECT_EQ(api.requests().back().header("authorization"), "Bearer tok");
}

// Nobody is signed in here, so a session check made first would answer "session expired" instead
// of these texts. A bare string is refused even for listThings, which has no fields.
TEST_F(FetchCommand, AMalformedOpIsRefusedBeforeTheSessionIsTouched) {
  const struct {
    std::string_view args;
    std::string want;
  } cases[] = {
      {R"({"op": "listThings"})",
       "invalid args `op` for command `test_fetch`: invalid type: unit variant, expected struct variant"},
      {R"({"op": {"getThing": {}}})", "invalid args `op` for command `test_fetch`: missing field `serverId`"},
      {R"({"op": {}})",
       "invalid args `op` for command `test_fetch`: invalid value: map, expected map with a single key"},
      {R"({"op": {"GetThing": {}}})",
       "invalid args `op` for command `test_fetch`: unknown variant `GetThing`, expected one of `listThings`, "
       "`getThing`, `leaveThing`"},
      {R"({})", "invalid args `op` for command `test_fetch`: command test_fetch missing required key op"},
  };
  for (const auto& c : cases) EXPECT_EQ(err("test_fetch", c.args), c.want) << c.args;
  EXPECT_EQ(api.request_count(), 0u);
  EXPECT_EQ(record().state, session::AuthState::Unauthenticated);
}

// The same call fails differently before and after sign-in. A serverId of 0 is a well-formed
// integer, so it gets past the argument reader; the session is checked next, and the value is
// refused only once there is one. Neither failure sends a request.
TEST_F(FetchCommand, FailuresCarryTheirKind) {
  EXPECT_EQ(err("test_fetch", R"({"op": {"getThing": {"serverId": 0}}})"), "invalid input: session expired");
  sign_in();
  EXPECT_EQ(err("test_fetch", R"({"op": {"getThing": {"serverId": 0}}})"), "invalid input: invalid serverId");
  EXPECT_EQ(api.request_count(), 0u);
}

}  // namespace
}  // namespace veltrom::commands
