#include "support/desktop_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_report.hpp"
#include "support/deadlines.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace veltrom::test {

namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

}  // namespace

std::string desktop_executable() { return std::string(VELTROM_BINARY_DIR) + "/src/veltrom-desktop"; }

std::string desktop_probe_executable() { return std::string(VELTROM_BINARY_DIR) + "/tests/veltrom-desktop-probe"; }

DesktopProcess::DesktopProcess(const TempDir& home, std::vector<std::string> args,
                               const std::vector<std::string>& unset, const std::vector<std::string>& set,
                               ExitSignalsAtStart signals, std::string exe)
    : home_(home) {
  std::vector<std::string> removed = {"APPDATA", "XDG_CONFIG_HOME", "VELTROM_LOG"};
  removed.insert(removed.end(), unset.begin(), unset.end());
  for (const auto& s : set) removed.push_back(s.substr(0, s.find('=')));
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    std::string_view name = v.substr(0, v.find('='));
    if (std::ranges::find(removed, name) != removed.end()) continue;
    env.emplace_back(v);
  }
  auto given = [&](std::string_view name) {
    return std::ranges::any_of(set, [&](const std::string& s) { return s.starts_with(std::string(name) + "="); });
  };
  if (!given("APPDATA")) env.push_back("APPDATA=" + (home.path() / "appdata").string());
  if (!given("XDG_CONFIG_HOME")) env.push_back("XDG_CONFIG_HOME=" + (home.path() / "config").string());
  env.push_back("NO_AT_BRIDGE=1");
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (exe.empty()) exe = desktop_executable();
  args.insert(args.begin(), exe);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = (home.path() / "stdout.txt").string();
  std::string err = (home.path() / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The signals that ask a program to exit reach it as they would from a desktop session, even
  // when the test runner ignores or blocks them (a background job of a script ignores INT).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t exit_signals;
  sigemptyset(&exit_signals);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&exit_signals, sig);
  sigset_t mask;
  sigemptyset(&mask);
  if (signals == ExitSignalsAtStart::kBlocked) mask = exit_signals;
  posix_spawnattr_setsigdefault(&attr, &exit_signals);
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // The child takes SIGHUP's disposition from here: ignored across the spawn, as nohup leaves it.
  struct sigaction hup_before {};
  if (signals == ExitSignalsAtStart::kHupIgnored) {
    sigdelset(&exit_signals, SIGHUP);
    posix_spawnattr_setsigdefault(&attr, &exit_signals);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGHUP, &ignore, &hup_before);
  }
  if (posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) pid_ = 0;
  if (signals == ExitSignalsAtStart::kHupIgnored) ::sigaction(SIGHUP, &hup_before, nullptr);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ == 0) status_ = -1;
}

DesktopProcess::~DesktopProcess() {
  const bool seen = seen_;
  kill();
  if (pid_ != 0 && ended_abnormally() && !seen) {
    show_stderr();
    ADD_FAILURE() << "veltrom-desktop (pid " << pid_ << ") " << ending_in_words(*status_, killed_)
                  << " before the test ended it; its standard error is shown above";
  }
  if (pid_ != 0 && ::testing::Test::HasFailure()) show_stderr();
}

void DesktopProcess::kill() {
  poll_status();
  if (!status_) {
    killed_ = true;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
  }
}

std::optional<int> DesktopProcess::exited() {
  poll_status();
  if (status_) seen_ = true;
  return status_;
}

void DesktopProcess::poll_status() {
  if (status_) return;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return;
  status_ = st;
  if (ended_abnormally()) show_stderr();
}

bool DesktopProcess::ended_abnormally() const {
  return status_ && pid_ != 0 && test::ended_abnormally(*status_, killed_, stderr_text());
}

void DesktopProcess::show_stderr() {
  if (shown_ || !status_ || pid_ == 0) return;
  shown_ = true;
  show_child_stderr("veltrom-desktop", pid_, ending_in_words(*status_, killed_), stderr_text());
}

