/*
 * Runs a test's body again in a child process whose resolver files and network are its own. In the
 * parent, run_current_test_in_resolver_namespace() finds unshare options that work, writes the two
 * files into a temporary folder and starts this program with a filter for the one test and the
 * folder as an argument. In the child, enter_resolver_namespace() must run before the tests: it
 * sets up the interfaces, mounts the files over /etc and records the folder. That recorded folder
 * is the shared state by which in_resolver_namespace() tells child from parent.
 */
#include "support/resolver_namespace.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include "support/child_report.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

constexpr std::string_view kMode = "--resolver-namespace=";
constexpr int kNoInterfaces = 77;  // the child's status when it could not make its interfaces
// A macro, not a constant, so that it joins the neighbouring string literals of the shell command;
// it has to agree with kLinkLocalAddress, which adds the interface.
#define LINK_LOCAL_NAME_SERVER "fe80::53"

// Empty until enter_resolver_namespace() finds its argument, so an empty path means the parent.
std::filesystem::path& files() {
  static std::filesystem::path path;
  return path;
}

// Reports errno, so it has to be called straight after the call that failed. _Exit ends the child
// without exit handlers or static destructors.
[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "resolver namespace: %s: %s\n", why.c_str(), std::strerror(errno));
  std::_Exit(3);
}

void loopback_up() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) give_up("loopback's flags");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) give_up("loopback up");
  ::close(fd);
}

// The spawned command's output and status, or nothing when the deadline passed (it is killed).
struct Ran {
  bool in_time = false;
  // False when a signal ended the command; `status` is then -1.
  bool exited = false;
  int status = -1;
  std::string output;
  // Set only when the command could not be started; the other fields then keep their defaults.
  std::string error;
  std::string backtraces;  // of a child that did not end in time
};

// Collects standard output and error as one text while a timer runs beside it on the same main
// context; whichever callback comes first ends the first loop.
Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  Ran ran;
  std::vector<const char*> args;
  for (const std::string& a : argv) args.push_back(a.c_str());
  args.push_back(nullptr);
  GError* error = nullptr;
  GSubprocess* child = g_subprocess_newv(
      args.data(), GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE), &error);
  if (child == nullptr) {
    ran.error = error->message;
    g_error_free(error);
    return ran;
  }
  // GLib delivers an asynchronous result to the context that was the thread's default when the
  // operation began, so this one is pushed before the call. Iterating it leaves sources of the
  // default context alone.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct State {
    bool done = false;
    bool timed_out = false;
    gchar* out = nullptr;
  } state;
  g_subprocess_communicate_utf8_async(
      child, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        // When this fails, `out` stays null and the output is handed back as an empty string.
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &s->out, nullptr, nullptr);
        s->done = true;
      },
      &state);
  GSource* timer = g_timeout_source_new(static_cast<guint>(deadline.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        static_cast<State*>(data)->timed_out = true;
        return G_SOURCE_REMOVE;
      },
      &state, nullptr);
  g_source_attach(timer, context);
  while (!state.done && !state.timed_out) g_main_context_iteration(context, TRUE);
  if (!state.done) {
    // The backtraces have to be taken before the kill, while the threads still exist. The
    // identifier is null once the process has ended.
    if (const gchar* pid = g_subprocess_get_identifier(child); pid != nullptr) {
      ran.backtraces = thread_backtraces(static_cast<pid_t>(std::atoi(pid)), kBacktraceBound);
    }
    // The pending operation still holds a pointer to `state` on this stack, so after the kill the
    // loop goes on until its callback has run; returning earlier would let it write into a dead
    // frame.
    g_subprocess_force_exit(child);
    while (!state.done) g_main_context_iteration(context, TRUE);
  }
  // The exit status may be asked for only after the process has been waited for.
  g_subprocess_wait(child, nullptr, nullptr);
  ran.in_time = !state.timed_out;
  ran.exited = g_subprocess_get_if_exited(child) != FALSE;
  ran.status = ran.exited ? g_subprocess_get_exit_status(child) : -1;
  ran.output = state.out != nullptr ? state.out : "";
  g_free(state.out);
  g_source_destroy(timer);
  g_source_unref(timer);
  g_object_unref(child);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  return ran;
}

// How this machine lets the test have namespaces of its own: unshare's options, or why none.
std::optional<std::vector<std::string>> namespace_options(std::string& why) {
  gchar* unshare = g_find_program_in_path("unshare");
  if (unshare == nullptr) {
    why = "unshare (util-linux) is not installed";
    return std::nullopt;
  }
  const std::string path = unshare;
  g_free(unshare);
  std::vector<std::vector<std::string>> tries;
  // Root can make the two namespaces directly; the second form, tried for everyone, first makes a
  // user namespace in which the caller is mapped to root.
  if (geteuid() == 0) tries.push_back({path, "--net", "--mount"});
  tries.push_back({path, "--user", "--map-root-user", "--net", "--mount"});
  for (const auto& options : tries) {
    std::vector<std::string> probe = options;
    // Each form is tried with a command that does nothing, so a refusal shows up here as a reason
    // to skip and not later as a failed test.
    probe.emplace_back("true");
    const Ran ran = run(probe, std::chrono::milliseconds(60000));
    if (ran.exited && ran.status == 0) return options;
    why += (why.empty() ? "" : "; ") + ran.output + ran.error;
  }
  why = "the kernel refuses network and mount namespaces here (" + why + ")";
  return std::nullopt;
}

}  // namespace

