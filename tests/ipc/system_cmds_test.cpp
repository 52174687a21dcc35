/*
 * Drives one headless veltrom-ipc process through the system commands and compares its answers
 * with exact JSON text. APPDATA points to a fresh temporary directory, so the test can look on
 * disk for the sound file the process writes there. Requests go one at a time, then the input is
 * closed and the exit status read.
 */
#include <gtest/gtest.h>

#include "json/write.hpp"
#include "support/ipc_process.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

std::string text(const json::Value& v) { return json::to_compact(v); }

TEST(SystemCommandsIpc, AnsweredByTheHeadlessHost) {
  TempDir appdata;
  IpcProcess ipc({.env = {{"APPDATA", appdata.path().string()}}});
  EXPECT_EQ(text(ipc.call(1, "get_app_info")),
            R"({"id":1,"ok":{"name":"Veltrom","version":"0.8.96-beta","identifier":"tr.veltrom.desktop.kesto",)"
            R"("phase":"1.3","isDesktop":true,"runtime":"kesto2"}})");
  const auto wav = appdata.path() / "tr.veltrom.desktop.kesto" / "silent.wav";
  EXPECT_EQ(text(ipc.call(2, "notify_silent_sound_path")), R"({"id":2,"ok":")" + wav.string() + "\"}");
  // file_size throws for a missing file, so this also proves that the file was written before the
  // answer came.
  EXPECT_EQ(std::filesystem::file_size(wav), 3244u);

  // The process looks for itself, the one program sure to be running during the call.
  bool self_listed = false;
  const json::Value apps = ipc.call(3, "list_running_apps");
  for (const auto& app : apps.find("ok")->as_array()) {
    self_listed = self_listed ||
                  (app.find("exe")->as_string() == "veltrom-ipc" && app.find("name")->as_string() == "veltrom-ipc");
  }
  EXPECT_TRUE(self_listed);

  EXPECT_EQ(text(ipc.call(4, "ptt_set_binding", R"({"binding":{"vk":256}})")),
            R"({"id":4,"err":"invalid input: invalid key"})");
  EXPECT_EQ(text(ipc.call(5, "ptt_set_binding", R"({"binding":{"vk":165,"alt":true}})")),
            R"({"id":5,"err":"invalid input: modifier key cannot be bound"})");
  EXPECT_EQ(text(ipc.call(6, "ptt_set_binding")), R"({"id":6,"ok":null})");
  ipc.close_stdin();
  EXPECT_EQ(ipc.wait(), 0);
}

}  // namespace
}  // namespace veltrom::test
