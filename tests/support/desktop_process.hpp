#pragma once

// veltrom-desktop as a child process with its own app data and configuration folders, and the
// X server's view of its windows. For tests and benchmarks that run under Xvfb.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace veltrom::test {

std::string desktop_executable();
// veltrom-desktop with what the desktop tests add to a run (tests/desktop/desktop_probe.cpp).
std::string desktop_probe_executable();

// How the process finds SIGTERM, SIGINT and SIGHUP when it starts.
enum class ExitSignalsAtStart {
  kDefault,     // as from a desktop session, whatever the test runner left to its children
  kBlocked,     // all three blocked in its mask
  kHupIgnored,  // HUP ignored, as under nohup
};

// Its standard error is shown on the test's output (support/child_report.hpp) when it ends by a
// signal the test did not send (the SIGKILL of kill()) or with a sanitizer's report, and when the
// test has failed by the time it goes; an ending of that kind the test never saw (exited())
// fails the test.
class DesktopProcess {
 public:
  // APPDATA and XDG_CONFIG_HOME point into `home` unless `set` gives them; stdout and stderr go
  // to files there. The variables named in `unset` are removed from the child's environment, those
  // of `set` ("NAME=value") added to it. `exe` is the program started, veltrom-desktop by default.
  explicit DesktopProcess(const TempDir& home, std::vector<std::string> args = {},
                          const std::vector<std::string>& unset = {}, const std::vector<std::string>& set = {},
                          ExitSignalsAtStart signals = ExitSignalsAtStart::kDefault, std::string exe = {});
  ~DesktopProcess();  // kills the process unless it has ended
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status once the process has ended.
  std::optional<int> exited();
  // Ends the process at once (SIGKILL), unless it has ended, and waits for it.
  void kill();

  std::string log() const;
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  // Collects the status once the process has ended; shows its ending when it is not one a test
  // asks for.
  void poll_status();
  bool ended_abnormally() const;
  void show_stderr();

  const TempDir& home_;
  pid_t pid_ = 0;
  std::optional<int> status_;
  bool killed_ = false;  // by kill()
  bool seen_ = false;    // its ending was given to the test (exited())
  bool shown_ = false;   // its standard error was shown
};

// Top-level windows on the X display named by DISPLAY.
class XWindows {
 public:
  using Id = unsigned long;

  XWindows();  // waits, up to the hang bound, for the server when it is resetting
  ~XWindows();
  XWindows(const XWindows&) = delete;
  XWindows& operator=(const XWindows&) = delete;

  bool ok() const { return display_ != nullptr; }
  // The top-level window of process `pid` with this title; the window of an icon for the X system
  // tray (which a tray takes in, as an embedded window) is not one. Under a window manager that
  // frames its clients, among those it lists (_NET_CLIENT_LIST).
  std::optional<Id> find(const std::string& title, pid_t pid);
  bool viewable(Id w);
  std::pair<int, int> size(Id w);
  // WM_CLASS: the instance name and the class name.
  std::pair<std::string, std::string> wm_class(Id w);
  // A text property of the window (UTF8_STRING or STRING), e.g. _NET_STARTUP_ID; empty when unset.
  std::string text_property(Id w, const std::string& name);
  // What a window manager sends when the user clicks the close button.
  void request_close(Id w);
  // The root window, where a window manager keeps what it tells of all windows.
  Id root();
  // The first value of a 32-bit property (CARDINAL, WINDOW, ...), e.g. _NET_WM_DESKTOP; none when
  // unset.
  std::optional<long> number_property(Id w, const std::string& name);
  // A request to the window manager about `w` (a client message of type `type` to the root
  // window), as a pager or a task bar sends it: _NET_WM_DESKTOP, _NET_CURRENT_DESKTOP, ...
  void ask_window_manager(Id w, const std::string& type, std::vector<long> data);

 private:
  long pid_of(Id w);
  bool embeddable(Id w);
  void* display_ = nullptr;
};

// Resident memory of a process in KiB (VmRSS), or -1.
long resident_kib(pid_t pid);
// The processes whose parent is `pid`.
std::vector<pid_t> child_processes(pid_t pid);

}  // namespace veltrom::test
