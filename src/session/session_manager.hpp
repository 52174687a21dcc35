#pragma once

// The one signed-in session of the back end.
//
// Every field is read and written under the manager's one lock, in short steps of plain copies;
// network calls, credential-store calls and file writes always happen with the lock released,
// and no other lock is taken while it is held. The page sees the session as an `AuthSnapshot`,
// which carries no token.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "json/value.hpp"

namespace veltrom::platform {
class CredentialStore;
}

namespace veltrom::session {

enum class AuthState : std::uint8_t {
  Unauthenticated,
  Authenticating,
  Authenticated,
  Refreshing,
  Expired,
  Revoked,
  LoggingOut,
};

// "unauthenticated", ..., "loggingOut": the form the page sees.
std::string_view auth_state_json(AuthState state) noexcept;
// "Unauthenticated", ..., "LoggingOut": the form log fields use.
std::string_view auth_state_name(AuthState state) noexcept;

struct PublicUser {
  std::int64_t id = 0;
  std::optional<std::string> email;
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar;
  std::optional<std::string> avatar_poster;

  friend bool operator==(const PublicUser&, const PublicUser&) = default;
};

struct AuthSnapshot {
  AuthState state = AuthState::Unauthenticated;
  bool authenticated = false;
  std::optional<PublicUser> user;
  bool remember_me = false;
  std::optional<std::int64_t> session_id;
  std::uint64_t generation = 0;
  bool has_refresh = false;

  friend bool operator==(const AuthSnapshot&, const AuthSnapshot&) = default;
};

// The fields of the session. Only touched through `SessionManager::locked`.
struct SessionRecord {
  AuthState state = AuthState::Unauthenticated;
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;  // present but empty is possible
  std::optional<PublicUser> user;
  bool remember_me = false;
  std::optional<std::int64_t> session_id;
  std::uint64_t generation = 0;
  bool refresh_in_flight = false;
};

class SessionManager {
 public:
  // Whole seconds since 1970-01-01 UTC; tests may give their own clock.
  using Clock = std::function<std::uint64_t()>;
  static std::uint64_t system_now() noexcept;

  // An empty session (every field at its initial value) that keeps its refresh token in `store`.
  explicit SessionManager(std::shared_ptr<platform::CredentialStore> store, Clock clock = &system_now);
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // Runs `step` on the record under the lock: one short step of field copies, nothing that waits.
  template <class F>
  decltype(auto) locked(F&& step) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(step)(record_);
  }

  // Runs `write`, a change of the stored session (the credential entry and session_public.json),
  // while no other such change runs: a writer that checks the generation inside `write` knows
  // that no sign-in or sign-out lands between its check and its write. `write` may take the
  // record lock; the record lock is never held while waiting here.
  template <class F>
  decltype(auto) store_exclusive(F&& write) {
    std::lock_guard lock(store_mutex_);
    return std::forward<F>(write)();
  }

  platform::CredentialStore& credentials() const noexcept { return *store_; }
  std::uint64_t now() const { return clock_(); }

 private:
  std::mutex mutex_;
  std::mutex store_mutex_;  // taken before mutex_, never after
  SessionRecord record_;
  std::shared_ptr<platform::CredentialStore> store_;
  Clock clock_;
};

// Sets the new session (state Authenticated, remember flag on, generation + 1), then stores the
// refresh token and writes session_public.json. When the refresh token cannot be stored, the
// record returns to what it held before (generation + 1 once more) and that failure is returned;
// when only the file cannot be written, the session stays set and that failure is returned.
std::expected<void, core::CommandError> establish_session(SessionManager& sessions, std::string access_token,
                                                          std::string refresh_token, PublicUser user,
                                                          std::optional<std::int64_t> session_id);

// Resets the session (generation + 1), then deletes the stored refresh token and
// session_public.json, ignoring failures.
void clear_session(SessionManager& sessions);

AuthSnapshot auth_snapshot(SessionManager& sessions);

// The refresh token in memory when present and not empty, else the stored one; none when neither
// exists or the store cannot be read.
std::optional<std::string> current_refresh_token(SessionManager& sessions);

// The access token of a sign-in or refresh answer: its "accessToken" text, or none when that is
// missing, not a text, or not a bearer token (letters, digits and "-._~+/", at least one, then
// only "=" characters): an empty or blank token, one with a space, a control character or a
// character beyond ASCII cannot be sent as the token of an Authorization header.
std::optional<std::string> access_token_member(const json::Value& body);

// Establishes the session from a sign-in answer {accessToken, refreshToken, user, sessionId}; an
// unusable access token counts as missing.
std::expected<void, core::CommandError> apply_auth_response(SessionManager& sessions, const json::Value& body);

// {"code", "message", "ok": false, "status"} from a refused sign-in answer.
json::Value auth_error_body(std::uint16_t status, const json::Value& body);

// The "user" object of a service answer; InvalidInput "user.id missing" without an integer id.
std::expected<PublicUser, core::CommandError> public_user_from_json(const json::Value& value);

// null for no user, else a map with the six keys (absent texts as null).
json::Value public_user_to_value(const std::optional<PublicUser>& user);

// Compact JSON with the keys in record order: state, authenticated, user, rememberMe, sessionId,
// generation, hasRefresh.
std::string serialize_auth_snapshot(const AuthSnapshot& snapshot);

}  // namespace veltrom::session