std::string DesktopProcess::log() const {
  return read_file(home_.path() / "appdata" / "tr.veltrom.desktop.kesto" / "veltrom.log");
}
std::string DesktopProcess::stdout_text() const { return read_file(home_.path() / "stdout.txt"); }
std::string DesktopProcess::stderr_text() const { return read_file(home_.path() / "stderr.txt"); }

XWindows::XWindows() {
  // Windows of other clients can go away while we look at them.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  // The server resets when its last client leaves; it takes new ones again soon after.
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (display_ == nullptr) {
    display_ = XOpenDisplay(nullptr);
    if (display_ != nullptr || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

XWindows::~XWindows() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

long XWindows::pid_of(Id w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(dpy(display_), w, XInternAtom(dpy(display_), "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1) {
    pid = *reinterpret_cast<long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

bool XWindows::embeddable(Id w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool found = XGetWindowProperty(dpy(display_), w, XInternAtom(dpy(display_), "_XEMBED_INFO", False), 0, 2,
                                        False, AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
                     type != None;
  if (data != nullptr) XFree(data);
  return found;
}

std::optional<XWindows::Id> XWindows::find(const std::string& title, pid_t pid) {
  std::vector<Window> candidates;
  Window root = DefaultRootWindow(dpy(display_)), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy(display_), root, &root, &parent, &children, &n)) candidates.assign(children, children + n);
  if (children != nullptr) XFree(children);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy(display_), root, XInternAtom(dpy(display_), "_NET_CLIENT_LIST", False), 0, 4096, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32) {
    const auto* clients = reinterpret_cast<const Window*>(data);
    candidates.insert(candidates.end(), clients, clients + count);
  }
  if (data != nullptr) XFree(data);
  for (Window w : candidates) {
    char* name = nullptr;
    if (XFetchName(dpy(display_), w, &name) && name != nullptr) {
      const bool match = title == name && pid_of(w) == pid && !embeddable(w);
      XFree(name);
      if (match) return w;
    }
  }
  return std::nullopt;
}

bool XWindows::viewable(Id w) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy(display_), w, &a) && a.map_state == IsViewable;
}

std::pair<int, int> XWindows::size(Id w) {
  XWindowAttributes a{};
  XGetWindowAttributes(dpy(display_), w, &a);
  return {a.width, a.height};
}

std::pair<std::string, std::string> XWindows::wm_class(Id w) {
  XClassHint hint{};
  std::pair<std::string, std::string> out;
  if (XGetClassHint(dpy(display_), w, &hint) != 0) {
    if (hint.res_name != nullptr) out.first = hint.res_name;
    if (hint.res_class != nullptr) out.second = hint.res_class;
  }
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return out;
}

std::string XWindows::text_property(Id w, const std::string& name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy(display_), w, XInternAtom(dpy(display_), name.c_str(), False), 0, 1024, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return out;
}

void XWindows::request_close(Id w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy(display_), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy(display_), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy(display_), w, False, NoEventMask, &e);
  XFlush(dpy(display_));
}

XWindows::Id XWindows::root() { return DefaultRootWindow(dpy(display_)); }

std::optional<long> XWindows::number_property(Id w, const std::string& name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<long> out;
  if (XGetWindowProperty(dpy(display_), w, XInternAtom(dpy(display_), name.c_str(), False), 0, 1, False,
                         AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && format == 32 && count == 1) {
    out = *reinterpret_cast<const long*>(data);
  }
  if (data != nullptr) XFree(data);
  return out;
}

void XWindows::ask_window_manager(Id w, const std::string& type, std::vector<long> data) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy(display_), type.c_str(), False);
  e.xclient.format = 32;
  for (size_t i = 0; i < data.size() && i < 5; ++i) e.xclient.data.l[i] = data[i];
  XSendEvent(dpy(display_), root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(dpy(display_));
}

long resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::vector<pid_t> child_processes(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == pid) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace veltrom::test
