#pragma once

// The programs running on this machine, read from the proc file system.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace veltrom::platform {

// The image name of every process, in ascending process id: the file name of its executable,
// or its process name where the executable cannot be read (kernel threads, processes of other
// users). Names are raw bytes. Empty when the folder cannot be read.
std::vector<std::string> running_process_names(const std::filesystem::path& proc_root = "/proc");

// The start time of process `pid` while it runs, in clock ticks since boot (the 22nd field of
// /proc/<pid>/stat): with its id it names one process, as an id alone is reused once the
// process has ended. None when no process has that id, or when it has ended and waits to be
// reaped (a zombie holds nothing any more).
std::optional<unsigned long long> process_start_time(pid_t pid, const std::filesystem::path& proc_root = "/proc");

}  // namespace veltrom::platform
