// veltrom-desktop started over an app data folder that an older run or the user left in an odd
// state.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../shell_gtk/private_bus.hpp"
#include "support/deadlines.hpp"
#include "support/desktop_process.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

using namespace std::chrono_literals;

TEST(DesktopAppData, AFolderNamedLikeTheSettingsFileDoesNotStopTheStart) {
  private_session_bus();
  TempDir home;
  std::filesystem::create_directories(home.path() / "appdata" / "tr.veltrom.desktop.kesto" / "app_settings.json");
  DesktopProcess app(home);
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (app.log().find("setup complete") == std::string::npos && !app.exited() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(app.log().find("setup complete \u2014 session manager ready"), std::string::npos) << app.stderr_text();
  EXPECT_FALSE(app.exited().has_value()) << app.stderr_text();
}

}  // namespace
}  // namespace veltrom::test
