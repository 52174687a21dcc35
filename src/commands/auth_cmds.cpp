#include "commands/auth_cmds.hpp"

#include "app/state.hpp"
#include "json/value.hpp"
#include "session/refresh.hpp"
#include "session/session_manager.hpp"

namespace veltrom::commands {

rt::Task<app::CommandResult> auth_socket_access_token(app::Invocation& call) {
  session::SessionManager& sessions = *call.state.sessions;
  auto refresh = session::ensure_access_token(sessions, false);
  auto token = co_await std::move(refresh);
  if (!token) co_return std::unexpected(std::move(token.error()));
  co_return json::obj({{"accessToken", std::move(*token)}});
}

void register_auth_commands(app::CommandTable& table) {
  table.add_async("auth_socket_access_token", auth_socket_access_token);
}

}  // namespace veltrom::commands
