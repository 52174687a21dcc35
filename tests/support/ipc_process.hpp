#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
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

namespace veltrom::test {

// A running veltrom-ipc process (or another program that speaks in lines) driven through its
// standard input and output. Standard error is collected in the background.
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
  };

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
  // The next line of standard output, or none on time-out or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends {"id":id,"cmd":cmd,"args":<args_json>} and waits for the answer line with that id.
  // Lines read meanwhile are kept: answers for `answer`, events for `events`.
  json::Value call(std::int64_t id, std::string_view cmd, std::string_view args_json = "{}",
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the answer line with this id (read now or earlier) and hands it over. A second
  // answer for an id already seen is an error.
  json::Value answer(std::int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Event lines read so far, in order.
  const std::vector<json::Value>& events() const { return events_; }

  void close_stdin();
  // Waits for the process to end; its exit code, or 128 + signal. Everything the process wrote to
  // standard error has been collected when this returns.
  int wait();
  // Ends the process at once, as a crash would (SIGKILL), and waits for it.
  void kill();
  int pid() const { return pid_; }
  std::string stderr_text();

 private:
  // Reads one line and files it; false on time-out or end of output.
  bool pump(std::chrono::milliseconds timeout);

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
};

}  // namespace veltrom::test
