#include "core/exit_signals.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace veltrom::core {

namespace {

constexpr std::array kExitSignals = {SIGTERM, SIGINT, SIGHUP};

// Read by the signal handler, on whatever thread the signal lands: lock-free atomics and plain
// memory that is written once before it is published.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> g_request_read{-1};
std::atomic<int> g_request_write{-1};
std::atomic<bool> g_under_way{false};

struct AbruptEndFile {
  // 0 free, 1 to be removed, 2 removed the ordinary way. A place is never used twice, so the
  // handler never reads paths that are being written.
  std::atomic<int> state{0};
  char file[PATH_MAX];
  char dir[PATH_MAX];
};
constexpr int kAbruptEndFiles = 32;
std::array<AbruptEndFile, kAbruptEndFiles> g_files;
std::atomic<int> g_files_used{0};

[[noreturn]] void end_at_once(int sig) {
  for (auto& f : g_files) {
    if (f.state.load(std::memory_order_acquire) != 1) continue;
    (void)::unlink(f.file);
    (void)::rmdir(f.dir);
  }
  // Die of the signal itself, as the sender expects.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  (void)::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  (void)::raise(sig);
  ::_exit(128 + sig);
}

void on_exit_signal(int sig) {
  if (g_under_way.exchange(true)) end_at_once(sig);
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  (void)!::write(g_request_write.load(), &byte, 1);
  errno = saved;
}

}  // namespace

bool catch_exit_signals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_request_read.store(fds[0]);
  g_request_write.store(fds[1]);
  for (int sig : kExitSignals) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction act {};
    act.sa_handler = on_exit_signal;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_RESTART;
    (void)::sigaction(sig, &act, nullptr);
  }
  return true;
}

int exit_request_fd() { return g_request_read.load(); }

void exit_under_way() { g_under_way.store(true); }

int remove_on_abrupt_end(const std::string& file, const std::string& dir) {
  if (file.size() >= PATH_MAX || dir.size() >= PATH_MAX) return -1;
  const int at = g_files_used.load();
  if (at >= kAbruptEndFiles) return -1;
  g_files_used.store(at + 1);
  auto& f = g_files[static_cast<std::size_t>(at)];
  std::memcpy(f.file, file.c_str(), file.size() + 1);
  std::memcpy(f.dir, dir.c_str(), dir.size() + 1);
  f.state.store(1, std::memory_order_release);
  return at;
}

void forget_on_abrupt_end(int handle) {
  if (handle < 0 || handle >= kAbruptEndFiles) return;
  g_files[static_cast<std::size_t>(handle)].state.store(2, std::memory_order_release);
}

}  // namespace veltrom::core
