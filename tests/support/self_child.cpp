#include "support/self_child.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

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
  std::vector<std::string> copies = args;
  std::vector<char*> argv{self.data()};
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while (rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  if (rc != 0) return std::unexpected(std::string("spawn failed"));
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return std::unexpected(std::string("child ended by a signal"));
  if (WEXITSTATUS(status) != 0) return std::unexpected("child exited with " + std::to_string(WEXITSTATUS(status)));
  return text;
}

double status_mib(std::string_view key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size())) / 1024.0;
  }
  return 0;
}

}  // namespace veltrom::test
