#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "platform/process_list.hpp"

namespace veltrom::platform {
namespace {

// A process's start time names it while it runs; once it has ended (not yet reaped, or reaped)
// it has none, whatever its id names afterwards.
TEST(ProcessList, AProcessHasAStartTimeWhileItRuns) {
  const auto self = process_start_time(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(process_start_time(::getpid()), self);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[1]);
    char c = 0;
    (void)!::read(ready[0], &c, 1);  // waits until it is ended: the test writes nothing
    ::_exit(0);
  }
  ::close(ready[0]);
  const auto started = process_start_time(child);
  ASSERT_TRUE(started.has_value());
  EXPECT_GE(*started, *self);

  // Ended and not yet reaped: the id is still taken, the process is gone.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(process_start_time(child), std::nullopt);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(process_start_time(child), std::nullopt);
  ::close(ready[1]);
  EXPECT_EQ(process_start_time(0), std::nullopt);
}

}  // namespace
}  // namespace veltrom::platform
