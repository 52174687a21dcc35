// What the page reads of a refusal's body, on every command that reads only its texts: the
// top-level "message" (the uploads and sign-ins take a string only; the other answers carry it
// whatever its kind), of a repeated key the last, never one nested deeper.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "command_fixture.hpp"

namespace {

using namespace veltrom;
using test::Reply;

class ErrorBodies : public test::CommandTest {
 protected:
  ErrorBodies() {
    EXPECT_TRUE(session::establish_session(*state_.sessions, "a1", "r1", session::PublicUser{.id = 5}, 9));
  }
};

// A command answered 400 with the body, and how its answer shows the message.
struct Road {
  std::string command;
  std::string method;
  std::string path;
  std::string args;
  // The answer from the message: its text (none when the body holds no string message) and its
  // JSON value ("null" when absent).
  std::function<std::string(const std::optional<std::string>& text, const std::string& value)> answer;
};

std::string upload_failure(const std::optional<std::string>& text, const std::string&) {
  return "!invalid input: " + text.value_or("upload failed") + " (400)";
}

std::string refusal(const std::optional<std::string>& text, const std::string&) {
  return R"({"code":null,"message":)" + nlohmann::json(text.value_or("auth failed")).dump() +
         R"(,"ok":false,"status":400})";
}

std::string outcome(const std::optional<std::string>&, const std::string& value) {
  return R"({"message":)" + value + R"(,"ok":false,"status":400})";
}

TEST_F(ErrorBodies, TheMessageThePageReads) {
  const Road roads[] = {
      {"media_upload_attachment", "POST", "/uploads/attachment",
       R"({"args":{"filename":"a.png","mime":"image/png","dataB64":"aGk="}})", upload_failure},
      {"server_upload_asset", "POST", "/servers/5/icon",
       R"({"args":{"serverId":5,"kind":"icon","filename":"a.png","mime":"image/png","dataB64":"aGk="}})",
       upload_failure},
      {"auth_login", "POST", "/auth/login", R"({"args":{"email":"a@b.c","password":"pw"}})", refusal},
      {"auth_verify_login_sms", "POST", "/auth/login/sms/verify",
       R"({"challengeToken":"ch","code":"1","rememberMe":true})", refusal},
      {"auth_register", "POST", "/auth/register",
       R"({"args":{"username":"ayse","email":"a@b.c","password":"password1"}})", outcome},
      {"auth_resend_login_sms", "POST", "/auth/login/sms/resend", R"({"challengeToken":"ch"})",
       [](const std::optional<std::string>& text, const std::string& value) {
         return R"({"maskedPhone":null,)" + outcome(text, value).substr(1);
       }},
  };
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> text;
    std::string value;
  };
  const Case cases[] = {
      {"a text", R"({"message":"nope","status":400})", "nope", R"("nope")"},
      {"an empty text", R"({"message":""})", "", R"("")"},
      {"absent", R"({"error":"nope"})", std::nullopt, "null"},
      {"a number", R"({"message":5})", std::nullopt, "5"},
      {"null", R"({"message":null})", std::nullopt, "null"},
      {"an object", R"({"message":{"b":1,"a":[2]}})", std::nullopt, R"({"a":[2],"b":1})"},
      {"repeated: the last", R"({"message":"first","message":"last"})", "last", R"("last")"},
      {"repeated: a last number", R"({"message":"first","message":7})", std::nullopt, "7"},
      {"escaped", R"({"message":"say \"no\"\u00e9 \/"})", "say \"no\"\xC3\xA9 /", "\"say \\\"no\\\"\xC3\xA9 /\""},
      {"escaped key", R"({"mess\u0061ge":"k"})", "k", R"("k")"},
      {"invalid JSON", R"({"message":"m",})", std::nullopt, "null"},
      {"a list", R"([{"message":"m"}])", std::nullopt, "null"},
      {"a text body", R"("message")", std::nullopt, "null"},
      {"nested only", R"({"error":{"message":"inner"},"list":[{"message":"x"}]})", std::nullopt, "null"},
      {"nested and top-level", R"({"error":{"message":"inner"},"message":"outer"})", "outer", R"("outer")"},
  };
  for (const Road& road : roads) {
    for (const Case& c : cases) {
      api.enqueue(road.method, road.path, Reply::text(400, c.body, "application/json"));
      auto answer = call(road.command, road.args);
      EXPECT_EQ(answer ? *answer : "!" + answer.error(), road.answer(c.text, c.value))
          << road.command << ": " << c.name;
    }
  }
}

}  // namespace
