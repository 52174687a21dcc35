#pragma once

// The promises a webrtcbin connection hands to the stack. Each is answered once: by the stack, on
// its own thread, or by the connection's close, as closed. The connection holds a reference to
// each until it has seen it answered or the close has answered it.

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrom::platform::gst {

struct PeerShared;
struct PromiseJob;

// Runs once for each promise, on the thread that answers it: with the stack's reply, or with an
// error (the stack's, or the close's).
using PromiseReply = std::function<void(const GstStructure* reply, std::optional<std::string> error)>;

// A promise handed to the stack, with its job, which lives as long as the promise: it goes with
// the promise's last reference, which may be the stack's, on the stack's thread.
struct HeldPromise {
  GstPromise* promise;  // a reference of its own
  const PromiseJob* job;
};

// A promise for the stack to answer with `on_reply`, held in `held` (under shared->mu) until the
// stack has answered it or the close takes it; the reference returned is the caller's. Those held
// that the stack has answered since are let go. Each answer is told on shared->answered.
GstPromise* hold_promise(const std::shared_ptr<PeerShared>& shared, std::vector<HeldPromise>& held,
                         PromiseReply on_reply);

// Whether the stack has answered every promise of `held` (read under the connection's mutex).
bool all_answered(const std::vector<HeldPromise>& held);

// The close's end of what it took from the connection: a promise the stack has not answered yet is
// answered as closed (the stack drops the work still queued as it stops, and a promise freed
// unanswered is a fault of its owner), and every one is let go.
void answer_as_closed(const std::vector<HeldPromise>& promises);

}  // namespace veltrom::platform::gst
