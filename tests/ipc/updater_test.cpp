/*
 * Runs veltrom-ipc with its updater pointed at a local fake feed. A check yields an offer with a
 * `rid`, and the download and install calls name the offer by it. The first test changes the
 * signing key behind the feed between two checks; the second blocks the feed's handler on a
 * condition variable to see what the process still answers meanwhile.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

#include "json/write.hpp"
#include "support/deadlines.hpp"
#include "support/fake_service.hpp"
#include "support/ipc_process.hpp"
#include "support/minisign_tool.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace veltrom::test {
namespace {

std::string text(const json::Value& v) { return json::to_compact(v); }

// The updater plugin of veltrom-ipc against a local feed: windows are tested against the command
// access table, packages against the configured key.
TEST(UpdaterIpc, OnlyMainUpdatesAndOnlyWithTheReleaseKey) {
  TempDir dir;
  std::ofstream(dir / "veltrom-desktop") << "old build";
  std::ofstream(dir / "package") << "new build";
  MinisignKey release_key, other_key;
  FakeService feed;
  // Signs the package file and publishes the signature in the feed. Calling it again with another
  // key changes what the next check is offered, while the package stays the same.
  auto serve = [&](const MinisignKey& signer) {
    feed.on("GET", "/latest.json",
            Reply::json(200, {{"version", "0.9.0"},
                              {"platforms",
                               {{"linux-x86_64",
                                 {{"url", feed.base_url() + "/pkg"},
                                  {"signature", text::base64_encode(signer.sign(dir / "package", "0.9.0"))}}}}}}));
  };
  // The body must be the same bytes as the `package` file, since that file is what `serve` signs.
  feed.on("GET", "/pkg", Reply::text(200, "new build", "application/octet-stream"));

  IpcProcess ipc({.args = {"--ca-file", FakeService::ca_file().string(), "--update-feed",
                           feed.base_url() + "/latest.json", "--update-pubkey", release_key.public_key_base64(),
                           "--update-executable", (dir / "veltrom-desktop").string()},
                  .env = {{"APPDATA", (dir / "appdata").string()}, {"TMPDIR", dir.path().string()}}});
  // Builds the request line by hand to set its `window`. Nothing is escaped, so `args` must be
  // JSON text and the names free of quotes and backslashes.
  auto call = [&](std::int64_t id, std::string_view cmd, std::string_view window, const std::string& args = "{}") {
    ipc.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + std::string(cmd) + R"(","window":")" +
             std::string(window) + R"(","args":)" + args + "}");
    return ipc.answer(id);
  };

  std::int64_t id = 100;
  for (const char* window : {"okey-game", "notify-popup", "voice-overlay", "Main"}) {
    ++id;
    EXPECT_EQ(text(call(id, "plugin:updater|check", window)),
              R"({"id":)" + std::to_string(id) + R"(,"err":"Command plugin:updater|check not allowed by ACL"})")
        << window;
  }
  // No offer has been made yet, so the ACL text shows that the window is judged before the `rid`.
  EXPECT_EQ(text(call(2, "plugin:updater|download_and_install", "okey-game", R"({"rid":1})")),
            R"({"id":2,"err":"Command plugin:updater|download_and_install not allowed by ACL"})");
  EXPECT_EQ(feed.request_count(), 0u);

  // The check hands out the offer in spite of the wrong key. The signature is judged at the
  // install, which must leave the old executable in place.
  serve(other_key);
  json::Value offer = call(3, "plugin:updater|check", "main");
  ASSERT_NE(offer.find("ok"), nullptr) << text(offer);
  EXPECT_EQ(offer.find("ok")->find("version")->as_string(), "0.9.0");
  const std::string rid = text(*offer.find("ok")->find("rid"));
  json::Value refused = call(4, "plugin:updater|download_and_install", "main", R"({"rid":)" + rid + "}");
  ASSERT_NE(refused.find("err"), nullptr) << text(refused);
  EXPECT_TRUE(refused.find("err")->as_string().starts_with("signature verification failed: signed with another key"));
  EXPECT_EQ(read_file(dir / "veltrom-desktop"), "old build");

  // A second check is needed to get an offer with the new signature. Here download and install are
  // separate calls that share one `rid`.
  serve(release_key);
  offer = call(5, "plugin:updater|check", "main");
  ASSERT_NE(offer.find("ok"), nullptr) << text(offer);
  const std::string rid2 = text(*offer.find("ok")->find("rid"));
  EXPECT_EQ(text(call(6, "plugin:updater|download", "main", R"({"rid":)" + rid2 + "}")), R"({"id":6,"ok":null})");
  EXPECT_EQ(text(call(7, "plugin:updater|install", "main", R"({"rid":)" + rid2 + "}")), R"({"id":7,"ok":null})");
  EXPECT_EQ(read_file(dir / "veltrom-desktop"), "new build");

  ipc.close_stdin();
  EXPECT_EQ(ipc.wait(), 0);
}

// The updater reads its feed on the blocking pool: while the feed keeps a check waiting, other
// calls, plugin commands included, are answered.
TEST(UpdaterIpc, AStalledFeedHoldsUpOnlyTheCallThatReadsIt) {
  TempDir dir;
  // Declared before the feed, so they outlive it: its handler uses them by reference.
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, released = false;
  FakeService feed;
  feed.on("GET", "/latest.json", [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    cv.wait_for(lock, kHangBound, [&] { return released; });
    return Reply::status_only(204);
  });
  auto release = [&] {
    {
      // The flag changes under the mutex; otherwise the handler could test it, miss the
      // notification and sleep on.
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  };
  // Destroyed before the feed, so a handler still waiting is let go first. Running after the
  // explicit release below changes nothing.
  struct OnExit {
    std::function<void()> run;
    ~OnExit() { run(); }
  } release_on_exit{release};  // also when an assertion ends the test early
  IpcProcess ipc(
      {.args = {"--ca-file", FakeService::ca_file().string(), "--update-feed", feed.base_url() + "/latest.json"},
       .env = {{"APPDATA", (dir / "appdata").string()}}});

  ipc.send(R"({"id":1,"cmd":"plugin:updater|check","window":"main"})");
  {
    // Without this wait the next two calls could be answered before the check had reached the
    // feed, which would prove nothing.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kHangBound, [&] { return reached; }));
  }
  const json::Value version = ipc.call(2, "plugin:app|version");
  const json::Value accel = ipc.call(3, "app_get_hardware_acceleration_active");
  release();
  EXPECT_NE(version.find("ok"), nullptr) << text(version);
  EXPECT_EQ(text(accel), R"({"id":3,"ok":true})");
  // The check itself is answered once the feed answers.
  EXPECT_NE(ipc.answer(1).find("id"), nullptr);
  ipc.close_stdin();
  EXPECT_EQ(ipc.wait(), 0);
}

}  // namespace
}  // namespace veltrom::test
