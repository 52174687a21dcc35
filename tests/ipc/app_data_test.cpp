// The app data folder as veltrom-ipc meets it at start: whatever an older run or the user left
// there must not stop the program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include "json/write.hpp"
#include "support/ipc_process.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

// Starts veltrom-ipc on app data folders in a state it would not make itself, and checks that it
// still answers and exits with 0. APPDATA points to a temporary folder, in which the program uses
// a subfolder of its own. The tests prepare that subfolder, ask a few settings commands and then
// look at the answers or the file modes.
std::string text(const json::Value& v) { return json::to_compact(v); }

TEST(AppDataIpc, AFolderNamedLikeTheSettingsFileReadsAsTrue) {
  // Covers both moments: the folder is there before the program starts, or it takes the file's
  // place while the program runs.
  for (bool before_start : {true, false}) {
    TempDir appdata;
    const auto settings = appdata.path() / "tr.veltrom.desktop.kesto" / "app_settings.json";
    if (before_start) std::filesystem::create_directories(settings);
    IpcProcess ipc({.env = {{"APPDATA", appdata.path().string()}}});
    EXPECT_EQ(text(ipc.call(1, "app_get_hardware_acceleration_active")), R"({"id":1,"ok":true})") << before_start;
    if (!before_start) {
      // Stores false first, so that the true expected below cannot be a remembered value: the
      // program has to look at the path again and fall back to its default.
      EXPECT_EQ(text(ipc.call(2, "app_set_hardware_acceleration", R"({"enabled":false})")), R"({"id":2,"ok":null})");
      std::filesystem::remove(settings);
      std::filesystem::create_directories(settings);
    }
    EXPECT_EQ(text(ipc.call(3, "app_get_hardware_acceleration")), R"({"id":3,"ok":true})") << before_start;
    ipc.close_stdin();
    EXPECT_EQ(ipc.wait(), 0) << ipc.stderr_text();
  }
}

TEST(AppDataIpc, AFolderAndLogLeftWideBecomePrivateAtStart) {
  TempDir appdata;
  const auto folder = appdata.path() / "tr.veltrom.desktop.kesto";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(appdata.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const int fd = ::open((folder / "veltrom.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // The umask may remove bits from the mode given to open(), so the wide mode is set explicitly.
  ASSERT_EQ(::fchmod(fd, 0644), 0);
  ::close(fd);

  IpcProcess ipc({.env = {{"APPDATA", appdata.path().string()}}});
  // The answer shows that the program has finished starting, so the modes can be read without a
  // race.
  EXPECT_EQ(text(ipc.call(1, "app_get_hardware_acceleration_active")), R"({"id":1,"ok":true})");
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "veltrom.log"), 0600u);
  EXPECT_EQ(mode_of(appdata.path()), 0755u);  // the folder above is not the program's
  ipc.close_stdin();
  EXPECT_EQ(ipc.wait(), 0);
}

}  // namespace
}  // namespace veltrom::test
