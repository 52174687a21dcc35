#include "core/exit_signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/app_data.hpp"
#include "core/logging.hpp"

namespace veltrom::core {

namespace {

constexpr std::array kExitSignals = {SIGTERM, SIGINT, SIGHUP};

// Read by the signal handler, on whatever thread the signal lands: lock-free atomics and plain
// memory that is written only while no handler may read it.
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<int> g_request_read{-1};
std::atomic<int> g_request_write{-1};
// The monotonic time at which the exit got under way, in nanoseconds; 0 while it is not.
std::atomic<std::int64_t> g_under_way_since{0};
// Set first thing by the abrupt end: from then on no place is written again.
std::atomic<bool> g_ending{false};
// The error of the last refused unblock that is not logged yet (-1 when the call set none); 0
// when there is none, or a later unblock was taken. Written before main, so constant-initialised
// like the ones above.
std::atomic<int> g_unblock_refusal{0};

constexpr std::int64_t kGraceNs = std::chrono::nanoseconds(kExitSignalGrace).count();

// Async-signal-safe.
std::int64_t monotonic_ns() {
  timespec ts{};
  (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::int64_t ns = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return ns > 0 ? ns : 1;
}

// The time the exit got under way, marking it under way now when it was not; 0 when it was not.
std::int64_t mark_under_way(std::int64_t now) {
  std::int64_t since = 0;
  return g_under_way_since.compare_exchange_strong(since, now) ? 0 : since;
}

enum PlaceState : int {
  kFree = 0,
  kArmed = 1,    // the handler removes the folder
  kWriting = 2,  // the path is being written; the handler passes it by
};

struct AbruptEndFolder {
  std::atomic<int> state{kFree};
  char dir[PATH_MAX];
};
std::array<AbruptEndFolder, kAbruptEndFolders> g_folders;

// Removes every entry of `dir` and then `dir`, with system calls alone (the handler's context).
void empty_and_remove(const char* dir) {
  const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  alignas(struct dirent64) char entries[2048];
  // Entries removed while the folder is read may make the read skip others: read it again until
  // it is empty.
  for (int pass = 0; pass < 4; ++pass) {
    if (::lseek(fd, 0, SEEK_SET) != 0) break;
    ssize_t n = 0;
    while ((n = ::getdents64(fd, entries, sizeof entries)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
        at += entry->d_reclen;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        (void)::unlinkat(fd, name, 0);
      }
    }
    if (::rmdir(dir) == 0 || errno != ENOTEMPTY) break;
  }
  (void)::close(fd);
}

[[noreturn]] void end_at_once(int sig) {
  // A place read below is armed after this store; one that a registration takes from now on sees
  // it and is left unwritten, so no path is read while it is written.
  g_ending.store(true);
  for (auto& f : g_folders) {
    if (f.state.load() == kArmed) empty_and_remove(f.dir);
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
  const int saved = errno;
  const std::int64_t now = monotonic_ns();
  const std::int64_t since = mark_under_way(now);
  if (since == 0) {
    const char byte = static_cast<char>(sig);
    (void)!::write(g_request_write.load(), &byte, 1);
  } else if (now - since >= kGraceNs) {
    end_at_once(sig);
  }
  // Within the grace: the same request as the first, already on its way.
  errno = saved;
}

}  // namespace

bool unblock_exit_signals(SignalMaskCall call) {
  // The system call takes the kernel's own signal set and refuses any other size: unsigned longs
  // for every signal the kernel has (64 on most architectures, 128 on MIPS), signal n at bit
  // n - 1. _NSIG is one more than the highest signal the C library knows (65; on MIPS 128, as it
  // leaves out the kernel's signal 128): those signals, rounded up to whole words, make the
  // kernel's size everywhere. The C library's sigprocmask is not called: under a sanitizer it is
  // the sanitizer's interceptor, which may not be set up yet when the program's pre-initialisers
  // run.
  constexpr std::size_t kWordBits = sizeof(unsigned long) * CHAR_BIT;
  std::array<unsigned long, (_NSIG - 1 + kWordBits - 1) / kWordBits> set{};
  for (int sig : kExitSignals) {
    const auto bit = static_cast<std::size_t>(sig - 1);
    set[bit / kWordBits] |= 1UL << (bit % kWordBits);
  }
  const long done = call != nullptr ? call(SIG_UNBLOCK, set.data(), nullptr, sizeof set)
                                    : ::syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, set.data(), nullptr, sizeof set);
  if (done == 0) {
    // The signals are unblocked whatever came before: an earlier refusal no longer holds.
    g_unblock_refusal.store(0);
    return true;
  }
  g_unblock_refusal.store(errno != 0 ? errno : -1);
  return false;
}

bool catch_exit_signals(SignalMaskCall call) {
  // A refusal leaves the mask as it was; the program goes on with the handler installed, and
  // log_exit_signals_refusal tells it once logging is up.
  (void)unblock_exit_signals(call);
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

void log_exit_signals_refusal() {
  const int error = g_unblock_refusal.exchange(0);
  if (error == 0) return;
  VLOG_WARN("veltrom_desktop_kesto_lib::core::exit_signals",
            "the exit signals stay blocked: the program may not take TERM, INT or HUP as a request to exit",
            display("error", error > 0 ? os_error_text(error) : std::string("no error given")));
}

int exit_request_fd() { return g_request_read.load(); }

void exit_under_way() { (void)mark_under_way(monotonic_ns()); }

bool exit_is_under_way() { return g_under_way_since.load() != 0; }

int remove_on_abrupt_end(const std::string& dir) {
  if (dir.empty() || dir.size() >= PATH_MAX) return -1;
  for (int at = 0; at < kAbruptEndFolders; ++at) {
    auto& f = g_folders[static_cast<std::size_t>(at)];
    int expected = kFree;
    if (!f.state.compare_exchange_strong(expected, kWriting)) continue;
    // The process is ending at once: the handler may be reading this place's old path.
    if (g_ending.load()) return -1;
    std::memcpy(f.dir, dir.c_str(), dir.size() + 1);
    f.state.store(kArmed);
    return at;
  }
  return -1;
}

void forget_on_abrupt_end(int handle) {
  if (handle < 0 || handle >= kAbruptEndFolders) return;
  g_folders[static_cast<std::size_t>(handle)].state.store(kFree);
}

}  // namespace veltrom::core
