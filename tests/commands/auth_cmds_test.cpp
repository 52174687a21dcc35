/*
 * Checks auth_socket_access_token, the command that hands the page an access token, at two levels.
 * The fixture runs the dispatcher inside the test process, with a fake service behind it, and
 * prepares sessions directly in the managed state. The last test sends the same command to a
 * separate veltrom-ipc process to see how the error looks on the wire.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/page_emitter.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "session/refresh.hpp"
#include "session/session_manager.hpp"
#include "support/fake_service.hpp"
#include "support/ipc_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace veltrom;
using test::FakeService;
using test::Reply;

class SocketToken : public ::testing::Test {
 protected:
  SocketToken() { app::register_all_commands(table_); }
  void SetUp() override { api.use_as_api(); }

  // Turns the reply callback into a blocking call. The callback refers to the local promise, which
  // works because get() waits for the reply; a command that never answered would hang the test
  // here.
  dispatch::Answer call(std::string cmd) {
    std::promise<dispatch::Answer> answered;
    auto done = answered.get_future();
    dispatch::Call c{std::move(cmd), json::Value::object(), "main",
                     [&answered](dispatch::Answer a) { answered.set_value(std::move(a)); }};
    dispatcher_.handle(std::move(c));
    return done.get();
  }

  FakeService api;
  test::TempDir dir;
  // Declared ahead of state_, so the variable already points into dir when the state is built.
  test::ScopedEnv env{"VELTROM_KESTO_APP_DATA", dir.path().c_str()};
  rt::Runtime runtime_{{.workers = 2}};
  app::ManagedState state_;
  dispatch::NullEmitter events_;
  dispatch::CommandTable table_;
  // Comes last because it is built from the four members above it and has to be destroyed before
  // them.
  dispatch::Dispatcher dispatcher_{table_, state_, runtime_, events_};
};

TEST_F(SocketToken, AnswersTheTokenACommandWouldUse) {
  ASSERT_TRUE(session::establish_session(*state_.sessions, "opaque-access", "r1", session::PublicUser{.id = 1}, 2));
  EXPECT_EQ(call("auth_socket_access_token"), R"({"accessToken":"opaque-access"})");
  // Asks the session layer directly for comparison: the page must get the very token that commands
  // use, and neither way may contact the service.
  auto same = rt::block_on(runtime_, session::ensure_access_token(*state_.sessions, false));
  EXPECT_EQ(same, "opaque-access");
  EXPECT_EQ(api.request_count(), 0u);
}

TEST_F(SocketToken, RefreshesAnExpiredTokenOrFailsWithTheRefreshText) {
  ASSERT_TRUE(session::establish_session(*state_.sessions, "a.eyJleHAiOjB9.c", "r1", session::PublicUser{.id = 1}, 2));
  api.enqueue("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "renewed"}}));
  EXPECT_EQ(call("auth_socket_access_token"), R"({"accessToken":"renewed"})");

  // Without a session there is no refresh token either, so the command fails with text instead of
  // sending a request.
  session::clear_session(*state_.sessions);
  EXPECT_EQ(call("auth_socket_access_token"), std::unexpected(std::string("invalid input: session expired")));
}

TEST(SocketTokenIpc, WithoutASessionThePageGetsTheErrorText) {
  FakeService api;
  test::TempDir dir;
  test::IpcProcess ipc({.args = {"--api-base", api.base_url(), "--ca-file", FakeService::ca_file().string(),
                                 "--credential-store", "memory"},
                        .env = {{"VELTROM_KESTO_APP_DATA", dir.path().string()}}});
  auto answer = ipc.call(1, "auth_socket_access_token");
  EXPECT_EQ(json::to_compact(answer), R"({"id":1,"err":"invalid input: session expired"})");
  // The process ends when its input does, so stdin has to be closed before waiting for the exit
  // code.
  ipc.close_stdin();
  EXPECT_EQ(ipc.wait(), 0);
  EXPECT_EQ(api.request_count(), 0u);
}

}  // namespace
