/*
 * Drives a single veltrom-ipc process through a complete session and compares its answers as exact
 * text. The steps build on each other: the code goes back with the challenge token from the first
 * answer, the status call reads the session that the code established, and the sign-out uses up
 * its tokens. The fake service supplies the replies and records what was sent.
 */
#include <gtest/gtest.h>

#include "json/write.hpp"
#include "support/fake_service.hpp"
#include "support/ipc_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace veltrom;
using test::Reply;

// The sign-in road as the page walks it, through veltrom-ipc: the password step answered with
// an SMS challenge, the code, the session seen by status, and the sign-out.
TEST(AuthIpc, SignInWithTheSmsStepThenSignOut) {
  test::FakeService api;
  api.on("POST", "/auth/login",
         Reply::json(200, {{"requiresSmsVerification", true},
                           {"challengeToken", "ch-1"},
                           {"maskedPhone", "5** 12"},
                           {"expiresInSec", 300}}));
  api.on("POST", "/auth/login/sms/verify",
         Reply::json(200, {{"accessToken", "acc"},
                           {"refreshToken", "ref"},
                           {"sessionId", 3},
                           {"user", {{"id", 8}, {"username", "deniz"}}}}));
  api.on("POST", "/auth/logout", Reply::status_only(204));
  test::TempDir dir;
  test::IpcProcess ipc({.args = {"--api-base", api.base_url(), "--ca-file", test::FakeService::ca_file().string(),
                                 "--credential-store", "memory"},
                        .env = {{"VELTROM_KESTO_APP_DATA", dir.path().string()}}});

  // The request leaves rememberMe out, yet the answer reports it as true, and the page passes that
  // value on in the next step.
  EXPECT_EQ(json::to_compact(ipc.call(1, "auth_login", R"({"args":{"email":"d@v.com","password":"pw"}})")),
            R"({"id":1,"ok":{"challengeToken":"ch-1","expiresInSec":300,"maskedPhone":"5** 12","ok":true,)"
            R"("rememberMe":true,"requiresSmsVerification":true}})");
  EXPECT_EQ(json::to_compact(ipc.call(2, "auth_verify_login_sms",
                                      R"({"challengeToken":"ch-1","code":"123456",)"
                                      R"("rememberMe":true})")),
            R"({"id":2,"ok":{"ok":true,"user":{"avatar":null,"avatarPoster":null,"displayName":null,)"
            R"("email":null,"id":8,"username":"deniz"}}})");
  // Member order counts in a text comparison: here the user runs id, email, username, while the
  // answers above list their members alphabetically.
  EXPECT_EQ(json::to_compact(ipc.call(3, "auth_session_status")),
            R"({"id":3,"ok":{"state":"authenticated","authenticated":true,"user":{"id":8,"email":null,)"
            R"("username":"deniz","displayName":null,"avatar":null,"avatarPoster":null},"rememberMe":true,)"
            R"("sessionId":3,"generation":1,"hasRefresh":true}})");
  // Only the credentials are kept in memory; the public part of the session still goes to disk,
  // and the sign-out has to remove it again.
  EXPECT_TRUE(std::filesystem::exists(dir / "session_public.json"));
  EXPECT_EQ(json::to_compact(ipc.call(4, "auth_logout")), R"({"id":4,"ok":{"ok":true,"serverRevoked":true}})");
  // Both tokens from the SMS step go out with the sign-out, and the bodiless 204 is enough for
  // serverRevoked to be true.
  EXPECT_EQ(api.requests().back().body, R"({"accessToken":"acc","refreshToken":"ref"})");
  EXPECT_FALSE(std::filesystem::exists(dir / "session_public.json"));
  ipc.close_stdin();
  EXPECT_EQ(ipc.wait(), 0);
}

}  // namespace
