/*
 * Runs the registration commands through the dispatcher against a local fake service, and checks
 * both the answer given to the page and the request that reached the service. Refusals are proved
 * by counting requests: arguments that fail a check must leave the count at zero. Once a request
 * is answered, the HTTP status alone decides `ok` and the body's `message` is handed on. The last
 * test ends on a closed port, where a failed transport becomes an error instead of a result.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "session/http/endpoint.hpp"
#include "support/closed_port.hpp"

namespace {

using namespace veltrom;
using test::Reply;

class Register : public test::CommandTest {
 protected:
  // Both texts go into the JSON unescaped, so a quote or a backslash in either would break or
  // change the arguments.
  std::string args(const std::string& username, const std::string& password) {
    return R"({"args":{"username":")" + username + R"(","email":"a@b.c","password":")" + password + R"("}})";
  }
};

TEST_F(Register, PasswordBoundsInBytes) {
  api.on("POST", "/auth/register", Reply::status_only(201));
  // Four characters of two bytes each make 8 bytes, exactly the minimum. A count of characters
  // would give 4 and refuse the password, so this case tells the two measures apart.
  std::string four_two_byte;
  for (int i = 0; i < 4; ++i) four_two_byte += "\xC3\xA7";
  struct Case {
    std::string name;
    std::string password;
    bool sent;
  };
  const Case cases[] = {
      {"7 bytes", std::string(7, 'p'), false},           {"8 bytes", std::string(8, 'p'), true},
      {"256 bytes", std::string(256, 'p'), true},        {"257 bytes", std::string(257, 'p'), false},
      {"four two-byte characters", four_two_byte, true}, {"blanks count", "  pass  ", true},
  };
  for (const auto& c : cases) {
    // The counts below are per case; without this a refused case would still see the requests of
    // the accepted ones before it.
    api.clear_requests();
    auto answer = call("auth_register", args("ayse", c.password));
    if (c.sent) {
      EXPECT_TRUE(answer) << c.name;
      // Stops the test when nothing was sent, as back() on an empty list is undefined.
      ASSERT_EQ(api.request_count(), 1u) << c.name;
      EXPECT_EQ(api.requests().back().json()["password"], c.password) << c.name;
    } else {
      EXPECT_EQ(answer, std::unexpected(std::string("invalid input: invalid password"))) << c.name;
      EXPECT_EQ(api.request_count(), 0u) << c.name;
    }
  }
}

TEST_F(Register, SendsTheArgumentsAsGivenWithDefaults) {
  api.on("POST", "/auth/register", Reply::status_only(201));
  EXPECT_EQ(ok("auth_register", args("  ayse ", "password1")), R"({"message":null,"ok":true,"status":201})");
  // The username keeps its blanks. Optional texts that were not given go out as null, and
  // legalAccepted as false.
  EXPECT_EQ(api.requests().back().body,
            R"({"deviceId":null,"displayName":null,"email":"a@b.c","legalAccepted":false,"password":"password1",)"
            R"("username":"  ayse "})");
  EXPECT_FALSE(api.requests().back().has_header("authorization"));

  // The array form fills username, email, password, displayName, legalAccepted and deviceId by
  // position. An empty displayName stays an empty text and does not become null.
  ok("auth_register", R"({"args":["u","e","password1","",false,"dev"]})");
  EXPECT_EQ(api.requests().back().body,
            R"({"deviceId":"dev","displayName":"","email":"e","legalAccepted":false,"password":"password1",)"
            R"("username":"u"})");
}

TEST_F(Register, ChecksInOrderBeforeSending) {
  struct Case {
    std::string args;
    std::string error;
  };
  // The first three rows break two rules at once, so the error shows which comes first: the
  // one-byte password is too short as well, yet the blank name, the empty email or the wrong type
  // is reported.
  const Case cases[] = {
      {R"({"args":{"username":"   ","email":"a@b.c","password":"x"}})", "invalid input: name must not be empty"},
      {R"({"args":{"username":"u","email":"","password":"x"}})", "invalid input: name must not be empty"},
      {R"({"args":{"username":"u","email":"a","password":"p","legalAccepted":null}})",
       "invalid args `args` for command `auth_register`: invalid type: null, expected a boolean"},
      {R"({"args":"u"})",
       "invalid args `args` for command `auth_register`: invalid type: string \"u\", expected struct RegisterArgs"},
  };
  for (const auto& c : cases) EXPECT_EQ(err("auth_register", c.args), c.error) << c.args;
  EXPECT_EQ(err("auth_verify_email", R"({"email":" ","code":"\u0001"})"), "invalid input: name must not be empty");
  EXPECT_EQ(api.request_count(), 0u);
}

TEST_F(Register, OutcomeOfEveryAnswer) {
  struct Case {
    Reply reply;
    std::string answer;
  };
  // The border lies between 399 and 400. `message` is copied whatever its JSON type, and is null
  // when the body is empty, lacks the key, is an array or is not JSON.
  const Case cases[] = {
      {Reply::json(409, {{"message", "username taken"}}), R"({"message":"username taken","ok":false,"status":409})"},
      {Reply::status_only(201), R"({"message":null,"ok":true,"status":201})"},
      {Reply::json(399, nlohmann::json::object()), R"({"message":null,"ok":true,"status":399})"},
      {Reply::json(400, nlohmann::json::object()), R"({"message":null,"ok":false,"status":400})"},
      {Reply::json(200, nlohmann::json::array({"message"})), R"({"message":null,"ok":true,"status":200})"},
      {Reply::json(422, {{"message", {{"field", "email"}}}}),
       R"({"message":{"field":"email"},"ok":false,"status":422})"},
      {Reply::json(400, {{"message", 12}}), R"({"message":12,"ok":false,"status":400})"},
      {Reply::text(500, "<html>oops</html>", "text/html"), R"({"message":null,"ok":false,"status":500})"},
  };
  for (const auto& c : cases) {
    api.enqueue("POST", "/auth/register", c.reply);
    EXPECT_EQ(ok("auth_register", args("u", "password1")), c.answer);
  }
}

TEST_F(Register, EmailVerificationAndResend) {
  api.on("POST", "/auth/verify-email", Reply::json(200, {{"message", "verified"}, {"token", "ignored"}}));
  api.on("POST", "/auth/resend-verification", Reply::json(429, {{"message", "wait"}}));
  EXPECT_EQ(ok("auth_verify_email", R"({"email":" a@b.c ","code":" 123 "})"),
            R"({"message":"verified","ok":true,"status":200})");
  // Both values passed the blank check but are sent untrimmed.
  EXPECT_EQ(api.requests().back().body, R"({"code":" 123 ","email":" a@b.c "})");
  EXPECT_EQ(ok("auth_resend_verification", R"({"email":"a@b.c"})"), R"({"message":"wait","ok":false,"status":429})");
  EXPECT_EQ(api.requests().back().body, R"({"email":"a@b.c"})");
  EXPECT_EQ(
      err("auth_resend_verification", R"({"email":1})"),
      "invalid args `email` for command `auth_resend_verification`: invalid type: integer `1`, expected a string");

  const test::ClosedPort closed;
  // The base URL stays redirected for the rest of this test; SetUp points the next one back at the
  // fake.
  session::http::set_api_base_url(closed.url("https"));
  EXPECT_TRUE(err("auth_verify_email", R"({"email":"a","code":"1"})").starts_with("internal: request failed: "));
  // Covers the verified answer above too: its token signed nobody in.
  EXPECT_EQ(record().state, session::AuthState::Unauthenticated);
}

}  // namespace
