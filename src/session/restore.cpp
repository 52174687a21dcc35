#include "session/restore.hpp"

#include "session/store.hpp"

namespace veltrom::session {

namespace {

bool live(const SessionRecord& r) {
  return r.access_token.has_value() || r.state == AuthState::Authenticated || r.state == AuthState::Refreshing;
}

}  // namespace

std::expected<AuthSnapshot, core::CommandError> restore_session_from_disk(SessionManager& sessions) {
  bool keep = sessions.locked([](const SessionRecord& r) {
    return r.refresh_in_flight ||
           ((r.state == AuthState::Authenticated || r.state == AuthState::Refreshing) && r.access_token.has_value());
  });
  if (keep) return auth_snapshot(sessions);

  auto file = read_public_session_file();
  if (!file) return std::unexpected(file.error());
  auto token = load_stored_refresh_token(sessions.credentials());
  if (!token) return std::unexpected(token.error());

  if (*file && (*file)->remember_me && *token) {
    // A sign-in that finished while the stores were read wins over the stored session.
    sessions.locked([&](SessionRecord& r) {
      if (live(r)) return;
      r.refresh_token = std::move(**token);
      r.user = std::move((*file)->user);
      r.session_id = (*file)->session_id;
      r.remember_me = true;
      r.state = AuthState::Expired;
    });
    return auth_snapshot(sessions);
  }

  if (sessions.locked(live)) return auth_snapshot(sessions);
  clear_session(sessions);
  return auth_snapshot(sessions);
}

}  // namespace veltrom::session
