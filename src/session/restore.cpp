#include "session/restore.hpp"

#include "session/store.hpp"

namespace veltrom::session {

namespace {

bool live(const SessionRecord& r) {
  return r.access_token.has_value() || r.state == AuthState::Authenticated || r.state == AuthState::Refreshing;
}

}  // namespace

std::expected<AuthSnapshot, core::CommandError> restore_session_from_disk(SessionManager& sessions) {
  struct FirstLook {
    bool keep;
    std::uint64_t generation;
  };
  const FirstLook first = sessions.locked([](const SessionRecord& r) {
    const bool signed_in = r.state == AuthState::Authenticated || r.state == AuthState::Refreshing;
    return FirstLook{r.refresh_in_flight || (signed_in && r.access_token.has_value()), r.generation};
  });
  if (first.keep) return auth_snapshot(sessions);

  auto file = read_public_session_file();
  if (!file) return std::unexpected(file.error());
  auto token = load_stored_refresh_token(sessions.credentials());
  if (!token) return std::unexpected(token.error());

  if (*file && (*file)->remember_me && *token) {
    // A sign-in or sign-out that happened while the stores were read wins over the stored
    // session. Tokens left in memory by an earlier session (a sign-in that failed afterwards
    // keeps them) do not stand in its way.
    sessions.locked([&](SessionRecord& r) {
      if (r.generation != first.generation || r.state == AuthState::Authenticated || r.state == AuthState::Refreshing) {
        return;
      }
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
