#pragma once

// The programs running on this machine, read from the proc file system.

#include <filesystem>
#include <string>
#include <vector>

namespace veltrom::platform {

// The image name of every process, in ascending process id: the file name of its executable,
// or its process name where the executable cannot be read (kernel threads, processes of other
// users). Names are raw bytes. Empty when the folder cannot be read.
std::vector<std::string> running_process_names(const std::filesystem::path& proc_root = "/proc");

}  // namespace veltrom::platform
