// The promises a connection hands to the stack, answered by stand-ins for webrtcbin's thread. Like
// webrtcbin, a stand-in replies and gives its own reference back only afterwards: the job of a
// promise then goes on the stand-in's thread, after the connection has read it and let it go.

// The connection's state holds webrtcbin's types, whose library GStreamer marks unstable.
#define GST_USE_UNSTABLE_API 1

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <string>
#include <thread>
#include <vector>

#include "platform/peer_connection_gst_promise.hpp"
#include "platform/peer_connection_gst_state.hpp"

namespace veltrom::platform::gst {
namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

// A moment a stand-in waits for, told through GLib's mutex and condition and a relaxed flag. The
// sanitizer sees none of them order anything (GLib is not instrumented), as it does not see
// webrtcbin's own: the wait orders the threads without telling it so, and it sees only what the
// connection itself tells.
class Moment {
 public:
  Moment() {
    g_mutex_init(&mu_);
    g_cond_init(&cv_);
  }
  ~Moment() {
    g_mutex_clear(&mu_);
    g_cond_clear(&cv_);
  }
  Moment(const Moment&) = delete;
  Moment& operator=(const Moment&) = delete;

  void tell() {
    g_mutex_lock(&mu_);
    told_.store(true, std::memory_order_relaxed);
    g_cond_broadcast(&cv_);
    g_mutex_unlock(&mu_);
  }
  // Whether it was told within the deadline.
  bool wait() {
    const gint64 end = g_get_monotonic_time() + std::chrono::microseconds(kDeadline).count();
    g_mutex_lock(&mu_);
    while (!told_.load(std::memory_order_relaxed) && g_cond_wait_until(&cv_, &mu_, end)) {
    }
    const bool told = told_.load(std::memory_order_relaxed);
    g_mutex_unlock(&mu_);
    return told;
  }

 private:
  GMutex mu_;
  GCond cv_;
  std::atomic<bool> told_{false};
};

// What the replies of the promises told, in the order they came.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> told;  // "reply" or the error

  PromiseReply on_reply(const std::shared_ptr<int>& token) {
    return [this, token](const GstStructure* reply, std::optional<std::string> error) {
      {
        std::lock_guard lock(mu);
        told.push_back(error ? *error : reply != nullptr ? "reply" : "no reply");
      }
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return told.size() >= count; });
  }
};

// Stands in for webrtcbin's thread: holds a reference to the promise, replies at once, tells that
// it has, and gives its reference back once `release` is told.
class StandIn {
 public:
  StandIn(GstPromise* promise, Moment& release)
      : thread_([this, promise = gst_promise_ref(promise), &release] {
          gst_promise_reply(promise, gst_structure_new_empty("application/x-gst-promise"));
          {
            std::lock_guard lock(mu_);
            replied_ = true;
          }
          cv_.notify_all();
          release.wait();
          gst_promise_unref(promise);
        }) {}
  ~StandIn() { thread_.join(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  bool replied() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return replied_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool replied_ = false;
  std::thread thread_;  // last: started once the rest is in place
};

// Three promises answered at about the same moment, each on a thread of its own, then let go by
// the connection while each stand-in still holds its reference: by the connection's next call, or
// by its close. Each job goes with the stand-in's reference, after the connection's reads; every
// reply is told once, and the promise still held at the end is answered by the close, as closed.
TEST(PeerConnectionPromises, AnsweredPromisesLetGoWhileTheStackStillHoldsThem) {
  gst_init(nullptr, nullptr);
  constexpr int kAnswered = 3;
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "let go by the close" : "let go by the next call");
    auto shared = std::make_shared<PeerShared>();
    std::vector<HeldPromise> held;
    Replies replies;
    Moment release;
    std::vector<std::weak_ptr<int>> jobs;
    auto hold = [&] {
      auto token = std::make_shared<int>(0);
      jobs.push_back(token);
      return hold_promise(shared, held, replies.on_reply(token));
    };
    std::vector<std::unique_ptr<StandIn>> stack;
    for (int i = 0; i < kAnswered; ++i) {
      GstPromise* promise = hold();
      stack.push_back(std::make_unique<StandIn>(promise, release));
      gst_promise_unref(promise);
    }
    for (const auto& stand_in : stack) ASSERT_TRUE(stand_in->replied());
    ASSERT_TRUE(replies.wait_for(kAnswered));

    // What a close does: what the stack has answered, and what it has not, is taken and let go.
    auto close = [&] {
      std::vector<HeldPromise> taken;
      {
        std::lock_guard lock(shared->mu);
        EXPECT_EQ(all_answered(held), by_close);
        taken.swap(held);
      }
      answer_as_closed(taken);
    };
    if (by_close) {
      close();
    } else {
      GstPromise* next = hold();
      EXPECT_EQ(held.size(), 1u) << "the answered promises are let go";
      gst_promise_unref(next);
    }
    for (int i = 0; i < kAnswered; ++i) EXPECT_FALSE(jobs[i].expired()) << "the stack still holds promise " << i;
    release.tell();
    stack.clear();
    for (const auto& job : jobs | std::views::take(kAnswered)) EXPECT_TRUE(job.expired());
    if (!by_close) close();
    for (const auto& job : jobs) EXPECT_TRUE(job.expired());
    std::vector<std::string> told(kAnswered, "reply");
    if (!by_close) told.emplace_back("the connection is closed");
    std::lock_guard lock(replies.mu);
    EXPECT_EQ(replies.told, told);
  }
}

}  // namespace
}  // namespace veltrom::platform::gst
