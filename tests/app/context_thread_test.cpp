#include "app/context_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "core/fault.hpp"
#include "support/log_capture.hpp"

namespace veltrom::app {
namespace {

TEST(ContextThread, BuildsOnANamedThreadWithALargeStack) {
  size_t stack = 0;
  char name[16] = {};
  bool same_thread = true;
  pthread_t caller = pthread_self();
  auto error = run_on_context_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    same_thread = pthread_equal(caller, pthread_self()) != 0;
  });
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(same_thread);
  EXPECT_GE(stack, kContextStackSize);
  EXPECT_STREQ(name, "generated kesto");
}

TEST(ContextThread, AFailingBuildIsLoggedReportedAndReturned) {
  auto mark = test::LogCapture::get().size();
  testing::internal::CaptureStderr();
  auto error = run_on_context_thread([] { core::fault("version text does not parse"); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(err.starts_with("thread 'generated kesto context creation' panicked at ")) << err;
  EXPECT_TRUE(err.ends_with(":\nversion text does not parse\n")) << err;
  auto log = test::LogCapture::get().since(mark);
  EXPECT_NE(log.find("ERROR veltrom_desktop_kesto_lib::core::logging: uncaught panic panic=panicked at "),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace veltrom::app
