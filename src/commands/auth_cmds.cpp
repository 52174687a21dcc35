/*
 * Signs users in and out, restores their session and runs the account requests around it. A
 * typical command checks its arguments, sends one request through post and turns the answer into
 * JSON; an accepted sign-in also goes through apply_answer, which fills the shared SessionManager.
 * Work on the credential store and session file runs on the blocking pool while the coroutine
 * waits. A failed request becomes a command error, whereas an HTTP refusal is mostly returned as
 * an ordinary result. A sign-out the service did not confirm is stored by auth_logout and sent
 * again by a later auth_restore_session.
 */
#include "commands/auth_cmds.hpp"

#include "commands/oauth_desktop.hpp"
#include "core/logging.hpp"
#include "dispatch/state.hpp"
#include "json/map.hpp"
#include "json/parse.hpp"
#include "json/value.hpp"
#include "runtime/runtime.hpp"
#include "session/http/json_client.hpp"
#include "session/refresh.hpp"
#include "session/restore.hpp"
#include "session/session_manager.hpp"
#include "session/store.hpp"
#include "text/names.hpp"

namespace veltrom::commands {

using core::CommandError;
using session::AuthState;
using session::SessionManager;
using session::SessionRecord;
namespace http = session::http;

namespace {

// The unexpected value converts both to the expected types of the helpers and to CommandResult, so
// helpers and coroutines can return it directly.
std::unexpected<CommandError> invalid(std::string text) {
  return std::unexpected(CommandError::invalid_input(std::move(text)));
}

// A name-like argument through the name check (trimmed), its fault as InvalidInput.
std::expected<std::string_view, CommandError> checked_name(std::string_view value) {
  // Trimming affects only the returned view, not the caller's string. auth_login sends the trimmed
  // view; the other commands here use the call as a check and send the text as it arrived.
  auto name = text::validate_name(value);
  if (!name) return invalid(std::string(text::name_fault_text(name.error())));
  return *name;
}

// The member of an object body, whatever its JSON type; null when the body is no object or
// lacks it.
json::Value member_or_null(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  // The member is copied, so the result stays valid after the body is gone.
  return v != nullptr ? *v : json::Value(nullptr);
}

// {"message", "ok", "status"}: the service's verdict on a request that signs nobody in.
json::Value auth_outcome(const http::ApiResponse& response) {
  // The HTTP status alone decides ok: 200 gives true, 409 gives false with status 409. In both
  // cases the command itself succeeds, so the page has to look at ok. A missing message becomes
  // null.
  return json::map({{"message", member_or_null(json::members_of(response.body, {"message"}), "message")},
                    {"ok", response.status < 400},
                    {"status", response.status}});
}

// The answer to a refused sign-in, from the two texts it takes of the body.
json::Value refusal(const http::ApiResponse& response) {
  // This is a plain value, not an error: the page receives a refused sign-in as a completed
  // command, while a request that got no answer ends as a CommandError.
  return session::auth_error_body(response.status,
                                  json::members_of(response.body, {"code", "message"}, json::Keep::strings));
}

bool requires_sms_step(const json::Value& body) {
  // Only a JSON boolean true asks for the SMS step. A missing member, the number 1 or the string
  // "true" counts as no, and auth_login then treats the answer as a finished sign-in.
  const json::Value* v = body.find("requiresSmsVerification");
  return v != nullptr && v->is_bool() && v->as_bool();
}

dispatch::CommandResult snapshot_result(SessionManager& sessions) {
  // The snapshot is already serialized text and is passed through raw, which keeps its members in
  // their own order instead of the byte order of a map.
  return dispatch::JsonText::raw(session::serialize_auth_snapshot(session::auth_snapshot(sessions)));
}

// Establishes the session from an accepted answer; the credential store and the session file
// are written on the blocking pool.
rt::Task<std::expected<void, CommandError>> apply_answer(SessionManager& sessions, const json::Value& body) {
  // The lambda borrows sessions and body, so both must outlive this task. The callers keep the
  // answer in a local of their own coroutine frame until the wait is over.
  auto apply = rt::blocking([&sessions, &body] { return session::apply_auth_response(sessions, body); });
  auto applied = co_await apply;
  co_return applied;
}

// One POST to the auth API without a bearer token.
rt::Task<std::expected<http::ApiResponse, CommandError>> post(std::string path, json::Value body) {
  // An HTTP error status arrives here as a response, not as an error, so a caller has to check the
  // status as well as the expected.
  auto request = http::http_request_json(http::Method::Post, std::move(path), std::move(body), std::nullopt);
  auto response = co_await std::move(request);
  co_return response;
}

// Fetches a public list with neither body nor bearer token. The status is not examined here; the
// whole response is handed to to_json, and only a failed request becomes an error.
rt::Task<dispatch::CommandResult> catalogue(std::string path) {
  auto request = http::http_request_json(http::Method::Get, std::move(path), std::nullopt, std::nullopt);
  auto response = co_await std::move(request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return http::to_json(std::move(*response));
}

}  // namespace

json::Result<LoginArgs> read_login_args(const json::Value& v) {
  LoginArgs a;
  json::Record r(v, "struct LoginArgs");
  // The order of these calls is also the order of the values when the arguments come as an array,
  // so it must stay in step with the struct. Email and password are required; the other three may
  // be missing.
  r.field("email", a.email)
      .field("password", a.password)
      .default_field("rememberMe", a.remember_me)
      .default_field("deviceId", a.device_id)
      .default_field("captchaToken", a.captcha_token);
  return r.finish(std::move(a));
}

json::Result<RegisterArgs> read_register_args(const json::Value& v) {
  RegisterArgs a;
  json::Record r(v, "struct RegisterArgs");
  // Username, email and password are required. A missing legalAccepted leaves the value false, and
  // that is what auth_register then sends. As with LoginArgs, moving a line changes the meaning of
  // an array argument.
  r.field("username", a.username)
      .field("email", a.email)
      .field("password", a.password)
      .default_field("displayName", a.display_name)
      .default_field("legalAccepted", a.legal_accepted)
      .default_field("deviceId", a.device_id);
  return r.finish(std::move(a));
}

// ---- password sign-in and the SMS step -----------------------------------------------------

rt::Task<dispatch::CommandResult> auth_login(dispatch::Invocation& call) {
  // Signs in with email and password. There are three outcomes besides an error: a refusal body,
  // an SMS challenge that leaves the session unestablished, or an established session with its
  // user and session id.
  SessionManager& sessions = *call.state.sessions;
  LoginArgs args = call.args.read("args", read_login_args);
  // An absent token and an empty one are treated alike: neither is sent. The log records only
  // whether there is one, not its text.
  bool captcha = args.captcha_token && !args.captcha_token->empty();
  VLOG_INFO(kAuthLogTarget, "auth_login start", core::field("captcha", captcha),
            core::field("remember", args.remember_me));

  auto email = checked_name(args.email);
  if (!email) co_return std::unexpected(std::move(email.error()));
  // The limit counts bytes, not characters, and the password is not trimmed: 256 bytes pass, 257
  // are refused. The minimum length of registration is not applied here.
  if (args.password.empty() || args.password.size() > kMaxLoginPasswordBytes) co_return invalid("invalid password");
  // Set only after the email and password checks, so a refusal by either leaves the session state
  // as it was.
  sessions.locked([](SessionRecord& r) { r.state = AuthState::Authenticating; });

  // The email goes out trimmed. rememberMe is sent as true whatever the page asked for;
  // args.remember_me is used only in the log line above.
  json::Value body = json::map({{"email", std::string(*email)},
                                {"password", args.password},
                                {"rememberMe", true},
                                {"deviceId", args.device_id}});
  if (captcha) {
    if (args.captcha_token->size() > kMaxCaptchaTokenBytes) co_return invalid("invalid captcha token");
    json::put(body, "captchaToken", *args.captcha_token);
  }

  auto request = post("/auth/login", std::move(body));
  auto response = co_await std::move(request);
  if (!response) {
    // The error has to be logged before the next statement moves it out of the response.
    VLOG_WARN(kAuthLogTarget, "auth_login request failed", core::display("error", response.error().text()));
    co_return std::unexpected(std::move(response.error()));
  }
  VLOG_INFO(kAuthLogTarget, "auth_login response", core::field("status", response->status));
  // Any status from 400 up ends here, before the body is read as a sign-in answer, so a refusal
  // can't reach apply_answer.
  if (response->status >= 400) co_return refusal(*response);
  const json::Value answer = http::body_tree(*response);

  if (requires_sms_step(answer)) {
    // No session exists yet. The page passes challengeToken back to auth_verify_login_sms together
    // with the code, or to auth_resend_login_sms for a new one. Members the service left out are
    // null.
    co_return json::map({{"challengeToken", member_or_null(answer, "challengeToken")},
                         {"expiresInSec", member_or_null(answer, "expiresInSec")},
                         {"maskedPhone", member_or_null(answer, "maskedPhone")},
                         {"ok", true},
                         {"rememberMe", true},
                         {"requiresSmsVerification", true}});
  }
  auto apply = apply_answer(sessions, answer);
  auto applied = co_await std::move(apply);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  // User and session id are read back from the session that apply_answer has just set up;
  // accessRestriction exists only in the answer and is null when missing there.
  auto user = session::auth_snapshot(sessions).user;
  auto session_id = session::auth_snapshot(sessions).session_id;
  co_return json::map({{"accessRestriction", member_or_null(answer, "accessRestriction")},
                       {"ok", true},
                       {"sessionId", session_id},
                       {"user", session::public_user_to_value(user)}});
}

rt::Task<dispatch::CommandResult> auth_verify_login_sms(dispatch::Invocation& call) {
  // Second half of an SMS sign-in: it trades the challenge token from auth_login and the code for
  // a full answer, which goes through the same refusal and apply_answer path as a password
  // sign-in.
  SessionManager& sessions = *call.state.sessions;
  std::string challenge_token = call.args.string("challengeToken");
  std::string code = call.args.string("code");
  (void)call.args.boolean("rememberMe");  // required, but the service is always asked to remember
  std::optional<std::string> device_id = call.args.optional_string("deviceId");

  // Both values are only checked here; the request below carries them unchanged.
  if (auto ok = checked_name(challenge_token); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = checked_name(code); !ok) co_return std::unexpected(std::move(ok.error()));

  auto request = post(
      "/auth/login/sms/verify",
      json::map({{"challengeToken", challenge_token}, {"code", code}, {"deviceId", device_id}, {"rememberMe", true}}));
  auto response = co_await std::move(request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  if (response->status >= 400) co_return refusal(*response);
  const json::Value answer = http::body_tree(*response);
  auto apply = apply_answer(sessions, answer);
  auto applied = co_await std::move(apply);
  if (!applied) co_return std::unexpected(std::move(applied.error()));
  co_return json::map({{"ok", true}, {"user", session::public_user_to_value(session::auth_snapshot(sessions).user)}});
}

rt::Task<dispatch::CommandResult> auth_resend_login_sms(dispatch::Invocation& call) {
  std::string challenge_token = call.args.string("challengeToken");
  // Asks for another code for the same challenge and leaves the session alone. Unlike the verify
  // step, a refusal is not turned into an auth error body: the page gets ok false with the status
  // and message.
  if (auto ok = checked_name(challenge_token); !ok) co_return std::unexpected(std::move(ok.error()));
  auto request = post("/auth/login/sms/resend", json::map({{"challengeToken", challenge_token}}));
  auto response = co_await std::move(request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  const json::Value answer = json::members_of(response->body, {"maskedPhone", "message"});
  co_return json::map({{"maskedPhone", member_or_null(answer, "maskedPhone")},
                       {"message", member_or_null(answer, "message")},
                       {"ok", response->status < 400},
                       {"status", response->status}});
}

// ---- registration and e-mail verification --------------------------------------------------

rt::Task<dispatch::CommandResult> auth_register(dispatch::Invocation& call) {
  // Creates the account without signing in: the session is not touched, and the answer is only the
  // verdict built by auth_outcome.
  RegisterArgs args = call.args.read("args", read_register_args);
  if (auto ok = checked_name(args.username); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = checked_name(args.email); !ok) co_return std::unexpected(std::move(ok.error()));
  // Both limits are in bytes and inclusive: 7 bytes are refused, 8 and 256 pass, 257 are refused.
  if (args.password.size() < kMinRegisterPasswordBytes || args.password.size() > kMaxLoginPasswordBytes) {
    co_return invalid("invalid password");
  }
  auto request = post("/auth/register", json::map({{"deviceId", args.device_id},
                                                   {"displayName", args.display_name},
                                                   {"email", args.email},
                                                   {"legalAccepted", args.legal_accepted},
                                                   {"password", args.password},
                                                   {"username", args.username}}));
  auto response = co_await std::move(request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return auth_outcome(*response);
}

rt::Task<dispatch::CommandResult> auth_verify_email(dispatch::Invocation& call) {
  // Confirms the address with the mailed code. Success signs nobody in, so a session still needs a
  // separate sign-in.
  std::string email = call.args.string("email");
  std::string code = call.args.string("code");
  if (auto ok = checked_name(email); !ok) co_return std::unexpected(std::move(ok.error()));
  if (auto ok = checked_name(code); !ok) co_return std::unexpected(std::move(ok.error()));
  auto request = post("/auth/verify-email", json::map({{"code", code}, {"email", email}}));
  auto response = co_await std::move(request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return auth_outcome(*response);
}

rt::Task<dispatch::CommandResult> auth_resend_verification(dispatch::Invocation& call) {
  // Only the email is needed. A refusal by the service comes back as ok false with its status, not
  // as a command error.
  std::string email = call.args.string("email");
  if (auto ok = checked_name(email); !ok) co_return std::unexpected(std::move(ok.error()));
  auto request = post("/auth/resend-verification", json::map({{"email", email}}));
  auto response = co_await std::move(request);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return auth_outcome(*response);
}

// ---- restore, status, sign-out ------------------------------------------------------------

rt::Task<void> retry_pending_logout(std::shared_ptr<SessionManager> sessions) {
  // This coroutine is spawned and nobody waits for it, so it owns a shared_ptr: the manager stays
  // alive until the last step, and the lambdas can refer to the copy in this frame.
  auto load = rt::blocking([&sessions] { return session::load_pending_logout(sessions->credentials()); });
  auto pending = co_await load;
  // Two levels are tested: the outer one is a failed load, the inner one means no sign-out is
  // pending. Either way there is nothing to send.
  if (!pending || !*pending) co_return;
  auto request = post("/auth/logout", json::map({{"refreshToken", **pending}}));
  auto response = co_await std::move(request);
  // A 401 or 404 is still an answer, so the stored token is forgotten. A 503 or a failed request
  // keeps it for the next attempt.
  if (!response || response->status >= 500) co_return;
  auto forget = rt::blocking([&sessions] { (void)session::delete_pending_logout(sessions->credentials()); });
  co_await forget;
}

rt::Task<dispatch::CommandResult> auth_restore_session(dispatch::Invocation& call) {
  SessionManager& sessions = *call.state.sessions;
  // With a live session neither the disk nor the network is used, so repeated calls are cheap.
  if (session::auth_snapshot(sessions).authenticated) co_return snapshot_result(sessions);

  // Runs beside the restore and doesn't delay it. Without a current runtime the retry is skipped
  // and the stored sign-out stays where it is.
  if (rt::Runtime* runtime = rt::Runtime::current()) rt::spawn(*runtime, retry_pending_logout(call.state.sessions));

  auto restore = rt::blocking([&sessions] { return session::restore_session_from_disk(sessions); });
  auto restored = co_await restore;
  // A failure to restore from disk is the one error this command returns; later trouble shows only
  // in the snapshot.
  if (!restored) co_return std::unexpected(std::move(restored.error()));

  auto after_disk = session::auth_snapshot(sessions);
  VLOG_INFO(kAuthLogTarget, "auth_restore: after disk",
            core::field("state", session::auth_state_name(after_disk.state)),
            core::field("has_refresh", after_disk.has_refresh));
  // The disk can yield a session whose access token is out of date; it is renewed before the page
  // sees the result. A failed refresh is logged and not returned, so the page must read the state
  // in the snapshot.
  if (session::auth_snapshot(sessions).state == AuthState::Expired) {
    auto refresh = session::ensure_access_token(sessions, true);
    auto token = co_await std::move(refresh);
    if (token) {
      VLOG_INFO(kAuthLogTarget, "auth_restore: refresh ok");
    } else {
      VLOG_WARN(kAuthLogTarget, "auth_restore: refresh failed", core::display("error", token.error().text()));
    }
  }
  // Taken anew, because the refresh may have changed the state since after_disk.
  auto done = session::auth_snapshot(sessions);
  VLOG_INFO(kAuthLogTarget, "auth_restore: done", core::field("state", session::auth_state_name(done.state)),
            core::field("authenticated", done.authenticated));
  co_return snapshot_result(sessions);
}

rt::Task<dispatch::CommandResult> auth_session_status(dispatch::Invocation& call) {
  // Reports the session as it stands in memory, with no disk restore and no refresh.
  co_return snapshot_result(*call.state.sessions);
}

rt::Task<dispatch::CommandResult> auth_logout(dispatch::Invocation& call) {
  SessionManager& sessions = *call.state.sessions;
  // Both tokens are taken before anything is cleared, because the request to the service needs
  // them after the generation has moved on.
  auto find = rt::blocking([&sessions] { return session::current_refresh_token(sessions); });
  std::optional<std::string> refresh_token = co_await find;
  // Copied out under the lock, so the lock isn't held while the request is awaited.
  auto access_token = sessions.locked([](const SessionRecord& r) { return r.access_token; });
  // Commands that noted the generation before this point drop their answers.
  sessions.locked([](SessionRecord& r) { ++r.generation; });

  // Stays true when there is no refresh token, since then nothing is sent to the service.
  bool server_revoked = true;
  if (refresh_token) {
    json::Value body = json::map({{"refreshToken", *refresh_token}});
    if (access_token) json::put(body, "accessToken", *access_token);
    auto request = post("/auth/logout", std::move(body));
    auto response = co_await std::move(request);
    // Same limit as in retry_pending_logout: a 401 counts as done, while a 503 or a failed request
    // leaves the token to be revoked later.
    if (!response || response->status >= 500) {
      server_revoked = false;
      // Keeps the refresh token for retry_pending_logout. The result is ignored, so a failure to
      // store it does not stop the local sign-out.
      auto keep = rt::blocking(
          [&sessions, &refresh_token] { (void)session::store_pending_logout(sessions.credentials(), *refresh_token); });
      co_await keep;
    }
  }
  // Runs whatever the service answered: an unreachable service can't keep the user signed in
  // locally. The page learns of it only through serverRevoked.
  auto clear = rt::blocking([&sessions] { session::clear_session(sessions); });
  co_await clear;
  co_return json::map({{"ok", true}, {"serverRevoked", server_revoked}});
}

// ---- catalogues and the socket token -------------------------------------------------------

rt::Task<dispatch::CommandResult> auth_oauth_providers(dispatch::Invocation&) {
  auto fetch = catalogue("/auth/oauth/providers");
  auto result = co_await std::move(fetch);
  co_return result;
}

rt::Task<dispatch::CommandResult> auth_legal_documents(dispatch::Invocation&) {
  auto fetch = catalogue("/auth/legal-documents");
  auto result = co_await std::move(fetch);
  co_return result;
}

rt::Task<dispatch::CommandResult> auth_socket_access_token(dispatch::Invocation& call) {
  session::SessionManager& sessions = *call.state.sessions;
  auto refresh = session::ensure_access_token(sessions, false);
  auto token = co_await std::move(refresh);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return json::obj({{"accessToken", std::move(*token)}});
}

void register_auth_commands(dispatch::CommandTable& table) {
  // The second text lists the argument names, with "?" after an optional one; it has to match what
  // the handler reads. For example, "deviceId?" goes with optional_string("deviceId") in
  // auth_verify_login_sms.
  table.add_async("auth_restore_session", "", auth_restore_session);
  table.add_async("auth_session_status", "", auth_session_status);
  table.add_async("auth_login", "args", auth_login);
  table.add_async("auth_verify_login_sms", "challengeToken code rememberMe deviceId?", auth_verify_login_sms);
  table.add_async("auth_resend_login_sms", "challengeToken", auth_resend_login_sms);
  table.add_async("auth_register", "args", auth_register);
  table.add_async("auth_verify_email", "email code", auth_verify_email);
  table.add_async("auth_resend_verification", "email", auth_resend_verification);
  table.add_async("auth_oauth_desktop", "provider deviceId?", auth_oauth_desktop);
  table.add_async("auth_oauth_providers", "", auth_oauth_providers);
  table.add_async("auth_legal_documents", "", auth_legal_documents);
  table.add_async("auth_logout", "", auth_logout);
  table.add_async("auth_socket_access_token", "", auth_socket_access_token);
}

}  // namespace veltrom::commands
