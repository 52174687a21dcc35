#pragma once

// Commands called by name through the dispatcher, as the page calls them, with the REST client
// pointed at a local fake service and the browser played by the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/page_emitter.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"
#include "session/session_manager.hpp"
#include "support/browser_stub.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() {
    app::register_all_commands(table_);
    state_.url_opener = browser;
  }
  void SetUp() override { api.use_as_api(); }

  // The page's call: args is the JSON text of the arguments object.
  dispatch::Answer call(std::string cmd, std::string_view args = "{}") {
    auto parsed = json::parse(args);
    if (!parsed) {
      ADD_FAILURE() << "bad test arguments: " << args;
      return std::unexpected(std::string("bad test arguments"));
    }
    std::promise<dispatch::Answer> answered;
    auto done = answered.get_future();
    dispatch::Call c{std::move(cmd), std::move(*parsed), "main",
                [&answered](dispatch::Answer a) { answered.set_value(std::move(a)); }};
    dispatcher_.handle(std::move(c));
    return done.get();
  }
  // The result text of a call that must succeed, or the error text of one that must fail.
  std::string ok(std::string cmd, std::string_view args = "{}") {
    auto a = call(std::move(cmd), args);
    EXPECT_TRUE(a.has_value()) << a.error();
    return a.value_or("");
  }
  std::string err(std::string cmd, std::string_view args = "{}") {
    auto a = call(std::move(cmd), args);
    EXPECT_FALSE(a.has_value()) << *a;
    return a ? std::string() : a.error();
  }

  session::SessionRecord record() {
    return state_.sessions->locked([](const session::SessionRecord& r) { return r; });
  }
  platform::CredentialStore& store() { return state_.sessions->credentials(); }

  // Waits (bounded) until `done` holds.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  FakeService api;
  TempDir dir;
  ScopedEnv env{"VELTROM_KESTO_APP_DATA", dir.path().c_str()};
  std::shared_ptr<BrowserStub> browser = std::make_shared<BrowserStub>();
  rt::Runtime runtime_{{.workers = 2}};
  app::ManagedState state_;
  dispatch::NullEmitter events_;
  dispatch::CommandTable table_;
  dispatch::Dispatcher dispatcher_{table_, state_, runtime_, events_};
};

// A REST family's commands: signed in (user 42, access token "first"), a forced refresh gives
// the token "fresh", and every request without a scripted answer is answered 200 {"ok":true}.
class FamilyTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "fresh"}}));
    api.on_any([](const RecordedRequest&) { return Reply::json(200, {{"ok", true}}); });
  }
  void sign_in(std::string access = "first", std::int64_t user = 42) {
    ASSERT_TRUE(
        session::establish_session(*state_.sessions, std::move(access), "r1", session::PublicUser{.id = user}, 7));
  }

  // The requests to the API other than token refreshes.
  std::vector<RecordedRequest> sent() {
    std::vector<RecordedRequest> out;
    for (auto& r : api.requests()) {
      if (r.path != "/auth/refresh") out.push_back(r);
    }
    return out;
  }

  // "METHOD target body": "-" for no body (which must come without a content type); a
  // multipart body as its parts in order, `name=value` for a text and
  // `name[file name|type]=<size> bytes` for a file.
  static std::string describe(const RecordedRequest& r) {
    std::string line = r.method + " " + r.target + " ";
    if (!r.parts.empty()) {
      EXPECT_TRUE(r.header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
      for (const RecordedPart& p : r.parts) {
        if (&p != &r.parts.front()) line += " ";
        line += p.name;
        if (p.filename.empty() && p.content_type.empty()) {
          line += "=" + p.data;
        } else {
          line += "[" + p.filename + "|" + p.content_type + "]=" + std::to_string(p.data.size()) + " bytes";
        }
      }
      return line;
    }
    if (r.body.empty()) {
      EXPECT_FALSE(r.has_header("content-type")) << r.target;
      return line + "-";
    }
    EXPECT_EQ(r.header("content-type"), "application/json") << r.target;
    return line + r.body;
  }

  // The one request that `cmd` {"op": op} sent, described, or "! <error>" when the call failed
  // (a failed call sends nothing); a success must answer {"body":{"ok":true},"status":200} and
  // carry the token "first".
  std::string request_of(std::string_view cmd, std::string_view op) {
    api.clear_requests();
    auto answer = call(std::string(cmd), R"({"op":)" + std::string(op) + "}");
    auto requests = sent();
    if (!answer) {
      EXPECT_TRUE(requests.empty()) << op;
      return "! " + answer.error();
    }
    EXPECT_EQ(*answer, R"({"body":{"ok":true},"status":200})") << op;
    if (requests.size() != 1) return "sent " + std::to_string(requests.size()) + " requests";
    EXPECT_EQ(requests[0].header("authorization"), "Bearer first") << op;
    return describe(requests[0]);
  }

  struct Case {
    std::string op;
    std::string want;
  };
  // Each operation of `cmd` and what it sends (or its error), signed in.
  void check(std::string_view cmd, const std::vector<Case>& cases) {
    sign_in();
    for (const Case& c : cases) EXPECT_EQ(request_of(cmd, c.op), c.want) << c.op;
  }
};

}  // namespace veltrom::test
