/*
 * Runs the password sign-in, the SMS verification and the SMS resend commands against a fake
 * service. The tests follow a sign-in along its path: decoding the arguments, checking their
 * values, marking the session as authenticating, sending the request, then either establishing the
 * session or reporting why not. A refusal by the service is an ordinary result with ok set to
 * false, while bad arguments, unusable replies and network failures are errors. Most tests
 * therefore look at the answer, the session record and the recorded requests together.
 */
#include <gtest/gtest.h>

#include "command_fixture.hpp"
#include "session/http/endpoint.hpp"
#include "support/closed_port.hpp"
#include "support/flaky_credential_store.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace veltrom;
using session::AuthState;
using test::Reply;

// A reply with everything a session needs. Its user has to match kUserJson below, which many
// expected answers are built from.
const nlohmann::json kSignedIn = {{"accessToken", "a1"},
                                  {"refreshToken", "r1"},
                                  {"sessionId", 9},
                                  {"user", {{"id", 5}, {"username", "ayse"}, {"email", "a@b.c"}}}};

// The user of kSignedIn as the commands answer it: members in alphabetical order, and the three
// fields the service did not send given as null.
const std::string kUserJson =
    R"({"avatar":null,"avatarPoster":null,"displayName":null,"email":"a@b.c","id":5,"username":"ayse"})";

class Login : public test::CommandTest {};

TEST_F(Login, SendsTheTrimmedAddressAndAlwaysAsksToBeRemembered) {
  api.on("POST", "/auth/login", Reply::json(200, kSignedIn));
  ok("auth_login", R"({"args":{"email":"  a@b.c ","password":"pw","rememberMe":false}})");
  ASSERT_EQ(api.count("POST", "/auth/login"), 1u);
  auto req = api.requests().back();
  // The blanks around the address are gone and the false from the page went out as true. A missing
  // deviceId is sent as null, whereas a missing captchaToken is left out altogether.
  EXPECT_EQ(req.body, R"({"deviceId":null,"email":"a@b.c","password":"pw","rememberMe":true})");
  EXPECT_FALSE(req.has_header("authorization"));
}

