#include "support/minisign_tool.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "text/base64.hpp"

namespace veltrom::test {

namespace {

void run(std::vector<std::string> args) {
  std::vector<char*> argv;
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
  int status = 0;
  ::waitpid(pid, &status, 0);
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
  const auto sig = dir_ / "last.minisig";
  std::vector<std::string> args = {"minisign", "-S",         "-s", (dir_ / "key.sec").string(), "-m", file.string(),
                                   "-x",       sig.string(), "-t", std::string(trusted_comment)};
  if (legacy) args.push_back("-l");
  run(args);
  return read_file(sig);
}

}  // namespace veltrom::test
