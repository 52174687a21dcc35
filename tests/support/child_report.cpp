#include "support/child_report.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace veltrom::test {

namespace {

// Where the last `lines` lines before `end` begin.
std::size_t lines_before(std::string_view text, std::size_t end, std::size_t lines) {
  std::size_t begin = end;
  // A last line without its line feed counts as a line.
  if (begin > 0 && text[begin - 1] == '\n') --begin;
  for (std::size_t n = 0; n < lines && begin > 0; ++n) {
    const std::size_t feed = text.rfind('\n', begin - 1);
    if (feed == std::string_view::npos) return 0;
    begin = feed;
  }
  return begin == 0 ? 0 : begin + 1;
}

void write_out(std::string_view heading, std::string_view body) {
  std::fflush(stdout);
  std::fwrite(heading.data(), 1, heading.size(), stdout);
  std::fwrite(body.data(), 1, body.size(), stdout);
  if (!body.empty() && body.back() != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

int milliseconds_left(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

std::size_t sanitizer_report_start(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kOpenings = {
      "WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:", "ERROR: ThreadSanitizer:",
      ": runtime error: "};  // UndefinedBehaviorSanitizer's
  std::size_t first = std::string_view::npos;
  for (std::string_view opening : kOpenings) first = std::min(first, text.find(opening));
  if (first == std::string_view::npos) return first;
  std::size_t line = text.rfind('\n', first);
  line = line == std::string_view::npos ? 0 : line + 1;
  if (line >= 2) {
    const std::size_t previous = text.rfind('\n', line - 2);
    const std::size_t begin = previous == std::string_view::npos ? 0 : previous + 1;
    const std::string_view above = text.substr(begin, line - 1 - begin);
    if (!above.empty() && above.find_first_not_of('=') == std::string_view::npos) line = begin;
  }
  return line;
}

std::string stderr_tail(std::string_view text) {
  const std::size_t report = sanitizer_report_start(text);
  return std::string(
      text.substr(lines_before(text, report == std::string_view::npos ? text.size() : report, kShownStderrLines)));
}

std::string ending_in_words(int wait_status, bool killed_by_test) {
  if (WIFEXITED(wait_status)) return "exited with status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    return "was ended by signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")" +
           (killed_by_test && signal == SIGKILL ? ", sent by the test" : "");
  }
  return "ended with wait status " + std::to_string(wait_status);
}

bool ended_abnormally(int wait_status, bool killed_by_test, std::string_view stderr_text) {
  if (WIFSIGNALED(wait_status) && !(killed_by_test && WTERMSIG(wait_status) == SIGKILL)) return true;
  return sanitizer_report_start(stderr_text) != std::string_view::npos;
}

void show_child_stderr(std::string_view name, pid_t pid, std::string_view ending, std::string_view stderr_text) {
  const std::string shown = stderr_tail(stderr_text);
  std::string heading =
      "[ stderr   ] " + std::string(name) + " (pid " + std::to_string(pid) + ") " + std::string(ending);
  if (shown.empty()) {
    heading += "; it wrote nothing to standard error\n";
  } else if (sanitizer_report_start(shown) != std::string::npos) {
    heading += "; the end of its standard error, with a sanitizer's report whole:\n";
  } else {
    heading += "; the end of its standard error:\n";
  }
  write_out(heading, shown.empty() ? shown : shown + (shown.back() == '\n' ? "" : "\n") + "[ stderr   ] (end)\n");
}

std::string thread_backtraces(pid_t pid, std::chrono::milliseconds bound) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "no backtraces: pipe failed";
  // gdb asks no debuginfod server for symbols (there may be no network, or a slow one).
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("DEBUGINFOD_URLS=")) continue;
    env.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"gdb", "-nx", "-batch", "-p", std::to_string(pid), "-ex", "thread apply all bt"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // A group of its own, so that gdb is ended with whatever it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t gdb = 0;
  const int spawned = ::posix_spawnp(&gdb, "gdb", &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    return spawned == ENOENT ? "no backtraces: gdb is not installed" : "no backtraces: gdb could not be started";
  }

  std::string text;
  bool ended = true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, milliseconds_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && std::chrono::steady_clock::now() < deadline) continue;
    if (ready <= 0) {
      ended = false;
      break;
    }
    std::array<char, 4096> buf{};
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!ended) ::kill(-gdb, SIGKILL);
  int status = 0;
  while (::waitpid(gdb, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended) text += "(gdb did not finish within " + std::to_string(bound.count()) + " ms and was ended)\n";
  return text;
}

void show_child_backtraces(std::string_view name, pid_t pid, std::string_view backtraces) {
  write_out("[ backtrace] " + std::string(name) + " (pid " + std::to_string(pid) + "), its threads as gdb saw them:\n",
            std::string(backtraces) + "[ backtrace] (end)\n");
}

std::optional<int> wait_child_until(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // Woken by the child's end where the kernel gives a descriptor for it; else looked at every 10 ms.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::optional<int> status;
  for (;;) {
    int st = 0;
    const pid_t reaped = ::waitpid(pid, &st, WNOHANG);
    if (reaped == pid) {
      status = st;
      break;
    }
    if (reaped < 0 && errno != EINTR) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("waitpid failed for " + std::to_string(pid) + ": " + std::strerror(errno));
    }
    const int left = milliseconds_left(deadline);
    if (left == 0) break;
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, left);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
    }
  }
  if (fd >= 0) ::close(fd);
  return status;
}

}  // namespace veltrom::test
