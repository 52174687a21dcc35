// A write that the service reads and then leaves unanswered, its kept-alive connection closed:
// the write is not delivered a second time on a fresh connection, and the page is answered with
// the transport failure. A write made after the service closed the idle kept-alive connection:
// it goes out once, on a fresh connection, and is answered. Each write family, the uploads and
// the token refresh, as the page calls them, against the local fake of the service.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fetch_fixture.hpp"

namespace veltrom::test {
namespace {

class WriteOnce : public FetchTest {
 protected:
  WriteOnce() : FetchTest("") {}
};

TEST_F(WriteOnce, AWriteOnADroppedConnectionIsDeliveredOnceAndFails) {
  struct Case {
    std::string command;
    std::string args;
    std::string failure;  // the start of the answer's error text
  };
  const std::string request_failed = "internal: request failed: ";
  const std::string upload_failed = "internal: upload failed: ";
  const Case cases[] = {
      {"server_fetch", R"({"op":{"createServer":{"name":"Den"}}})", request_failed},
      {"server_fetch", R"({"op":{"purchaseBoosts":{"serverId":4,"count":2}}})", request_failed},
      {"server_fetch", R"({"op":{"billingCheckout":{"kind":"server_package","serverId":5,"sku":"bilto"}}})",
       request_failed},
      {"dm_fetch", R"({"op":{"postChannelMessage":{"channelId":"12","content":"hello"}}})", request_failed},
      {"trust_fetch", R"({"op":{"op":"createReport","body":{"reason":"spam"}}})", request_failed},
      {"notification_fetch", R"({"op":{"op":"deleteAll"}})", request_failed},
      {"media_upload_attachment", R"({"args":{"filename":"a.png","mime":"image/png","dataB64":"aGk="}})",
       upload_failed},
      {"server_upload_asset",
       R"({"args":{"serverId":5,"kind":"icon","filename":"a.png","mime":"image/png","dataB64":"aGk="}})",
       upload_failed},
      {"profile_upload_asset",
       R"({"args":{"userId":5,"kind":"avatar","filename":"me.png","mime":"image/png","dataB64":"aGk="}})",
       upload_failed},
  };
  sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    // The first call opens the connection that the second finds kept alive.
    api.clear_requests();
    ASSERT_TRUE(call(c.command, c.args).has_value());
    ASSERT_EQ(sent().size(), 1u);
    const RecordedRequest first = sent().front();
    api.enqueue(first.method, first.path, Reply::dropped());

    const std::string failure = err(c.command, c.args);
    EXPECT_TRUE(failure.starts_with(c.failure)) << failure;
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].client_port, first.client_port);
    EXPECT_EQ(requests[1].target, first.target);
  }
}

TEST_F(WriteOnce, ARefreshOnADroppedConnectionSendsTheRefreshTokenOnce) {
  sign_in();
  ASSERT_TRUE(call("notification_fetch", R"({"op":{"op":"list"}})").has_value());
  sign_in("a.eyJleHAiOjB9.c");  // expired: the next call refreshes it
  api.clear_requests();
  api.enqueue("POST", "/auth/refresh", Reply::dropped());

  EXPECT_EQ(err("notification_fetch", R"({"op":{"op":"list"}})"), "invalid input: session refresh unavailable");
  EXPECT_EQ(api.count("POST", "/auth/refresh"), 1u);
  EXPECT_TRUE(sent().empty());
  // The session is kept for a later refresh, which succeeds.
  EXPECT_EQ(ok("notification_fetch", R"({"op":{"op":"list"}})"), R"({"body":{"ok":true},"status":200})");
  EXPECT_EQ(api.count("POST", "/auth/refresh"), 2u);
}

TEST_F(WriteOnce, AWriteAfterAnIdleCloseIsDeliveredOnceAndAnswered) {
  struct Case {
    std::string command;
    std::string args;
  };
  const Case writes[] = {
      {"dm_fetch", R"({"op":{"postChannelMessage":{"channelId":"12","content":"hello"}}})"},  // POST
      {"profile_fetch", R"({"op":{"updateUser":{"userId":5,"displayName":"Ayse"}}})"},        // PUT
      {"notification_fetch", R"({"op":{"op":"markAllRead"}})"},                               // PATCH
      {"server_fetch", R"({"op":{"deleteServer":{"serverId":4}}})"},                          // DELETE
      // A multipart POST, on the transfer client.
      {"media_upload_attachment", R"({"args":{"filename":"a.png","mime":"image/png","dataB64":"aGk="}})"},
  };
  const std::pair<IdleClose, std::string> closes[] = {
      {IdleClose::Notify, "close_notify"}, {IdleClose::Fin, "FIN"}, {IdleClose::Reset, "RST"}};
  auto show = [](const dispatch::Answer& a) { return a ? *a : "! " + a.error(); };
  api.hold_idle_connections();
  for (const auto& [how, close_name] : closes) {
    sign_in();
    for (const Case& c : writes) {
      SCOPED_TRACE(close_name + " " + c.command + " " + c.args);
      // The first call leaves a connection kept alive, which the service then closes.
      api.clear_requests();
      const std::string answer = show(call(c.command, c.args));
      ASSERT_FALSE(answer.starts_with("! ")) << answer;
      const RecordedRequest first = api.requests().back();
      ASSERT_TRUE(api.close_idle_connection(first.client_port, how));

      api.clear_requests();
      EXPECT_EQ(show(call(c.command, c.args)), answer);
      const auto requests = api.requests();
      EXPECT_EQ(requests.size(), 1u);
      if (requests.size() != 1) continue;
      EXPECT_EQ(requests[0].target, first.target);
      EXPECT_NE(requests[0].client_port, first.client_port);
      // The fresh connection is kept for the next call.
      EXPECT_EQ(show(call(c.command, c.args)), answer);
      EXPECT_EQ(api.requests().back().client_port, requests[0].client_port);
    }
    // The token is due for refresh when the write is made: the refresh, then the write.
    SCOPED_TRACE(close_name + " refresh");
    const Case& write = writes[0];
    ASSERT_TRUE(call(write.command, write.args).has_value());
    const RecordedRequest first = api.requests().back();
    ASSERT_TRUE(api.close_idle_connection(first.client_port, how));
    sign_in("a.eyJleHAiOjB9.c");
    api.clear_requests();

    EXPECT_EQ(show(call(write.command, write.args)), R"({"body":{"ok":true},"status":200})");
    std::vector<std::string> delivered;
    for (const RecordedRequest& r : api.requests()) delivered.push_back(r.target + " " + r.body);
    EXPECT_EQ(delivered, (std::vector<std::string>{R"(/auth/refresh {"refreshToken":"r1"})",
                                                   R"(/channels/12/messages {"content":"hello"})"}));
  }
}

TEST_F(WriteOnce, AReadOnADroppedConnectionIsAskedAgainOnAFreshOne) {
  sign_in();
  ASSERT_TRUE(call("notification_fetch", R"({"op":{"op":"list"}})").has_value());
  api.enqueue("GET", "/notifications", Reply::dropped());

  EXPECT_EQ(ok("notification_fetch", R"({"op":{"op":"list"}})"), R"({"body":{"ok":true},"status":200})");
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].client_port, requests[0].client_port);
  EXPECT_NE(requests[2].client_port, requests[1].client_port);
}

}  // namespace
}  // namespace veltrom::test
