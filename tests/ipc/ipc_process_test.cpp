// What a test shows of a child's standard error when the child ends badly: a crash or a critical is
// named by its last lines, a sanitizer's report by the report itself.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/deadlines.hpp"
#include "support/ipc_process.hpp"
#include "support/okey_ipc_seats.hpp"

namespace veltrom::test {
namespace {

// A child that runs `script` (sh), its standard input left open.
IpcProcess::Options shell(const std::string& script) {
  return {.program = "/bin/sh", .args = {"-c", script}, .name = "shell"};
}

// "line 1\n" ... "line <to>\n", from <from>.
std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(IpcProcessStderr, TheTailIsShownAndASanitizersReportWhole) {
  const std::string report =
      "==================\n"
      "WARNING: ThreadSanitizer: data race (pid=7)\n" +
      lines(1, 60) +
      "SUMMARY: ThreadSanitizer: data race a.cpp:1 in f\n"
      "==================\n";
  struct Case {
    const char* name;
    std::string written;
    std::string shown;
    bool report;  // shown at once when the child ends, its status whatever it is
  };
  const Case cases[] = {
      {"short", lines(1, 3), lines(1, 3), false},
      {"long", lines(1, 100), lines(61, 100), false},
      {"last line without its feed", lines(1, 100) + "last", lines(62, 100) + "last", false},
      {"a thread sanitizer's report", lines(1, 100) + report + "ThreadSanitizer: reported 1 warnings\n",
       lines(61, 100) + report + "ThreadSanitizer: reported 1 warnings\n", true},
      {"an address sanitizer's report",
       lines(1, 100) + "==7==ERROR: AddressSanitizer: heap-use-after-free\n" + lines(1, 50),
       lines(61, 100) + "==7==ERROR: AddressSanitizer: heap-use-after-free\n" + lines(1, 50), true},
      {"undefined behaviour", "a.cpp:1:2: runtime error: signed integer overflow\n" + lines(1, 45),
       "a.cpp:1:2: runtime error: signed integer overflow\n" + lines(1, 45), true},
  };
  for (const Case& c : cases) {
    // The text is the script's $0: written as it is, whatever it holds.
    IpcProcess written({.program = "/bin/sh", .args = {"-c", "printf '%s' \"$0\" >&2", c.written}});
    ::testing::internal::CaptureStdout();
    const int status = written.wait();
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(written.stderr_shown(), c.shown) << c.name;
    if (c.report) {
      EXPECT_NE(output.find("exited with status 0; the end of its standard error, with a sanitizer's report whole:\n" +
                            c.shown + "[ stderr   ] (end)\n"),
                std::string::npos)
          << c.name << ": " << output;
    } else {
      EXPECT_EQ(output, "") << c.name;
    }
  }
}

// A child that the test leaves to the end of its input and that dies meanwhile, as one does of a
// critical when criticals are fatal: the test fails, and shows what the child said last.
TEST(IpcProcessStderr, AChildThatDiesAtItsEndFailsTheTestAndIsShown) {
  ::testing::internal::CaptureStdout();
  EXPECT_NONFATAL_FAILURE(
      { IpcProcess child(shell(R"(echo "GStreamer-CRITICAL **: something was NULL" >&2; cat; kill -TRAP $$)")); },
      "shell (pid ");
  const std::string shown = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(shown.find(") was ended by signal 5 ("), std::string::npos) << shown;
  EXPECT_NE(shown.find("\nGStreamer-CRITICAL **: something was NULL\n"), std::string::npos) << shown;

  // The child the test ended itself, and one that ended well, neither fail nor are shown.
  ::testing::internal::CaptureStdout();
  {
    IpcProcess killed(shell("echo killed >&2; exec cat"));
    killed.kill();
    IpcProcess clean(shell("echo clean >&2; cat"));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// Runs `body`, its test failures taken aside: what it failed with, and what it wrote to the
// test's output.
template <class Body>
std::pair<std::vector<std::string>, std::string> failures_and_output(Body body) {
  ::testing::TestPartResultArray failures;
  ::testing::internal::CaptureStdout();
  {
    const ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    body();
  }
  std::string output = ::testing::internal::GetCapturedStdout();
  std::vector<std::string> messages;
  for (int i = 0; i < failures.size(); ++i) messages.emplace_back(failures.GetTestPartResult(i).message());
  return {messages, output};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A child that does not end when the test waits for it (its stack hangs at its end) is waited
// for within a bound: then the test fails naming it, shows the backtraces of its threads and its
// standard error, and ends it with whatever it started; a child that ends is waited for as ever.
TEST(IpcProcessWait, AChildThatHangsAtTheEndOfItsInputIsNamedShownEndedAndFailsTheTest) {
  // The seats' stand-in: it answers the sign-in; seat 1 then holds on past the end of its input,
  // in a child of its own (a sleep) as well, the others end there.
  const std::string stand_in = R"(IFS= read -r line
id=${line#*\"id\":}
id=${id%%,*}
printf '{"id":%s,"ok":{}}\n' "$id"
case $line in
*seat1@*) echo "stand-in: holding on past the end of its input" >&2; cat >/dev/null; sleep 600; exit 0;;
esac
cat >/dev/null)";
  OkeyIpcSeats seats(3, {}, {"/bin/sh", "-c", stand_in, "stand-in"});
  const int hung = seats.process(1).pid();
  // The bound below is short, for seat 1 alone: seats 0 and 2 have ended by then, and seat 1 has
  // told that it holds on, however long a loaded machine takes for either.
  for (const int seat : {0, 2}) {
    seats.process(seat).close_stdin();
    ASSERT_EQ(seats.process(seat).wait(), 0) << "seat " << seat;
  }
  const auto told_by = std::chrono::steady_clock::now() + kHangBound;
  while (!contains(seats.process(1).stderr_text(), "holding on") && std::chrono::steady_clock::now() < told_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(contains(seats.process(1).stderr_text(), "holding on"))
      << "seat 1 did not tell that it holds on; it said:\n"
      << seats.process(1).stderr_text();
  std::vector<int> codes;
  const auto [failures, output] = failures_and_output([&] { codes = seats.finish(std::chrono::seconds(1)); });

  EXPECT_EQ(codes, (std::vector<int>{0, 137, 0}));
  ASSERT_EQ(failures.size(), 1u) << output;
  const std::string named = "seat 1 (pid " + std::to_string(hung) + ")";
  EXPECT_TRUE(contains(failures[0], named + " did not end within ")) << failures[0];
  EXPECT_TRUE(contains(failures[0], " ms of the end of its input; the test ended it (SIGKILL)")) << failures[0];
  EXPECT_TRUE(contains(output, "[ stderr   ] " + named +
                                   " did not end in time and was ended by the test (SIGKILL); the end of its "
                                   "standard error:\nstand-in: holding on past the end of its input\n"))
      << output;
  // gdb's backtraces where it is installed and may attach, else why there are none.
  EXPECT_TRUE(contains(output, "[ backtrace] " + named + ", its threads as gdb saw them:\n")) << output;
  EXPECT_TRUE(contains(output, "\n#0 ") || contains(output, "gdb is not installed") ||
              contains(output, "ptrace: Operation not permitted"))
      << output;
  EXPECT_FALSE(contains(output, "seat 0")) << output;
}

}  // namespace
}  // namespace veltrom::test
