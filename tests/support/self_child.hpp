#pragma once

// Measuring in a child process of its own: this program started again with other arguments
// (so that, for example, a peak resident set is the child's alone), and the figures it prints.
//
//   int main(int argc, char** argv) {
//     if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return run_child(...);  // prints figures
//     ...
//   }
//   auto out = test::run_self({"--child", "upload"});   // its standard output, or why it failed

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace veltrom::test {

// Runs /proc/self/exe with `args` and waits for it: its standard output when it exits with
// status 0, else the reason ("child exited with status 4", ...). A child still running after the
// hang bound (support/deadlines.hpp) is ended, and the reason holds the backtraces of its threads.
std::expected<std::string, std::string> run_self(const std::vector<std::string>& args);

// A "Vm...:" line of /proc/self/status in MiB ("VmRSS:", "VmHWM:"): the figures of this process
// alone, where getrusage's maximum would include what a spawned child inherits.
double status_mib(std::string_view key);

}  // namespace veltrom::test
