#pragma once

// `ServerOp`: the community-server operations of `server_fetch`, one table row each. On the wire
// an operation is {"<name>": {fields}}; the operations without fields take an object too (any
// keys ignored), and a bare name is refused. `server_fetch` sends each through the shared runner.

#include "dispatch/command_table.hpp"
#include "ops/op_table.hpp"
#include "ops/runner.hpp"

namespace veltrom::commands {

// The table of the server operations, in their fixed order.
const ops::TableRef& server_ops();

// The frame of `server_fetch`: checks after the token, one resend after 401, no log events.
inline constexpr ops::FramePolicy kServerFrame{};

// `server_fetch`: one operation of the table through the shared runner.
void register_server_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
