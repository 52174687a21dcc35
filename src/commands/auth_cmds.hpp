#pragma once

// The session commands of the page (`auth_` family).

#include "app/command.hpp"
#include "app/command_table.hpp"
#include "runtime/task.hpp"

namespace veltrom::commands {

// {"accessToken": token}: the access token the page needs for its socket connection, refreshed
// when it has 60 seconds or less to live.
rt::Task<app::CommandResult> auth_socket_access_token(app::Invocation& call);

void register_auth_commands(app::CommandTable& table);

}  // namespace veltrom::commands
