#pragma once

// The one runner of every REST operation family: the session generation noted, the access
// token, the operation's checks and request, the exchange, on HTTP 401 one forced refresh and one
// resend, and the generation compared again. The families differ only by a `FramePolicy`.
//
//   auto answer = co_await ops::run_operation(sessions, policy, [&](const ops::Frame& frame) {
//     return ops::build_request(op, frame);
//   });
//
// Steps, in order:
//   1. the generation, copied under the session lock;
//   (policy.checks_before_token: the request is built here, before any token is asked for)
//   2. ensure_access_token without force; its failure ends the call;
//   (policy.own_user_id: the signed-in user's id, else "not authenticated")
//   3. the request is built (the operation's checks); a refused argument ends the call;
//   4. the exchange; its failure ends the call at once;
//   5. on an answer of exactly 401 (unless policy.resend_after_401 is off), or on a failed
//      exchange that carries the HTTP status 401 (with policy.resend_after_failure_401): a forced
//      refresh (its failure ends the call), then, when the generation has moved, "session
//      changed" without a resend (the resend would act under another account); otherwise the
//      same request once more with the new token, whose answer or failure stands;
//   6. the generation again: moved means "session changed" and the answer is dropped;
//   7. the answer, every HTTP status included.
// Without policy.compares_generation a change of session is never reported: the answer is kept,
// and when the session changed before the forced refresh, or during it, the first answer or
// failure stands without a resend.
// The session lock is held only to copy a field, never across a wait. Logging (only with
// policy.log) names the method, the path without its query and the status: never a body, a
// token or a header.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ops/request.hpp"
#include "runtime/task.hpp"
#include "session/session_manager.hpp"

namespace veltrom::ops {

// The log events of a family that writes them: an info event for the first answer and for the
// answer of the resend (fields method, path, status), a warning when a result is dropped for a
// changed session (field path).
struct FrameLog {
  std::string_view target;
  std::string_view answered;
  std::string_view resent;
  std::string_view dropped;
};

struct FramePolicy {
  bool checks_before_token = false;  // build and check the request before asking for a token
  bool resend_after_401 = true;      // one forced refresh and one resend on HTTP 401
  bool own_user_id = false;          // read the signed-in user's id after the token
  const FrameLog* log = nullptr;     // the family's log events; none when null
  // A failed exchange that carries the HTTP status 401 (a transfer that reports the status as its
  // failure) also leads to the forced refresh and one resend.
  bool resend_after_failure_401 = false;
  bool compares_generation = true;  // drop the answer with "session changed" when it moved
};

using BuildRequest = std::function<Checked<OpRequest>(const Frame&)>;

rt::Task<Checked<ApiResponse>> run_operation(session::SessionManager& sessions, const FramePolicy& policy,
                                             BuildRequest build);

// The session's generation, copied under its lock.
std::uint64_t session_generation(session::SessionManager& sessions);

// The path up to its query: what log events may show of a path.
std::string_view path_without_query(std::string_view path) noexcept;

}  // namespace veltrom::ops
