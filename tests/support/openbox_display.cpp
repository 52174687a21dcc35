/*
 * Brings up an X server and a window manager for one test and tells when the pair is usable. The
 * constructor starts Xvfb, reads from a pipe the display number it chose, and only then starts
 * openbox with DISPLAY naming that number. A step that fails leaves the name empty or a pid at 0,
 * which ok() reports. windows_when_managed() connects and polls the root window's properties until
 * openbox has set them.
 */
#include "support/openbox_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <vector>

#include "support/deadlines.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace veltrom::test {

namespace {

// `argv` found on PATH, with `variable` added to this process's environment, its output dropped
// and `ready_fd` (unless -1) as its descriptor 3.
pid_t spawn(std::vector<std::string> argv, const std::string& variable, int ready_fd) {
  std::vector<std::string> env;
  const std::string name = variable.substr(0, variable.find('='));
  // The inherited entry is left out so that the variable occurs once; the "=" keeps a longer name
  // that starts the same from matching.
  for (char** e = environ; *e != nullptr; ++e) {
    if (variable.empty() || !std::string_view(*e).starts_with(name + "=")) env.emplace_back(*e);
  }
  if (!variable.empty()) env.push_back(variable);
  std::vector<char*> envp, args;
  // Pointers are taken only once `env` is complete, as a growing vector moves its strings.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (ready_fd >= 0) posix_spawn_file_actions_adddup2(&actions, ready_fd, 3);
  pid_t pid = 0;
  // Pid 0 stands for "not started": ok() and the destructor both test for it.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

OpenboxDisplay::OpenboxDisplay() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, {}, ready[1]);
  ::close(ready[1]);
  std::string number;
  pollfd wait{ready[0], POLLIN, 0};
  char c = 0;
  // Read byte by byte up to the newline: "99\n" gives ":99". The bound applies to each wait, and
  // an Xvfb that exits early ends the loop by end of file, since this process has closed its own
  // write end.
  while (::poll(&wait, 1, static_cast<int>(kHangBound.count())) == 1 && ::read(ready[0], &c, 1) == 1 && c != '\n') {
    number += c;
  }
  ::close(ready[0]);
  if (number.empty()) return;
  name_ = ":" + number;
  openbox_ = spawn({"openbox", "--sm-disable"}, "DISPLAY=" + name_, -1);
}

OpenboxDisplay::~OpenboxDisplay() {
  // The window manager goes before the server it is connected to.
  for (pid_t pid : {openbox_, xvfb_}) {
    if (pid <= 0) continue;
    ::kill(pid, SIGTERM);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::unique_ptr<XWindows> OpenboxDisplay::windows_when_managed() const {
  if (!ok()) return nullptr;
  std::unique_ptr<XWindows> x;
  {
    // DISPLAY is changed only while the connection is made; the closing brace restores it.
    const ScopedEnv display("DISPLAY", name_.c_str());
    x = std::make_unique<XWindows>();
  }
  if (!x->ok()) return nullptr;
  const auto root = x->root();
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (!x->number_property(root, "_NET_SUPPORTING_WM_CHECK").has_value() ||
         x->number_property(root, "_NET_NUMBER_OF_DESKTOPS").value_or(0) < 2) {
    if (std::chrono::steady_clock::now() >= deadline) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return x;
}

}  // namespace veltrom::test
