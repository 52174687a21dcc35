#include "core/exit_signals.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logging.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::core {
namespace {

using namespace std::chrono_literals;

constexpr int kSurvivedWithRequest = 10;
constexpr int kSurvivedWithoutRequest = 11;
constexpr int kUnblockRefused = 12;

// How the program finds the three signals when it starts.
enum class Start {
  kDefault,     // as from a desktop session
  kBlocked,     // blocked in its mask, as some launchers leave them
  kHupIgnored,  // HUP ignored, as under nohup
};

void set_start(Start start) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    ::signal(sig, SIG_DFL);
    sigaddset(&set, sig);
  }
  ::pthread_sigmask(start == Start::kBlocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
  if (start == Start::kHupIgnored) ::signal(SIGHUP, SIG_IGN);
}

// Waits out the time after which a signal is no longer part of the first request.
void after_the_grace() { std::this_thread::sleep_for(kExitSignalGrace + 100ms); }

// A tray icon folder as the page leaves it after setting its icon a few times.
std::filesystem::path icon_folder(const test::TempDir& home) {
  auto dir = home.path() / "veltrom-tray-test";
  std::filesystem::create_directory(dir);
  for (const char* name : {"main-tray.png", "main-tray-1.png", "main-tray-2.png"}) std::ofstream(dir / name) << "png";
  return dir;
}

struct Step {
  int sig;
  bool after_grace = false;  // sent once the first second of the exit is over
};

// Runs in the forked child: catches the signals as the application does, then raises them one
// after the other on this thread (each is handled before raise returns: two raised back to back
// come at once); nothing reads the exit request, as when the main loop is busy.
[[noreturn]] void raise_in_child(Start start, bool under_way, const std::vector<Step>& steps, const std::string& dir) {
  set_start(start);
  if (start == Start::kBlocked) {
    // The kernel refuses a signal set of any size but its own: the call must say whether it took
    // the set. Blocked again after, for catch_exit_signals to unblock.
    if (!unblock_exit_signals()) ::_exit(kUnblockRefused);
    set_start(start);
  }
  if (!catch_exit_signals()) ::_exit(2);
  if (remove_on_abrupt_end(dir) < 0) ::_exit(3);
  if (under_way) exit_under_way();
  for (const auto& step : steps) {
    if (step.after_grace) after_the_grace();
    ::raise(step.sig);
  }
  pollfd p{exit_request_fd(), POLLIN, 0};
  ::_exit(::poll(&p, 1, 0) == 1 ? kSurvivedWithRequest : kSurvivedWithoutRequest);
}

TEST(ExitSignals, SignalsInTheFirstSecondAreOneRequestAndALaterOneEndsAtOnceRemovingTheFiles) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps the parent's folder
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Start start = Start::kDefault;
    bool under_way = false;  // the exit was asked for another way first (the tray's quit item)
    int killed_by = 0;       // 0: the process lives on
    int exit_code = 0;
  };
  const Case cases[] = {
      {"one TERM", {{SIGTERM}}, Start::kDefault, false, 0, kSurvivedWithRequest},
      {"one INT", {{SIGINT}}, Start::kDefault, false, 0, kSurvivedWithRequest},
      {"one HUP", {{SIGHUP}}, Start::kDefault, false, 0, kSurvivedWithRequest},
      // A session's end.
      {"TERM and HUP at once", {{SIGTERM}, {SIGHUP}}, Start::kDefault, false, 0, kSurvivedWithRequest},
      // `timeout`: to the program, then to its process group.
      {"TERM twice at once", {{SIGTERM}, {SIGTERM}}, Start::kDefault, false, 0, kSurvivedWithRequest},
      {"INT and TERM at once", {{SIGINT}, {SIGTERM}}, Start::kDefault, false, 0, kSurvivedWithRequest},
      {"TERM, then INT after the first second", {{SIGTERM}, {SIGINT, true}}, Start::kDefault, false, SIGINT, 0},
      {"TERM just after the exit was asked for", {{SIGTERM}}, Start::kDefault, true, 0, kSurvivedWithoutRequest},
      {"TERM a second after the exit was asked for", {{SIGTERM, true}}, Start::kDefault, true, SIGTERM, 0},
      {"TERM to a program started with the signals blocked",
       {{SIGTERM}},
       Start::kBlocked,
       false,
       0,
       kSurvivedWithRequest},
      {"HUP inherited as ignored", {{SIGHUP}}, Start::kHupIgnored, false, 0, kSurvivedWithoutRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    const auto dir = icon_folder(home);
    if (c.killed_by != 0) {
      EXPECT_EXIT(raise_in_child(c.start, c.under_way, c.steps, dir), testing::KilledBySignal(c.killed_by), "");
      EXPECT_FALSE(std::filesystem::exists(dir));
    } else {
      EXPECT_EXIT(raise_in_child(c.start, c.under_way, c.steps, dir), testing::ExitedWithCode(c.exit_code), "");
      EXPECT_TRUE(std::filesystem::exists(dir / "main-tray-2.png"));
    }
  }
}

