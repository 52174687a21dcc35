/*
 * Runs a callable on a freshly made thread with a stack size of its own and blocks until it ends.
 * A job record on the caller's stack carries the callable in and a caught exception out, so a
 * failure crosses the thread boundary as a value.
 */
#include "app/context_thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "core/fault.hpp"
#include "core/logging.hpp"

namespace veltrom::app {

std::exception_ptr run_on_context_thread(const std::function<void()>& build) {
  struct Job {
    // A reference is enough: the join below keeps the caller's frame, and so the callable, alive
    // until the thread has ended.
    const std::function<void()>& build;
    std::exception_ptr error;
  } job{build, nullptr};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        // The kernel keeps 15 bytes of a thread's name.
        char name[16];
        // The 32-character name is cut to its first 15, "generated kesto". strncpy writes no
        // terminator when it cuts, hence the next line.
        std::strncpy(name, kContextThreadName, sizeof name - 1);
        name[sizeof name - 1] = '\0';
        pthread_setname_np(pthread_self(), name);
        try {
          job->build();
        } catch (...) {
          job->error = std::current_exception();
          core::log_panic(job->error);
          std::string report =
              std::string("thread '") + kContextThreadName + "' " + core::panic_description(job->error) + "\n";
          (void)!::write(2, report.data(), report.size());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) core::fault(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  return job.error;
}

}  // namespace veltrom::app
