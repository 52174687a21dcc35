#pragma once

// The notification inbox: `notification_fetch` runs one `NotificationOp` (one table row each; on
// the wire {"op": "<name>", fields...} or ["<name>", fields...]) through the shared operation
// runner. No operation sends a body.

#include "dispatch/command_table.hpp"
#include "ops/op_table.hpp"
#include "ops/runner.hpp"

namespace veltrom::commands {

// The table of the notification operations, in their fixed order.
const ops::TableRef& notification_ops();

// Checks after the token, one resend after 401, no log events.
inline constexpr ops::FramePolicy kNotificationFrame{};

void register_notification_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
