// What a test shows of a child's standard error when the child ends badly: a crash or a critical is
// named by its last lines, a sanitizer's report by the report itself.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "support/ipc_process.hpp"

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

}  // namespace
}  // namespace veltrom::test
