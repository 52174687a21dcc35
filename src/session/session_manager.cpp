/*
 * Changes the signed-in session and turns it to and from JSON. A sign-in answer goes through
 * apply_auth_response, which checks its members and hands them to establish_session; that fills
 * the shared SessionRecord, then the credential store, then the public session file. clear_session
 * empties the same three places. Both run inside store_exclusive, with the shorter locked blocks
 * nested within, so that two changes of the stored session do not interleave. Both also raise the
 * generation, by which a refresh that is still running notices that its session is gone. Readers
 * get copies through auth_snapshot and current_refresh_token.
 */
#include "session/session_manager.hpp"

#include <algorithm>
#include <limits>

#include "json/map.hpp"
#include "json/write.hpp"
#include "platform/credential_store.hpp"
#include "session/store.hpp"

namespace veltrom::session {

using core::CommandError;

std::string_view auth_state_json(AuthState state) noexcept {
  switch (state) {
    case AuthState::Unauthenticated:
      return "unauthenticated";
    case AuthState::Authenticating:
      return "authenticating";
    case AuthState::Authenticated:
      return "authenticated";
    case AuthState::Refreshing:
      return "refreshing";
    case AuthState::Expired:
      return "expired";
    case AuthState::Revoked:
      return "revoked";
    case AuthState::LoggingOut:
      return "loggingOut";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new state is left out.
  return "unauthenticated";
}

std::string_view auth_state_name(AuthState state) noexcept {
  switch (state) {
    case AuthState::Unauthenticated:
      return "Unauthenticated";
    case AuthState::Authenticating:
      return "Authenticating";
    case AuthState::Authenticated:
      return "Authenticated";
    case AuthState::Refreshing:
      return "Refreshing";
    case AuthState::Expired:
      return "Expired";
    case AuthState::Revoked:
      return "Revoked";
    case AuthState::LoggingOut:
      return "LoggingOut";
  }
  return "Unauthenticated";
}

std::uint64_t SessionManager::system_now() noexcept {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock set before 1970 gives a negative count. Cast directly, -1 would become the largest
  // 64-bit number and make every readable expiry look past, so it is clamped to 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

SessionManager::SessionManager(std::shared_ptr<platform::CredentialStore> store, Clock clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

// The record changes first and the stores follow. A failed token store rolls the record back, but
// an error from the public file is returned with the new session still in place, in memory and in
// the credential store.
std::expected<void, CommandError> establish_session(SessionManager& sessions, std::string access_token,
                                                    std::string refresh_token, PublicUser user,
                                                    std::optional<std::int64_t> session_id) {
  return sessions.store_exclusive([&]() -> std::expected<void, CommandError> {
    SessionRecord before;
    const std::uint64_t generation = sessions.locked([&](SessionRecord& r) {
      // The copy must be taken before the assignments below, as it is what a rollback puts back.
      // The refresh token and the user are copied into the record rather than moved, because the
      // two store calls further down still need them.
      before = r;
      r.access_token = std::move(access_token);
      r.refresh_token = refresh_token;
      r.user = user;
      r.session_id = session_id;
      r.remember_me = true;
      r.state = AuthState::Authenticated;
      return ++r.generation;
    });
    if (auto stored = store_refresh_token(sessions.credentials(), refresh_token); !stored) {
      // A session whose refresh token could not be kept is not taken on: the record goes back to
      // what it held, unless another sign-in or sign-out came meanwhile. The generation moves on
      // once more, so an answer obtained with the dropped session's token is not used.
      sessions.locked([&](SessionRecord& r) {
        if (r.generation != generation) return;
        // The flag is taken from the current record, not from the copy, because a refresh may have
        // begun or ended since the copy was made.
        before.refresh_in_flight = r.refresh_in_flight;
        // If the generation was 7 before the sign-in, it is 8 during it and 9 after the rollback.
        // Going back to 7 would let a refresh begun under the old session pass its generation
        // check again.
        before.generation = r.generation + 1;
        r = std::move(before);
      });
      return stored;
    }
    return write_public_session_file(user, session_id);
  });
}

// The record is emptied before the stores, and failures to delete are ignored, so the session in
// memory is gone even when the credential store or the file cannot be changed. Dropping
// refresh_in_flight frees callers that wait for a running refresh; the raised generation makes
// that refresh discard its answer.
void clear_session(SessionManager& sessions) {
  sessions.store_exclusive([&] {
    sessions.locked([](SessionRecord& r) {
      r.state = AuthState::Unauthenticated;
      r.access_token.reset();
      r.refresh_token.reset();
      r.user.reset();
      r.session_id.reset();
      r.remember_me = false;
      r.refresh_in_flight = false;
      ++r.generation;
    });
    (void)delete_stored_refresh_token(sessions.credentials());
    (void)remove_public_session_file();
  });
}

AuthSnapshot auth_snapshot(SessionManager& sessions) {
  // All fields are copied under one lock, so they belong to the same generation. The tokens
  // themselves are left out: of the refresh token only its presence is told. A session in state
  // Refreshing still counts as authenticated while it holds an access token.
  return sessions.locked([](const SessionRecord& r) {
    AuthSnapshot s;
    s.state = r.state;
    s.authenticated =
        (r.state == AuthState::Authenticated || r.state == AuthState::Refreshing) && r.access_token.has_value();
    s.user = r.user;
    s.remember_me = r.remember_me;
    s.session_id = r.session_id;
    s.generation = r.generation;
    s.has_refresh = r.refresh_token.has_value();
    return s;
  });
}

// The token in memory wins over the stored one, and an empty string in memory counts as none. A
// store that cannot be read gives the same empty result as a store without a token, so the caller
// cannot tell the two apart.
std::optional<std::string> current_refresh_token(SessionManager& sessions) {
  auto held = sessions.locked([](const SessionRecord& r) -> std::optional<std::string> {
    if (r.refresh_token && !r.refresh_token->empty()) return r.refresh_token;
    return std::nullopt;
  });
  if (held) return held;
  auto stored = load_stored_refresh_token(sessions.credentials());
  if (!stored) return std::nullopt;
  return *stored;
}

namespace {

// A JSON integer within the signed 64-bit range (a number with a fraction or exponent is not).
std::optional<std::int64_t> as_i64(const json::Value& v) {
  if (v.kind() == json::Kind::negative_int) return v.as_negative();
  // The limit is tested before the cast: 9223372036854775807 is accepted, while
  // 9223372036854775808 would not fit and gives no value.
  if (v.kind() == json::Kind::unsigned_int &&
      v.as_u64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.as_u64());
  }
  return std::nullopt;
}

// An absent member, a null and a value of another type all give no value; an empty string is a
// value.
std::optional<std::string> text_member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v != nullptr && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The token syntax of a bearer credential: one or more of the letters, digits and "-._~+/", then
// any number of "=". Nothing else can be sent as the token of an Authorization header.
bool is_bearer_token(std::string_view token) {
  // For "abc==" the body ends at the first "=" and the rest is all "=", so it passes. "=abc" and
  // the empty string have no body and fail, and "ab=c" fails because a letter follows the "=".
  const auto body_end = std::ranges::find_if_not(token, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~+/").find(c) != std::string_view::npos;
  });
  if (body_end == token.begin()) return false;
  return std::all_of(body_end, token.end(), [](char c) { return c == '='; });
}

// Has the same keys in the same order as public_user_to_value, so a new user field has to be added
// to both.
void write_user_record(json::Writer& w, const PublicUser& u) {
  w.begin_object()
      .member("id", u.id)
      .member("email", u.email)
      .member("username", u.username)
      .member("displayName", u.display_name)
      .member("avatar", u.avatar)
      .member("avatarPoster", u.avatar_poster)
      .end_object();
}

}  // namespace

// A string that breaks the bearer syntax, for example one with a space or a line break, is
// reported like a missing token. settle in the refresh path relies on this as well as the sign-in.
std::optional<std::string> access_token_member(const json::Value& body) {
  auto token = text_member(body, "accessToken");
  if (token && !is_bearer_token(*token)) return std::nullopt;
  return token;
}

// Each required member is checked before establish_session is called, so a body that fails a check
// leaves the current session untouched.
std::expected<void, CommandError> apply_auth_response(SessionManager& sessions, const json::Value& body) {
  auto access = access_token_member(body);
  if (!access) return std::unexpected(CommandError::invalid_input("missing accessToken"));
  auto refresh = text_member(body, "refreshToken");
  if (!refresh) return std::unexpected(CommandError::invalid_input("missing refreshToken"));
  const json::Value* user_value = body.find("user");
  if (user_value == nullptr) return std::unexpected(CommandError::invalid_input("missing user"));
  auto user = public_user_from_json(*user_value);
  if (!user) return std::unexpected(user.error());
  std::optional<std::int64_t> session_id;
  // The session id is optional: when it is absent, is text or lies outside the signed 64-bit
  // range, the sign-in goes on without one.
  if (const json::Value* id = body.find("sessionId")) session_id = as_i64(*id);
  return establish_session(sessions, std::move(*access), std::move(*refresh), std::move(*user), session_id);
}

// A message that is absent or not a string leaves "auth failed" in place, and such a code stays
// null, so the result has the same four keys whatever the service sent.
json::Value auth_error_body(std::uint16_t status, const json::Value& body) {
  json::Value message = "auth failed";
  json::Value code = nullptr;
  if (auto m = text_member(body, "message")) message = std::move(*m);
  if (auto c = text_member(body, "code")) code = std::move(*c);
  return json::map({{"ok", false}, {"status", status}, {"message", std::move(message)}, {"code", std::move(code)}});
}

// Only the id is required, and it must be a JSON integer: "id": "12" is refused as missing. A text
// field of the wrong type is left empty instead of failing the whole user.
std::expected<PublicUser, CommandError> public_user_from_json(const json::Value& value) {
  const json::Value* id_value = value.find("id");
  std::optional<std::int64_t> id = id_value == nullptr ? std::nullopt : as_i64(*id_value);
  if (!id) return std::unexpected(CommandError::invalid_input("user.id missing"));
  PublicUser user;
  user.id = *id;
  user.email = text_member(value, "email");
  user.username = text_member(value, "username");
  user.display_name = text_member(value, "displayName");
  user.avatar = text_member(value, "avatar");
  user.avatar_poster = text_member(value, "avatarPoster");
  return user;
}

json::Value public_user_to_value(const std::optional<PublicUser>& user) {
  if (!user) return nullptr;
  return json::map({{"id", user->id},
                    {"email", user->email},
                    {"username", user->username},
                    {"displayName", user->display_name},
                    {"avatar", user->avatar},
                    {"avatarPoster", user->avatar_poster}});
}

std::string serialize_auth_snapshot(const AuthSnapshot& s) {
  std::string out;
  json::Writer w(out);
  // The chain stops after the key "user", which still lacks its value; exactly one of the two
  // branches below must write it before the next member.
  w.begin_object().member("state", auth_state_json(s.state)).member("authenticated", s.authenticated).key("user");
  if (s.user) {
    write_user_record(w, *s.user);
  } else {
    w.null();
  }
  w.member("rememberMe", s.remember_me)
      .member("sessionId", s.session_id)
      .member("generation", s.generation)
      .member("hasRefresh", s.has_refresh)
      .end_object();
  return out;
}

}  // namespace veltrom::session