TEST(ExitSignals, AFolderRemovedTheOrdinaryWayIsLeftAlone) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::TempDir home;
  const auto dir = home.path() / "veltrom-tray-test";
  EXPECT_EXIT(
      {
        set_start(Start::kDefault);
        catch_exit_signals();
        forget_on_abrupt_end(remove_on_abrupt_end(dir));
        // A folder of the same name made since then is someone else's.
        icon_folder(home);
        exit_under_way();
        after_the_grace();
        ::raise(SIGTERM);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(std::filesystem::exists(dir / "main-tray.png"));
}

// Icons come and go for as long as the program runs: a forgotten place serves again, and only the
// folders registered at the same moment are limited.
TEST(ExitSignals, PlacesOfForgottenFoldersServeAgain) {
  GTEST_FLAG_SET(death_test_style, "fast");
  test::TempDir home;
  const auto dir = icon_folder(home);
  EXPECT_EXIT(
      {
        set_start(Start::kDefault);
        catch_exit_signals();
        for (int i = 0; i < 4 * kAbruptEndFolders; ++i) {
          const int handle = remove_on_abrupt_end((home.path() / ("gone-" + std::to_string(i))).string());
          if (handle < 0) ::_exit(3);
          forget_on_abrupt_end(handle);
        }
        std::vector<int> held;
        for (int i = 0; i < kAbruptEndFolders; ++i)
          held.push_back(remove_on_abrupt_end("/nonexistent/" + std::to_string(i)));
        if (std::ranges::find(held, -1) != held.end()) ::_exit(4);
        if (remove_on_abrupt_end(dir) != -1) ::_exit(5);
        forget_on_abrupt_end(held.back());
        if (remove_on_abrupt_end(dir) < 0) ::_exit(6);
        exit_under_way();
        after_the_grace();
        ::raise(SIGTERM);
      },
      testing::KilledBySignal(SIGTERM), "");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// The kernel's call as it refuses a signal set of a size other than its own.
long refused_mask_change(int /*how*/, const void* /*set*/, void* /*old_set*/, std::size_t /*size*/) {
  errno = EINVAL;
  return -1;
}

constexpr int kMaskNotAsExpected = 20;
constexpr int kNotCaught = 21;
constexpr int kNoLogger = 22;

// Runs in a process of its own: unblocks the signals of a program started with them blocked, as
// the program's pre-initialiser does with `at_load` (none: it makes no call) and as
// catch_exit_signals does with `where_caught`; then installs a logger at the application's default
// filter and has the refusal logged, twice. Exits with the number of warnings logged, or one of
// the statuses above.
[[noreturn]] void unblock_in_child(std::optional<SignalMaskCall> at_load, SignalMaskCall where_caught,
                                   bool stays_blocked) {
  set_start(Start::kBlocked);
  if (at_load) (void)unblock_exit_signals(*at_load);
  if (!catch_exit_signals(where_caught)) ::_exit(kNotCaught);
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if ((sigismember(&mask, sig) == 1) != stays_blocked) ::_exit(kMaskNotAsExpected);
  }
  const int log_fd = ::memfd_create("log", MFD_CLOEXEC);
  LogSetup setup;
  setup.stdout_fd = log_fd;
  if (log_fd < 0 || !install_logger(std::make_shared<Logger>(std::move(setup)))) ::_exit(kNoLogger);
  log_exit_signals_refusal();
  log_exit_signals_refusal();
  std::string log(4096, '\0');
  const ssize_t n = ::pread(log_fd, log.data(), log.size(), 0);
  log.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  (void)!::write(2, log.data(), log.size());  // shown when the test fails
  constexpr std::string_view kWarning =
      " WARN veltrom_desktop_kesto_lib::core::exit_signals: the exit signals stay blocked: the program may not "
      "take TERM, INT or HUP as a request to exit error=Invalid argument (os error 22)\n";
  int warnings = 0;
  for (std::size_t at = log.find(kWarning); at != std::string::npos; at = log.find(kWarning, at + 1)) ++warnings;
  ::_exit(warnings);
}

// A refused unblock leaves the signals blocked: it is logged once logging is up, once however
// many calls were refused, with what it means for the user; not when a later call unblocked them.
TEST(ExitSignals, ARefusalToUnblockThemIsLoggedOnce) {
  // A process of its own, started afresh: no logger is installed in it yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::optional<SignalMaskCall> at_load;  // nullptr: the kernel's own
    SignalMaskCall where_caught;
    bool stays_blocked;
    int warnings;
  };
  const Case cases[] = {
      {"refused before main and again", refused_mask_change, refused_mask_change, true, 1},
      {"refused once", std::nullopt, refused_mask_change, true, 1},
      {"taken", nullptr, nullptr, false, 0},
      {"refused before main, then taken", refused_mask_change, nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(unblock_in_child(c.at_load, c.where_caught, c.stays_blocked), testing::ExitedWithCode(c.warnings), "");
  }
}

}  // namespace
}  // namespace veltrom::core
