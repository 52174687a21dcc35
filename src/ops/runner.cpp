/*
 * Carries one request through token, send and a possible single resend, while the session may
 * change during each wait. The generation read at the start is the reference point: later reads
 * are compared with it to decide whether a resend or an answer still belongs to the account that
 * began the call. The request is built once, before or after the token depending on the policy,
 * and reused unchanged for the resend. Session reads copy their value out under the lock, so no
 * lock is held across a co_await.
 */
#include "ops/runner.hpp"

#include <utility>

#include "core/logging.hpp"
#include "session/refresh.hpp"

namespace veltrom::ops {

namespace {

// Gives nullopt when the record holds no user; run_operation turns that into "not authenticated".
std::optional<std::int64_t> own_user_id(session::SessionManager& sessions) {
  return sessions.locked([](const session::SessionRecord& r) -> std::optional<std::int64_t> {
    if (!r.user) return std::nullopt;
    return r.user->id;
  });
}

// One exchange of the request with the token. GCC 12: the task is a named local before co_await.
rt::Task<Checked<ApiResponse>> send(const OpRequest& request, const std::string& token) {
  // A custom exchange replaces the JSON call altogether, so the request's body is not read here.
  // It is invoked again for a resend, with the new token.
  if (request.exchange) {
    auto exchange = request.exchange(token);
    co_return co_await std::move(exchange);
  }
  auto call = session::http::http_request_json(request.method, request.path, request.body, token);
  co_return co_await std::move(call);
}

// The family's event for an answer (`which` names the first answer's or the resend's message).
void log_answer(const FramePolicy& policy, std::string_view FrameLog::*which, const OpRequest& request,
                std::uint16_t status) {
  if (policy.log == nullptr) return;
  VLOG_INFO(policy.log->target, policy.log->*which, core::field("method", session::http::method_name(request.method)),
            core::field("path", path_without_query(request.path)), core::field("status", status));
}

// Logs the warning if the family logs at all, then hands back the error that replaces the answer.
Checked<ApiResponse> session_changed(const FramePolicy& policy, const OpRequest& request) {
  if (policy.log != nullptr) {
    VLOG_WARN(policy.log->target, policy.log->dropped, core::field("path", path_without_query(request.path)));
  }
  return std::unexpected(invalid("session changed"));
}

// The session changed since the call began (never, for a family that does not compare).
bool moved(session::SessionManager& sessions, const FramePolicy& policy, std::uint64_t start) {
  return policy.compares_generation && session_generation(sessions) != start;
}

}  // namespace

std::uint64_t session_generation(session::SessionManager& sessions) {
  return sessions.locked([](const session::SessionRecord& r) { return r.generation; });
}

// Without a "?" find gives npos and substr keeps the whole path; "/a?b=1" gives "/a". The view
// points into the caller's string.
std::string_view path_without_query(std::string_view path) noexcept { return path.substr(0, path.find('?')); }

rt::Task<Checked<ApiResponse>> run_operation(session::SessionManager& sessions, const FramePolicy& policy,
                                             BuildRequest build) {
  // Read before the first wait; a later read would miss a session change that happens while the
  // token is fetched.
  const std::uint64_t start = session_generation(sessions);

  std::optional<OpRequest> request;
  if (policy.checks_before_token) {
    // The user's id is not read yet, so a builder run here sees own_id 0.
    auto built = build(Frame{});
    if (!built) co_return std::unexpected(std::move(built.error()));
    request = std::move(*built);
  }

  auto first_token = session::ensure_access_token(sessions, false);
  auto token = co_await std::move(first_token);
  if (!token) co_return std::unexpected(std::move(token.error()));

  Frame frame;
  if (policy.own_user_id) {
    auto id = own_user_id(sessions);
    if (!id) co_return std::unexpected(invalid("not authenticated"));
    frame.own_id = *id;
  }
  if (!request) {
    auto built = build(frame);
    if (!built) co_return std::unexpected(std::move(built.error()));
    request = std::move(*built);
  }

  auto first = send(*request, *token);
  auto response = co_await std::move(first);
  // An answer with status 401 and a failure carrying 401 are governed by separate flags, so a
  // family can retry one and not the other.
  const bool refused_401 = response ? policy.resend_after_401 && response->status == 401
                                    : policy.resend_after_failure_401 && response.error().http_status() == 401;
  // Any other failure is returned as it is, without the generation comparison.
  if (!response && !refused_401) co_return response;
  if (response) log_answer(policy, &FrameLog::answered, *request, response->status);

  // A family that never reports a change of session keeps what the first send gave once the
  // session has changed: a resend would act under another account.
  const auto changed = [&] { return session_generation(sessions) != start; };
  // Tested before the refresh, so that no refresh is forced on a session that is no longer the
  // caller's.
  if (refused_401 && !policy.compares_generation && changed()) co_return response;
  if (refused_401) {
    auto refresh = session::ensure_access_token(sessions, true);
    auto fresh = co_await std::move(refresh);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    // The refresh itself waits, so the generation is compared again before the new token is used.
    if (changed()) {
      if (!policy.compares_generation) co_return response;
      co_return session_changed(policy, *request);
    }
    auto second = send(*request, *fresh);
    response = co_await std::move(second);
    if (!response) co_return response;
    // A second 401 is logged and returned like any other status; there is no further retry.
    log_answer(policy, &FrameLog::resent, *request, response->status);
  }

  // Catches a change that happened during the first send or the resend.
  if (moved(sessions, policy, start)) co_return session_changed(policy, *request);
  co_return response;
}

}  // namespace veltrom::ops
