/*
 * Starts this program again as a child and gathers what it prints, or explains why it failed.
 * run_self() reads the child's output to its end before asking for its status, with one deadline
 * over both steps; missing it leads to backtraces, a kill and an error. status_mib() is the part a
 * child can use to measure itself.
 */
#include "support/self_child.hpp"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>

#include "support/child_report.hpp"
#include "support/deadlines.hpp"

extern char** environ;

namespace veltrom::test {

std::expected<std::string, std::string> run_self(const std::vector<std::string>& args) {
  int out[2];
  if (pipe(out) != 0) return std::unexpected(std::string("pipe failed"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string self = "/proc/self/exe";
  // posix_spawn takes pointers to mutable characters, so the arguments are copied and `args` stays
  // untouched.
  std::vector<std::string> copies = args;
  std::vector<char*> argv{self.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While this process held a write end, read would never report end of file.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return std::unexpected(std::string("spawn failed"));
  }
  // A child that does not end (or keeps its output open) within the hang bound is taken as hung:
  // the backtraces of its threads are handed back, and it is ended.
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  std::string text;
  bool hung = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    // Waits in slices of at most a minute: with 90000 ms left, poll gets 60000 and the next round
    // about 30000. With no time left, 0 is taken as a hang without polling.
    const int ready = left.count() > 0 ? poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000))) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && left.count() > 0) continue;
    if (ready <= 0) {
      hung = true;
      break;
    }
    char buf[256];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  // Closed output does not mean the child has ended, so the wait for it uses up what remains of
  // the same deadline.
  std::optional<int> status = hung ? std::nullopt : wait_child_until(pid, deadline);
  if (!status) {
    // Taken before SIGKILL, while there are threads to show; the waitpid after it reaps the child
    // so that no zombie stays.
    const std::string backtraces = thread_backtraces(pid, kBacktraceBound);
    kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected("child (pid " + std::to_string(pid) + ") did not end within " +
                           std::to_string(kHangBound.count()) +
                           " ms and was ended (SIGKILL); the backtraces of its threads:\n" + backtraces);
  }
  // An ending by signal or a nonzero status drops the collected text and gives the reason.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected("child " + ending_in_words(*status, false));
  }
  return text;
}

double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // stod skips the blanks after the key and stops at the unit: "VmRSS:  204800 kB" gives 200. A
    // key that is not found gives 0.
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

}  // namespace veltrom::test
