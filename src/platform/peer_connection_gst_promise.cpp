#include "platform/peer_connection_gst_promise.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "platform/peer_connection_gst_state.hpp"
#include "platform/peer_connection_gst_util.hpp"

namespace veltrom::platform::gst {

// The reply is read in the promise's change function (on a webrtcbin thread), and the completion
// is posted; nothing waits there.
struct PromiseJob {
  PromiseReply on_reply;
  std::atomic<bool> done{false};

  ~PromiseJob() {
    if (!done) on_reply(nullptr, std::string("the promise was dropped without a reply"));
  }
};

namespace {

void answer(GstPromise* promise, PromiseJob* job) {
  if (job->done.exchange(true)) return;
  // Already decided when the change function runs: this returns at once.
  const GstPromiseResult result = gst_promise_wait(promise);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    // Only the connection's close interrupts a promise of its own.
    job->on_reply(nullptr,
                  std::string(result == GST_PROMISE_RESULT_EXPIRED ? "promise expired" : "the connection is closed"));
    return;
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (reply != nullptr && gst_structure_has_field_typed(reply, "error", G_TYPE_ERROR)) {
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error_text(error, "webrtcbin reported an error");
    g_clear_error(&error);
    job->on_reply(reply, std::move(text));
    return;
  }
  job->on_reply(reply, std::nullopt);
}

// The job is made on a worker, answered on webrtcbin's thread and freed by whichever drops the
// promise last.
void promise_changed(GstPromise* promise, gpointer data) {
  take_over(data);
  answer(promise, static_cast<PromiseJob*>(data));
  hand_over(data);
}

void promise_job_free(gpointer data) {
  take_over(data);
  delete static_cast<PromiseJob*>(data);
}

// Gives back the connection's reference once it has read the job for the last time. The job goes
// with the last reference, which may be the stack's, dropped later on the stack's thread: only
// GStreamer's reference count orders that free after the reads here, and the sanitizer does not
// see it.
void let_go(const HeldPromise& held) {
  hand_over(held.job);
  gst_promise_unref(held.promise);
}

}  // namespace

GstPromise* hold_promise(const std::shared_ptr<PeerShared>& shared, std::vector<HeldPromise>& held,
                         PromiseReply on_reply) {
  auto* job = new PromiseJob{
      [shared, on_reply = std::move(on_reply)](const GstStructure* reply, std::optional<std::string> error) {
        on_reply(reply, std::move(error));
        { std::lock_guard lock(shared->mu); }  // a close that reads the promises waits meanwhile
        shared->answered.notify_all();
      }};
  hand_over(job);
  GstPromise* promise = gst_promise_new_with_change_func(promise_changed, job, promise_job_free);
  std::vector<HeldPromise> answered;
  {
    std::lock_guard lock(shared->mu);
    std::erase_if(held, [&answered](const HeldPromise& h) {
      if (!h.job->done) return false;
      answered.push_back(h);
      return true;
    });
    held.push_back({gst_promise_ref(promise), job});
  }
  for (const HeldPromise& h : answered) let_go(h);
  return promise;
}

bool all_answered(const std::vector<HeldPromise>& held) {
  return std::ranges::all_of(held, [](const HeldPromise& h) { return h.job->done.load(); });
}

void answer_as_closed(const std::vector<HeldPromise>& promises) {
  for (const HeldPromise& held : promises) {
    gst_promise_interrupt(held.promise);
    let_go(held);
  }
}

}  // namespace veltrom::platform::gst