TEST_F(Login, PasswordAndCaptchaRules) {
  api.on("POST", "/auth/login", Reply::json(200, kSignedIn));
  struct Case {
    std::string name;
    std::string args;
    std::optional<std::string> error;  // none: sent
    nlohmann::json sent_captcha;       // null: no captchaToken member
  };
  const std::string p256(256, 'p'), c4096(4096, 'c');
  // Lengths are tested on both sides of each limit: 256 and 4096 bytes pass, one more is refused.
  // An empty or null captcha counts as none, but a blank one is sent as it is. A blank password is
  // accepted, while a blank e-mail is empty after trimming and is refused.
  const Case cases[] = {
      {"empty password", R"({"email":"e","password":""})", "invalid input: invalid password", nullptr},
      {"256-byte password", R"({"email":"e","password":")" + p256 + R"("})", std::nullopt, nullptr},
      {"257-byte password", R"({"email":"e","password":")" + p256 + R"(p"})", "invalid input: invalid password",
       nullptr},
      {"blank password", R"({"email":"e","password":"        "})", std::nullopt, nullptr},
      {"empty captcha", R"({"email":"e","password":"p","captchaToken":""})", std::nullopt, nullptr},
      {"null captcha", R"({"email":"e","password":"p","captchaToken":null})", std::nullopt, nullptr},
      {"blank captcha", R"({"email":"e","password":"p","captchaToken":"   "})", std::nullopt, "   "},
      {"4096-byte captcha", R"({"email":"e","password":"p","captchaToken":")" + c4096 + R"("})", std::nullopt, c4096},
      {"4097-byte captcha", R"({"email":"e","password":"p","captchaToken":")" + c4096 + R"(c"})",
       "invalid input: invalid captcha token", nullptr},
      {"blank e-mail", R"({"email":"  ","password":"p"})", "invalid input: name must not be empty", nullptr},
  };
  for (const auto& c : cases) {
    // The counts below are per case, so requests of earlier cases have to go first.
    api.clear_requests();
    auto answer = call("auth_login", R"({"args":)" + c.args + "}");
    if (c.error) {
      EXPECT_EQ(answer, std::unexpected(*c.error)) << c.name;
      // A refused argument must stop the command before anything is sent.
      EXPECT_EQ(api.request_count(), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    ASSERT_EQ(api.request_count(), 1u) << c.name;
    auto body = api.requests().back().json();
    if (c.sent_captcha.is_null()) {
      EXPECT_FALSE(body.contains("captchaToken")) << c.name;
    } else {
      EXPECT_EQ(body["captchaToken"], c.sent_captcha) << c.name;
    }
    if (c.name == "blank password") {
      // The password is not trimmed as the address is: all eight blanks must arrive.
      EXPECT_EQ(body["password"], "        ");
    }
  }
}

TEST_F(Login, StateChangesOnlyOnceTheChecksPassed) {
  ASSERT_TRUE(session::establish_session(*state_.sessions, "old", "r0", session::PublicUser{.id = 1}, 1));
  // The password is checked before the state is touched, so the existing session stays as it was.
  err("auth_login", R"({"args":{"email":"e","password":""}})");
  EXPECT_EQ(record().state, AuthState::Authenticated);
  // A refused captcha comes after the state was set.
  err("auth_login", R"({"args":{"email":"e","password":"p","captchaToken":")" + std::string(4097, 'c') + R"("}})");
  EXPECT_EQ(record().state, AuthState::Authenticating);
  // Only the state has moved on; the token of the earlier session is still in the record.
  EXPECT_EQ(record().access_token, "old");
}

TEST_F(Login, LogsTheStartAndTheStatusWithoutSecrets) {
  api.on("POST", "/auth/login", Reply::json(401, {{"message", "bad"}}));
  // The capture is shared, so only the text logged after this mark is examined.
  auto mark = test::LogCapture::get().size();
  // Even a 401 comes back as a result, which is why ok() is right here.
  ok("auth_login", R"({"args":{"email":"e","password":"hunter2","captchaToken":""}})");
  auto log = test::LogCapture::get().since(mark);
  // An empty captcha token is logged as captcha=false, in line with its being left out of the
  // request.
  EXPECT_NE(log.find("auth_login start captcha=false remember=false"), std::string::npos) << log;
  EXPECT_NE(log.find("auth_login response status=401"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST_F(Login, AnswersOfTheService) {
  // Has a restriction but no sessionId. The sign-in succeeds all the same: the restriction appears
  // unchanged in the answer, and the missing id becomes null.
  const nlohmann::json restricted = {{"accessToken", "a1"},
                                     {"refreshToken", "r1"},
                                     {"accessRestriction", {{"reason", "age"}}},
                                     {"user", {{"id", 5}, {"username", "ayse"}, {"email", "a@b.c"}}}};
  struct Case {
    std::string name;
    Reply reply;
    std::string answer;  // result text, or "!" + error text
    // The state is set to Authenticating before the request goes out. A refusal, an unusable reply
    // or a pending SMS step leaves it there, and only an established session moves it to
    // Authenticated.
    AuthState state;
  };
  // Acceptance ends just below 400: status 399 signs in, 400 is a refusal. A refusal without a
  // message gets "auth failed" and a null code, as the empty 401 shows. The SMS flag has to be the
  // JSON value true, so the text "true" falls through to the token check and fails there. The NUL
  // case gives its length explicitly, because the literal would otherwise end after "a".
  const Case cases[] = {
      {"signed in", Reply::json(200, kSignedIn),
       R"({"accessRestriction":null,"ok":true,"sessionId":9,"user":)" + kUserJson + "}", AuthState::Authenticated},
      {"restriction passed on, no session id", Reply::json(200, restricted),
       R"({"accessRestriction":{"reason":"age"},"ok":true,"sessionId":null,"user":)" + kUserJson + "}",
       AuthState::Authenticated},
      {"399 counts as accepted", Reply::json(399, kSignedIn),
       R"({"accessRestriction":null,"ok":true,"sessionId":9,"user":)" + kUserJson + "}", AuthState::Authenticated},
      {"SMS step",
       Reply::json(200, {{"requiresSmsVerification", true}, {"challengeToken", "ch"}, {"expiresInSec", 300}}),
       R"({"challengeToken":"ch","expiresInSec":300,"maskedPhone":null,"ok":true,"rememberMe":true,)"
       R"("requiresSmsVerification":true})",
       AuthState::Authenticating},
      {"SMS flag as text is no SMS step", Reply::json(200, {{"requiresSmsVerification", "true"}}),
       "!invalid input: missing accessToken", AuthState::Authenticating},
      {"400", Reply::json(400, {{"message", "nope"}, {"code", "BAD"}}),
       R"({"code":"BAD","message":"nope","ok":false,"status":400})", AuthState::Authenticating},
      {"401 without a refresh", Reply::json(401, nlohmann::json::object()),
       R"({"code":null,"message":"auth failed","ok":false,"status":401})", AuthState::Authenticating},
      {"429", Reply::json(429, {{"message", "slow down"}}),
       R"({"code":null,"message":"slow down","ok":false,"status":429})", AuthState::Authenticating},
      {"missing user", Reply::json(200, {{"accessToken", "a"}, {"refreshToken", "r"}}), "!invalid input: missing user",
       AuthState::Authenticating},
      // A token that could never go into a header counts as missing.
      {"token with CR LF",
       Reply::json(200, {{"accessToken", "a\r\nX-Injected: 1"}, {"refreshToken", "r"}, {"user", {{"id", 5}}}}),
       "!invalid input: missing accessToken", AuthState::Authenticating},
      {"token with NUL",
       Reply::json(200, {{"accessToken", std::string("a\0b", 3)}, {"refreshToken", "r"}, {"user", {{"id", 5}}}}),
       "!invalid input: missing accessToken", AuthState::Authenticating},
      {"token with a C1 control",
       Reply::json(200, {{"accessToken", "a\u0085"}, {"refreshToken", "r"}, {"user", {{"id", 5}}}}),
       "!invalid input: missing accessToken", AuthState::Authenticating},
      {"user without id", Reply::json(200, {{"accessToken", "a"}, {"refreshToken", "r"}, {"user", {{"email", "x"}}}}),
       "!invalid input: user.id missing", AuthState::Authenticating},
  };
  for (const auto& c : cases) {
    // All cases share one fixture, so the record is emptied to keep the state of one case from
    // passing for the result of the next.
    state_.sessions->locked([](session::SessionRecord& r) { r = session::SessionRecord{}; });
    api.enqueue("POST", "/auth/login", c.reply);
    auto answer = call("auth_login", R"({"args":{"email":"a@b.c","password":"pw"}})");
    EXPECT_EQ(answer ? *answer : "!" + answer.error(), c.answer) << c.name;
    EXPECT_EQ(record().state, c.state) << c.name;
  }
  // A 401 here means wrong credentials rather than an expired token, so none of the cases may have
  // set off a refresh.
  EXPECT_EQ(api.count("POST", "/auth/refresh"), 0u);
}

TEST_F(Login, ASessionWhoseRefreshTokenCannotBeStoredIsNotTakenOn) {
  auto keyring = std::make_shared<test::FlakyCredentialStore>();
  // Only writing fails. The service accepts both sign-ins below, so the error can come from
  // nowhere but the storing of the refresh token.
  keyring->fail_always(test::FlakyCredentialStore::Op::set, "Couldn't access platform secure storage: no bus");
  // Replaces the manager before the first command, so that the whole test runs on the failing
  // store.
  state_.sessions = std::make_shared<session::SessionManager>(keyring);
  api.on("POST", "/auth/login", Reply::json(200, kSignedIn));
  api.on("POST", "/auth/login/sms/verify", Reply::json(200, kSignedIn));
  const std::pair<std::string, std::string> sign_ins[] = {
      {"auth_login", R"({"args":{"email":"a@b.c","password":"pw"}})"},
      {"auth_verify_login_sms", R"({"challengeToken":"ch","code":"123456","rememberMe":true})"},
  };
  for (const auto& [cmd, args] : sign_ins) {
    EXPECT_EQ(err(cmd, args), "internal: keyring set: Couldn't access platform secure storage: no bus") << cmd;
    // An error alone would not show that the session was dropped; the status must name no user and
    // no refresh token either.
    auto status = nlohmann::json::parse(ok("auth_session_status"));
    EXPECT_EQ(status["authenticated"], false) << cmd;
    EXPECT_EQ(status["user"], nullptr) << cmd;
    EXPECT_EQ(status["hasRefresh"], false) << cmd;
    // Signed-in calls do not go through.
    EXPECT_EQ(err("auth_socket_access_token"), "invalid input: session expired") << cmd;
  }
  // The public file must not be left behind, as it would describe a session that has no refresh
  // token stored.
  EXPECT_FALSE(std::filesystem::exists(dir / "session_public.json"));
}

TEST_F(Login, ArgumentRecordForms) {
  // A 401 is enough, since only the decoding of arguments is tested: it gives a result and
  // establishes no session between cases.
  api.on("POST", "/auth/login", Reply::json(401, nlohmann::json::object()));
  struct Case {
    std::string args;
    std::optional<std::string> error;
  };
  // The record may be an object or an array in the order email, password, rememberMe, deviceId,
  // captchaToken. An array may stop after the two required fields, but a sixth element is refused.
  // Unknown members of an object are ignored, whereas null is not accepted for the boolean.
  const Case cases[] = {
      {R"({})", "invalid args `args` for command `auth_login`: command auth_login missing required key args"},
      {R"({"args":{"email":"e"}})", "invalid args `args` for command `auth_login`: missing field `password`"},
      {R"({"args":{"email":"e","password":"p","rememberMe":null}})",
       "invalid args `args` for command `auth_login`: invalid type: null, expected a boolean"},
      {R"({"args":["e","p"]})", std::nullopt},
      {R"({"args":["e","p",true,"device-1","cap"]})", std::nullopt},
      {R"({"args":["e","p",true,null,null,1]})",
       "invalid args `args` for command `auth_login`: invalid length 6, expected fewer elements in array"},
      {R"({"args":{"email":"e","password":"p","other":1}})", std::nullopt},
  };
  for (const auto& c : cases) {
    api.clear_requests();
    auto answer = call("auth_login", c.args);
    if (c.error) {
      EXPECT_EQ(answer, std::unexpected(*c.error)) << c.args;
      EXPECT_EQ(api.request_count(), 0u);
    } else {
      EXPECT_TRUE(answer) << c.args << ": " << answer.error();
    }
  }
  // Gives every position a distinct value, so the sent body shows which field each one fills; only
  // rememberMe differs, going out as true.
  ok("auth_login", R"({"args":["e","p",false,"device-1","cap"]})");
  EXPECT_EQ(api.requests().back().body,
            R"({"captchaToken":"cap","deviceId":"device-1","email":"e","password":"p","rememberMe":true})");
}

TEST_F(Login, SmsVerificationEstablishesTheSession) {
  api.on("POST", "/auth/login/sms/verify", Reply::json(200, kSignedIn));
  // The newline after the challenge token and the blanks around the code must pass the check and
  // be sent unchanged, although a code made of a control character is refused further down.
  EXPECT_EQ(ok("auth_verify_login_sms", R"({"challengeToken":"ch\n","code":" 123456 ","rememberMe":false})"),
            R"({"ok":true,"user":)" + kUserJson + "}");
  EXPECT_EQ(api.requests().back().body,
            R"({"challengeToken":"ch\n","code":" 123456 ","deviceId":null,"rememberMe":true})");
  EXPECT_EQ(record().state, AuthState::Authenticated);
  EXPECT_EQ(record().refresh_token, "r1");

  api.enqueue("POST", "/auth/login/sms/verify", Reply::json(400, {{"message", "wrong code"}}));
  // The refusal is handed on as a result, with the service's own message and status.
  EXPECT_EQ(ok("auth_verify_login_sms", R"({"challengeToken":"ch","code":"1","rememberMe":true,"deviceId":"d"})"),
            R"({"code":null,"message":"wrong code","ok":false,"status":400})");

  // Here rememberMe is required, unlike in auth_login, even though the false given above was sent
  // as true.
  EXPECT_EQ(err("auth_verify_login_sms", R"({"challengeToken":"ch","code":"1"})"),
            "invalid args `rememberMe` for command `auth_verify_login_sms`: command auth_verify_login_sms missing "
            "required key rememberMe");
  EXPECT_EQ(err("auth_verify_login_sms", R"({"challengeToken":"ch","code":"\u0007","rememberMe":true})"),
            "invalid input: name must not contain control characters");
}

TEST_F(Login, SmsResendPassesTheVerdictOn) {
  struct Case {
    Reply reply;
    std::string answer;
  };
  // The status alone decides ok. The last reply is an array, which has no members to read, so both
  // texts are null and the resend still counts as successful.
  const Case cases[] = {
      {Reply::json(200, {{"maskedPhone", "+90 5** *** 12"}, {"message", "sent"}}),
       R"({"maskedPhone":"+90 5** *** 12","message":"sent","ok":true,"status":200})"},
      {Reply::json(429, {{"message", "too many"}}),
       R"({"maskedPhone":null,"message":"too many","ok":false,"status":429})"},
      {Reply::json(200, nlohmann::json::array({1, 2})),
       R"({"maskedPhone":null,"message":null,"ok":true,"status":200})"},
  };
  for (const auto& c : cases) {
    api.enqueue("POST", "/auth/login/sms/resend", c.reply);
    EXPECT_EQ(ok("auth_resend_login_sms", R"({"challengeToken":"ch"})"), c.answer);
  }
  EXPECT_EQ(api.requests().back().body, R"({"challengeToken":"ch"})");
}

TEST_F(Login, NetworkFailureIsTheClientsErrorAndLogged) {
  const test::ClosedPort closed;
  // Nothing answers at this address, so the failure comes before any HTTP status exists.
  session::http::set_api_base_url(closed.url("https"));
  auto mark = test::LogCapture::get().size();
  auto text = err("auth_login", R"({"args":{"email":"e","password":"p"}})");
  // Only the prefix is fixed; what follows describes the particular connection failure.
  EXPECT_TRUE(text.starts_with("internal: request failed: ")) << text;
  EXPECT_NE(test::LogCapture::get().since(mark).find("auth_login request failed"), std::string::npos);
}

}  // namespace
