#pragma once

#include <chrono>
#include <map>
#include <ostream>
#include <string>

namespace veltrom::test {

// The open file descriptors and the threads of a process, as /proc lists them.
struct ProcessCounts {
  int fds = 0;
  int threads = 0;
  // What each descriptor is, by number, as far as /proc lets us read it: its link (a file's path,
  // "socket:[inode]", "anon_inode:[eventfd]"), an eventfd with its count. Not compared: only the
  // counts are.
  std::map<int, std::string> descriptors;

  bool operator==(const ProcessCounts& other) const { return fds == other.fds && threads == other.threads; }
  // Neither count above the other's.
  bool within(const ProcessCounts& limit) const { return fds <= limit.fds && threads <= limit.threads; }
};

std::ostream& operator<<(std::ostream& out, const ProcessCounts& counts);

// The descriptors of `now` that `before` did not have (another number, or the same number for
// something else), one a line: "fd 12: anon_inode:[eventfd] (count 0)"; empty when there are none.
std::string descriptors_beyond(const ProcessCounts& now, const ProcessCounts& before);

// The counts of process `pid` now; 0 is this process (without the descriptor the count opens).
ProcessCounts process_counts(int pid = 0);

// The counts once they have stayed the same for `quiet` (threads that end on their own have
// ended), or the latest ones when `limit` passes first.
ProcessCounts settled_counts(int pid, std::chrono::milliseconds quiet = std::chrono::seconds(1),
                             std::chrono::milliseconds limit = std::chrono::seconds(15));

// Waits until neither count is above `idle`; the latest counts, which exceed `idle` when `limit`
// passed first. The default limit lets idle pool threads end on their own: GLib keeps up to two
// of them for 15 s, the runtime's blocking pool keeps its threads for 10 s.
ProcessCounts counts_back_to(int pid, const ProcessCounts& idle,
                             std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace veltrom::test
