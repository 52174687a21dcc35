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

}  // namespace veltrom::test
