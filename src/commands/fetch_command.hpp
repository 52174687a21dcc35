#pragma once

// The fetch command of a REST operation family, registered in one line:
//
//   commands::register_fetch_command(table, "group_fetch", group_ops(), {});
//
// The argument `op` is read through the family's table before the body runs (a malformed one is
// answered with the dispatcher's argument error: nothing of the session is touched); the body
// runs the operation with the family's policy and answers {"body": ..., "status": ...}, every
// HTTP status included.

#include <string_view>

#include "dispatch/command_table.hpp"
#include "ops/op_table.hpp"
#include "ops/runner.hpp"

namespace veltrom::commands {

void register_fetch_command(dispatch::CommandTable& table, std::string_view name, const ops::TableRef& ops,
                            const ops::FramePolicy& policy);

}  // namespace veltrom::commands
