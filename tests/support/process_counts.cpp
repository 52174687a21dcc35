/*
 * Takes snapshots of a process's descriptors and threads from /proc and waits for their numbers to
 * settle or fall. process_counts() makes one snapshot; settled_counts() and counts_back_to()
 * repeat it at the poll interval and return the last one kept, whether their condition or the
 * limit came first. descriptors_beyond() compares two snapshots to show what lies behind a higher
 * count. A folder that cannot be listed raises an exception.
 */
#include "support/process_counts.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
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

// What descriptor `fd` of the process whose /proc folder is `base` is; empty when it was closed
// meanwhile or is not ours to read.
std::string descriptor(const std::string& base, const std::string& fd) {
  std::array<char, 512> target{};
  // readlink adds no terminating zero, so the string is built from the returned size; a link
  // longer than 511 bytes is cut there.
  const ssize_t size = ::readlink((base + "/fd/" + fd).c_str(), target.data(), target.size() - 1);
  if (size < 0) return {};
  std::string shown(target.data(), static_cast<std::size_t>(size));
  if (shown == "anon_inode:[eventfd]") {
    std::ifstream info(base + "/fdinfo/" + fd);
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("eventfd-count:")) {
        std::istringstream count(line.substr(line.find(':') + 1));
        unsigned long long value = 0;
        // The kernel prints this count in hexadecimal: "a" is shown as "(count 10)".
        count >> std::hex >> value;
        shown += " (count " + std::to_string(value) + ")";
      }
    }
  }
  return shown;
}

// The descriptors listed in `base`/fd that can be read, without the one listing them.
std::map<int, std::string> descriptors(const std::string& base) {
  const std::string path = base + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) throw std::runtime_error("cannot list " + path);
  // Only a listing of this process contains the directory's own descriptor; for another process
  // `own` is empty and matches no entry.
  const std::string own = base == "/proc/self" ? std::to_string(::dirfd(dir)) : std::string();
  std::map<int, std::string> found;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.' || e->d_name == own) continue;
    std::string shown = descriptor(base, e->d_name);
    if (!shown.empty()) found[std::atoi(e->d_name)] = std::move(shown);
  }
  ::closedir(dir);
  return found;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const ProcessCounts& counts) {
  return out << counts.fds << " fds, " << counts.threads << " threads";
}

std::string descriptors_beyond(const ProcessCounts& now, const ProcessCounts& before) {
  std::string shown;
  // An eventfd whose count changed is the same one.
  const auto link = [](const std::string& what) { return what.substr(0, what.find(" (")); };
  // A number in both snapshots is skipped only if its link is the same: "socket:[10]" that became
  // "socket:[20]" is listed, while an eventfd going from count 0 to 3 is not.
  for (const auto& [fd, what] : now.descriptors) {
    const auto it = before.descriptors.find(fd);
    if (it != before.descriptors.end() && link(it->second) == link(what)) continue;
    shown += "fd " + std::to_string(fd) + ": " + what + "\n";
  }
  return shown;
}

// The three listings are made one after another, so a process that opens or closes descriptors
// meanwhile can have `fds` differ from the size of `descriptors`.
ProcessCounts process_counts(int pid) {
  const std::string base = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  // Listing this process's descriptors opens one more.
  return ProcessCounts{entries(base + "/fd") - (pid == 0 ? 1 : 0), entries(base + "/task"), descriptors(base)};
}

ProcessCounts settled_counts(int pid, std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  ProcessCounts last = process_counts(pid);
  auto since = Clock::now();
  while (Clock::now() - since < quiet && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    const ProcessCounts now = process_counts(pid);
    // Only the two counts are compared, so a descriptor replaced by another neither restarts the
    // quiet time nor updates the map in `last`.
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
  // The first snapshot is taken before the limit is looked at, so even a limit of zero returns
  // real counts.
  while (!now.within(idle) && Clock::now() < deadline) {
    std::this_thread::sleep_for(kPoll);
    now = process_counts(pid);
  }
  return now;
}

}  // namespace veltrom::test
