#include "platform/process_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <utility>

namespace veltrom::platform {

namespace {

// The process id a folder name of the proc root stands for; 0 for any other entry.
unsigned long pid_of(const char* name) {
  if (*name < '1' || *name > '9') return 0;
  char* end = nullptr;
  unsigned long pid = std::strtoul(name, &end, 10);
  return *end == '\0' ? pid : 0;
}

// The file name of the process's executable; empty when it cannot be read.
std::string exe_name(int dir_fd, const std::string& pid) {
  char buf[4096];
  const ssize_t n = ::readlinkat(dir_fd, (pid + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  std::string target(buf, static_cast<std::size_t>(n));
  // An executable that was replaced or removed since the process started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() && target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  auto slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

// The process name the kernel keeps (at most 15 bytes), without its line end.
std::string comm_name(int dir_fd, const std::string& pid) {
  const int fd = ::openat(dir_fd, (pid + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return {};
  std::string name(buf, static_cast<std::size_t>(n));
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

std::vector<std::string> running_process_names(const std::filesystem::path& proc_root) {
  DIR* dir = ::opendir(proc_root.c_str());
  if (dir == nullptr) return {};
  std::vector<std::pair<unsigned long, std::string>> pids;
  while (const dirent* e = ::readdir(dir)) {
    if (unsigned long pid = pid_of(e->d_name)) pids.emplace_back(pid, e->d_name);
  }
  std::sort(pids.begin(), pids.end());
  const int fd = ::dirfd(dir);
  std::vector<std::string> names;
  names.reserve(pids.size());
  for (const auto& [pid, text] : pids) {
    std::string name = exe_name(fd, text);
    if (name.empty()) name = comm_name(fd, text);
    names.push_back(std::move(name));  // a process that ended meanwhile leaves an empty name
  }
  ::closedir(dir);
  return names;
}

std::optional<unsigned long long> process_start_time(pid_t pid, const std::filesystem::path& proc_root) {
  if (pid <= 0) return std::nullopt;
  const int fd = ::open((proc_root / std::to_string(pid) / "stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string stat(buf, static_cast<std::size_t>(n));
  // The command name, in parentheses, may hold any byte: the fields are those after its last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  if (!(fields >> state) || state == "Z" || state == "X" || state == "x") return std::nullopt;
  // The start time is the 20th field after the command name; the state was the first.
  std::string skipped;
  for (int i = 0; i < 18 && fields >> skipped; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(fields >> ticks)) return std::nullopt;
  return ticks;
}

}  // namespace veltrom::platform
