#include "support/process_counts.hpp"

#include <dirent.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace veltrom::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(50);

int entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) throw std::runtime_error("cannot list " + path);
  int n = 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ProcessCounts& counts) {
  return out << counts.fds << " fds, " << counts.threads << " threads";
}

ProcessCounts process_counts(int pid) {
  const std::string base = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  // Listing this process's descriptors opens one more.
  return ProcessCounts{entries(base + "/fd") - (pid == 0 ? 1 : 0), entries(base + "/task")};
}

ProcessCounts settled_counts(int pid, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  ProcessCounts last = process_counts(pid);
  auto since = Clock::now();
  while (Clock::now() - since < quiet && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    const ProcessCounts now = process_counts(pid);
    if (now != last) {
      last = now;
      since = Clock::now();
    }
  }
  return last;
}

ProcessCounts counts_back_to(int pid, const ProcessCounts& idle, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  ProcessCounts now = process_counts(pid);
  while (!now.within(idle) && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    now = process_counts(pid);
  }
  return now;
}

}  // namespace veltrom::test
