#pragma once

// Group chats: `group_fetch` runs one `GroupOp` (one table row each; on the wire
// {"<name>": {fields}}, a bare name refused) through the shared operation runner.

#include <string_view>

#include "dispatch/command_table.hpp"
#include "ops/checks.hpp"
#include "ops/op_table.hpp"
#include "ops/runner.hpp"

namespace veltrom::commands {

// The table of the group operations, in their fixed order.
const ops::TableRef& group_ops();

// Checks after the token, one resend after 401, no log events.
inline constexpr ops::FramePolicy kGroupFrame{};

// The name trimmed when it holds 1 to 100 bytes, else "invalid group name".
ops::Checked<std::string_view> validate_group_name(std::string_view name);

void register_group_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
