#pragma once

// What a test shows of a child process of its own that ended badly or hung: how it ended, in
// words; the end of its standard error, a sanitizer's report whole; and, for one that hangs, the
// backtraces of its threads. Shared by the headless children (ipc_process.hpp), the desktop
// program's (desktop_process.hpp), a program's measuring children (self_child.hpp) and the tools
// the tests run (minisign_tool.hpp).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "support/deadlines.hpp"

namespace veltrom::test {

// How many of the last lines of standard error are shown.
inline constexpr std::size_t kShownStderrLines = 40;

// Where the first report of a sanitizer begins in `text` (at its line of "=" when one comes
// before it), or npos.
std::size_t sanitizer_report_start(std::string_view text);

// What is shown of a child's standard error: its last kShownStderrLines lines; from the first
// sanitizer report in it, everything to its end, with the kShownStderrLines lines before it.
std::string stderr_tail(std::string_view text);

// How a child ended, in words, from its wait status ("exited with status 2", "was ended by signal
// 5 (Trace/breakpoint trap)"). `killed_by_test`: the test sent it SIGKILL itself.
std::string ending_in_words(int wait_status, bool killed_by_test);

// Whether the child ended as no test asks it to: by a signal other than the SIGKILL the test sent,
// or with a sanitizer's report in its standard error.
bool ended_abnormally(int wait_status, bool killed_by_test, std::string_view stderr_text);

// Writes stderr_tail(`stderr_text`) to the test's output, headed by `name`, `pid` and `ending`.
void show_child_stderr(std::string_view name, pid_t pid, std::string_view ending, std::string_view stderr_text);

// How long gdb is given to take the backtraces of a hung child: it reads the symbols of the
// program and of every library it loaded first.
inline constexpr std::chrono::milliseconds kBacktraceBound = stretched(std::chrono::milliseconds(60'000));

// The backtraces of every thread of the running process `pid`, as gdb shows them; or why there
// are none (gdb is not installed, could not attach, did not finish within `bound` and was ended).
std::string thread_backtraces(pid_t pid, std::chrono::milliseconds bound);

// Writes `backtraces` (thread_backtraces) to the test's output, headed by `name` and `pid`.
void show_child_backtraces(std::string_view name, pid_t pid, std::string_view backtraces);

// Waits for the child `pid` to end, at most until `deadline`: its wait status, or none when it is
// still running then (it is not reaped).
std::optional<int> wait_child_until(pid_t pid, std::chrono::steady_clock::time_point deadline);

}  // namespace veltrom::test
