/*
 * Runs the minisign command as a child process to make a key pair and signatures in a temporary
 * directory. Construction writes both key files, which the accessors and signing then read. Each
 * run blocks until the child has ended, and a child that fails or hangs surfaces as an exception.
 */
#include "support/minisign_tool.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "support/child_report.hpp"
#include "text/base64.hpp"

namespace veltrom::test {

namespace {

void run(std::vector<std::string> args) {
  std::vector<char*> argv;
  // These pointers go into the strings of args, which must stay unchanged until execvp has read
  // them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Quiet, and never waiting for a password on the terminal.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // Its standard error is the test's own; one that does not end within the hang bound is ended.
  const auto ended = wait_child_until(pid, std::chrono::steady_clock::now() + kHangBound);
  if (!ended) {
    // Backtraces need the threads still alive, so they are taken before the kill.
    const std::string backtraces = thread_backtraces(pid, kBacktraceBound);
    ::kill(pid, SIGKILL);
    int killed = 0;
    ::waitpid(pid, &killed, 0);
    throw std::runtime_error("minisign did not end within " + std::to_string(kHangBound.count()) +
                             " ms and was ended: " + args[1] + "; the backtraces of its threads:\n" + backtraces);
  }
  // A tool that could not be started arrives here as exit code 127, from the child's _exit.
  const int status = *ended;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("minisign failed: " + args[1] + " (is Debian's minisign installed?)");
  }
}

}  // namespace

MinisignKey::MinisignKey() {
  run({"minisign", "-G", "-W", "-p", (dir_ / "key.pub").string(), "-s", (dir_ / "key.sec").string()});
}

std::string MinisignKey::public_key_file_text() const { return read_file(dir_ / "key.pub"); }

std::string MinisignKey::public_key_base64() const { return text::base64_encode(public_key_file_text()); }

std::string MinisignKey::sign(const std::filesystem::path& file, std::string_view trusted_comment, bool legacy) const {
  // Successive signatures share this path, so the text is read back before another call replaces
  // it.
  const auto sig = dir_ / "last.minisig";
  std::vector<std::string> args = {"minisign", "-S",         "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                   "-x",       sig.string(), "-t", std::string(trusted_comment)};
  if (legacy) args.push_back("-l");
  run(args);
  return read_file(sig);
}

}  // namespace veltrom::test
