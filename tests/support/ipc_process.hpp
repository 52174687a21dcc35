#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "support/child_report.hpp"
#include "support/deadlines.hpp"

namespace veltrom::test {

// A running veltrom-ipc process (or another program that speaks in lines) driven through its
// standard input and output. Standard error is collected in the background. It is shown on the
// test's output (stderr_shown) when the process ends by a signal the test did not send or with a
// sanitizer's report, when the test has failed by the time the process goes, and when a process
// that the test did not wait for ends other than with 0; an ending of the first kind that the test
// never waited for fails the test. A wait for its end is bounded (wait): a process that hangs is
// named, shown with the backtraces of its threads, ended, and fails the test.
//
//   IpcProcess ipc({.env = {{"APPDATA", dir.path().string()}}});
//   json::Value answer = ipc.call(1, "app_get_hardware_acceleration");   // {"id":1,"ok":true}
//   ipc.close_stdin();
//   EXPECT_EQ(ipc.wait(), 0);
class IpcProcess {
 public:
  struct Options {
    std::string program;  // empty: veltrom-ipc
    std::vector<std::string> args;
    // Set (value) or removed (nullopt) in the child's environment.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // How the process is named where its standard error is shown ("seat 3"); empty: the program.
    std::string name;
  };

  // How many of the last lines of standard error are shown.
  static constexpr std::size_t kShownLines = kShownStderrLines;

  // The id under which `answer` finds the answer to a line that was no valid request.
  static constexpr std::int64_t kNoId = INT64_MIN;

  IpcProcess();
  explicit IpcProcess(Options options);
  ~IpcProcess();
  IpcProcess(const IpcProcess&) = delete;
  IpcProcess& operator=(const IpcProcess&) = delete;

  static std::string binary_path();

  // Writes one line (a line feed is added).
  void send(std::string_view line);
  // Every wait below is bounded by kHangBound unless the test gives a bound of its own: it guards
  // against a hang and measures nothing (a line of 64 MiB that a quiet machine reads in a second
  // can take a minute beside a sanitized build's tests).

  // The next line of standard output, or none on time-out or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = kHangBound);

  // Sends {"id":id,"cmd":cmd,"args":<args_json>} and waits for the answer line with that id.
  // Lines read meanwhile are kept: answers for `answer`, events for `events`.
  json::Value call(std::int64_t id, std::string_view cmd, std::string_view args_json = "{}",
                   std::chrono::milliseconds timeout = kHangBound);
  // Waits for the answer line with this id (read now or earlier) and hands it over. A second
  // answer for an id already seen is an error.
  json::Value answer(std::int64_t id, std::chrono::milliseconds timeout = kHangBound);
  // Event lines read so far, in order.
  const std::vector<json::Value>& events() const { return events_; }

  void close_stdin();
  // Waits for the process to end; its exit code, or 128 + signal. Everything the process wrote to
  // standard error has been collected when this returns. A process still running after `bound`
  // (or at `deadline`) is taken as hung: the backtraces of its threads (where gdb is installed)
  // and its standard error are shown, it is ended with SIGKILL (and whatever it started with it)
  // and the test fails.
  int wait(std::chrono::milliseconds bound = kHangBound);
  int wait_until(std::chrono::steady_clock::time_point deadline);
  // Ends the process at once, as a crash would (SIGKILL), and waits for it.
  void kill();
  int pid() const { return pid_; }
  std::string stderr_text();
  // What is shown of standard error: its last kShownLines lines; from the first sanitizer report
  // in it, everything to its end, with the kShownLines lines before the report.
  std::string stderr_shown();
  // Shows stderr_shown() on the test's output, headed by the process's name and how it ended; once.
  void show_stderr();

 private:
  // Reads one line and files it; false on time-out or end of output.
  bool pump(std::chrono::milliseconds timeout);
  // Collects the status of the ended process and waits (bounded) for the end of its standard error.
  void reap(int status);
  // Shows and ends a process that did not end in time (see wait), which the test waited for
  // from `since`, and fails the test.
  void end_hung(std::chrono::steady_clock::time_point since);
  // How the process ended, in words ("exited with status 2", "was ended by signal 5 (...)").
  std::string ending() const;
  // Whether the process ended as no test asks it to: by a signal other than the SIGKILL of kill(),
  // or with a sanitizer's report on standard error.
  bool ended_abnormally();

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_buf_;
  std::map<std::int64_t, json::Value> answers_;
  std::set<std::int64_t> seen_;
  std::vector<json::Value> events_;
  std::mutex err_mu_;
  std::string err_text_;
  // Set by the reader once standard error reached its end.
  bool err_done_ = false;
  std::condition_variable err_cv_;
  std::thread err_reader_;
  std::optional<int> status_;
  std::string name_;
  std::optional<std::chrono::steady_clock::time_point> input_closed_at_;
  bool killed_ = false;  // by kill(), by the destructor, or as hung
  bool hung_ = false;    // still running when a wait's bound was over
  bool shown_ = false;   // standard error has been shown
};

}  // namespace veltrom::test
