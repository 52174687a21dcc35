#include "core/exit_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace veltrom::core {
namespace {

constexpr int kSurvivedWithRequest = 10;
constexpr int kSurvivedWithoutRequest = 11;

// The three signals as a process started from a desktop session finds them, whatever the test
// runner left to its children.
void default_exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ::signal(sig, SIG_DFL);
    sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Runs in the forked child: catches the signals as the application does, then raises them one
// after the other on this thread; nothing reads the exit request, as when the main loop is busy.
[[noreturn]] void raise_in_child(const std::vector<int>& signals, bool hup_ignored, bool under_way,
                                 const std::string& file, const std::string& dir) {
  default_exit_signals();
  if (hup_ignored) ::signal(SIGHUP, SIG_IGN);
  if (!catch_exit_signals()) ::_exit(2);
  remove_on_abrupt_end(file, dir);
  if (under_way) exit_under_way();
  for (int sig : signals) ::raise(sig);
  pollfd p{exit_request_fd(), POLLIN, 0};
  ::_exit(::poll(&p, 1, 0) == 1 ? kSurvivedWithRequest : kSurvivedWithoutRequest);
}

TEST(ExitSignals, FirstSignalRequestsTheExitAndAFurtherOneEndsAtOnceRemovingTheFiles) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps the parent's folder
  struct Case {
    const char* name;
    std::vector<int> signals;
    bool hup_ignored = false;
    bool under_way = false;  // the exit was asked for another way first (the tray's quit item)
    int killed_by = 0;       // 0: the process lives on
    int exit_code = 0;
  };
  const Case cases[] = {
      {"one TERM", {SIGTERM}, false, false, 0, kSurvivedWithRequest},
      {"one INT", {SIGINT}, false, false, 0, kSurvivedWithRequest},
      {"one HUP", {SIGHUP}, false, false, 0, kSurvivedWithRequest},
      {"TERM then INT", {SIGTERM, SIGINT}, false, false, SIGINT, 0},
      {"HUP twice", {SIGHUP, SIGHUP}, false, false, SIGHUP, 0},
      {"TERM after the exit was asked for", {SIGTERM}, false, true, SIGTERM, 0},
      {"HUP inherited as ignored", {SIGHUP}, true, false, 0, kSurvivedWithoutRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const auto dir = home.path() / "veltrom-tray-test";
    const auto file = dir / "main-tray.png";
    std::filesystem::create_directory(dir);
    std::ofstream(file) << "png";
    if (c.killed_by != 0) {
      EXPECT_EXIT(raise_in_child(c.signals, c.hup_ignored, c.under_way, file, dir),
                  testing::KilledBySignal(c.killed_by), "");
      EXPECT_FALSE(std::filesystem::exists(dir));
    } else {
      EXPECT_EXIT(raise_in_child(c.signals, c.hup_ignored, c.under_way, file, dir),
                  testing::ExitedWithCode(c.exit_code), "");
      EXPECT_TRUE(std::filesystem::exists(file));
    }
  }
}

TEST(ExitSignals, AFileRemovedTheOrdinaryWayIsLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::TempDir home;
  const auto dir = home.path() / "veltrom-tray-test";
  const auto file = dir / "main-tray.png";
  EXPECT_EXIT(
      {
        default_exit_signals();
        catch_exit_signals();
        forget_on_abrupt_end(remove_on_abrupt_end(file, dir));
        // A folder of the same name made since then is someone else's.
        std::filesystem::create_directory(dir);
        std::ofstream(file) << "png";
        exit_under_way();
        ::raise(SIGTERM);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace veltrom::core