void enter_resolver_namespace(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kMode)) continue;
    files() = std::string(arg.substr(kMode.size()));
    loopback_up();
    // An address of each family beyond loopback (a lookup of one family asks only for families
    // the machine has addresses of), and a link-local one for a name server named with its
    // interface: on a pair of virtual interfaces of the namespace's own.
    gchar* said = nullptr;
    gint status = -1;
    const gchar* links[] = {"sh", "-c",
                            "ip link add v0 type veth peer name v1 && ip link set v1 up && ip link set v0 up && "
                            "ip addr add 10.53.0.1/24 dev v0 && ip -6 addr add fd53::1/64 dev v0 nodad && "
                            "ip -6 addr add " LINK_LOCAL_NAME_SERVER "/64 dev v0 nodad",
                            nullptr};
    // Standard error is kept to explain a failure. The status used for it is what the parent turns
    // into a skip, where give_up()'s status 3 counts as a failure.
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(links), nullptr,
                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr, &said,
                      &status, nullptr) ||
        status != 0) {
      std::fprintf(stderr, "resolver namespace: no interfaces of its own (iproute2's ip): %s\n",
                   said != nullptr ? said : "");
      std::_Exit(kNoInterfaces);
    }
    g_free(said);
    for (const char* name : {"resolv.conf", "hosts"}) {
      const std::string source = (files() / name).string();
      const std::string target = std::string("/etc/") + name;
      // The bind mount is made in the child's own mount namespace, so the machine's /etc files
      // stay as they are for other processes.
      if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) give_up("mount over " + target);
    }
    return;
  }
}

bool in_resolver_namespace() { return !files().empty(); }

const std::filesystem::path& resolver_files() { return files(); }

void write_resolver_file(const std::string& name, const std::string& text) {
  // In place: the mount shows this file, not one put in its place.
  std::ofstream out(files() / name, std::ios::in | std::ios::out | std::ios::trunc);
  // The stream is closed on return, so a lookup made after this call finds the whole text.
  out << text;
}

std::string run_current_test_in_resolver_namespace(std::chrono::milliseconds deadline) {
  std::string why;
  const auto options = namespace_options(why);
  if (!options) return "skip: " + why;
  // Has to outlive the child, which has these files mounted; run() returns only after the child
  // has been waited for.
  TempDir dir;
  // Each stream is a temporary, closed at the end of its statement, so both files are complete
  // before the child starts.
  std::ofstream(dir / "resolv.conf") << "nameserver 127.0.0.1\nnameserver ::1\n";
  std::ofstream(dir / "hosts") << "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
  // The folder is reached as the user who made it, also from a user namespace.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                               std::filesystem::perms::group_exec);
  // Null outside a running test, so this function is to be called from a test's body.
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> argv = *options;
  argv.emplace_back("/proc/self/exe");
  argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  argv.push_back(std::string(kMode) + dir.path().string());
  // The child is this program: /proc/self/exe is read by unshare, whose own is unshare.
  gchar* self = g_file_read_link("/proc/self/exe", nullptr);
  // The program follows unshare and its options: with the five entries of the user namespace form
  // it is argv[5]. Resolving the link here puts this program's real path there.
  argv[options->size()] = self != nullptr ? self : "/proc/self/exe";
  g_free(self);
  const Ran ran = run(argv, deadline);
  if (!ran.error.empty()) return "the child did not start: " + ran.error;
  if (!ran.in_time) {
    return "the child did not end within " + std::to_string(deadline.count()) + " ms; it said:\n" + ran.output +
           "\nits threads then:\n" + ran.backtraces;
  }
  // Tested before the general failure below, which would otherwise take this nonzero status for a
  // failed case.
  if (ran.exited && ran.status == kNoInterfaces) return "skip: " + ran.output;
  if (!ran.exited || ran.status != 0) {
    return "the child ended with status " + std::to_string(ran.status) + "; it said:\n" + ran.output;
  }
  // GoogleTest exits with 0 when a test was skipped, so only the output tells. Both marks are
  // needed: a skip was reported and no test passed.
  if (ran.output.find("[  SKIPPED ]") != std::string::npos && ran.output.find("[  PASSED  ] 0") != std::string::npos) {
    return "skip: " + ran.output;
  }
  // What the case printed (what it measured) is the test's output.
  std::fputs(ran.output.c_str(), stdout);
  return "";
}

}  // namespace veltrom::test
