#pragma once

#include <expected>

#include "core/command_error.hpp"
#include "session/session_manager.hpp"

namespace veltrom::session {

// Turns session_public.json and the stored refresh token back into a session: a remembered
// session comes back in state Expired (no access token), to be refreshed by the caller; without
// one the session and its leftovers are cleared. A live session (signed in, or a refresh
// running) is left as it is, also when it appears while the stores are read. Blocking: file and
// credential-store calls run on the calling thread.
std::expected<AuthSnapshot, core::CommandError> restore_session_from_disk(SessionManager& sessions);

}  // namespace veltrom::session
