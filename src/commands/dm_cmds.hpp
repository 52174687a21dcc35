#pragma once

// Direct messages: `dm_fetch` runs one `DmOp` (one table row each; on the wire
// {"<name>": {fields}}, a bare name refused) through the shared operation runner: conversations,
// messages and their search, pins, saved and forwarded messages, read marks, users, friends,
// blocks, message requests, polls, reports and invites.

#include <string>
#include <string_view>

#include "dispatch/command_table.hpp"
#include "ops/checks.hpp"
#include "ops/op_table.hpp"
#include "ops/runner.hpp"

namespace veltrom::commands {

// The table of the direct-message operations, in their fixed order.
const ops::TableRef& dm_ops();

// Checks after the token, one resend after 401, no log events.
inline constexpr ops::FramePolicy kDmFrame{};

// The trimmed channel id: 1 to 64 bytes ("invalid channelId") of letters, digits and "_"
// ("channelId not allowed"), either all digits ("channelId not allowed" otherwise),
// "dm_<digits>_<digits>" ("invalid dm channelId") or "groupdm_<digits>" ("invalid groupdm
// channelId").
ops::Checked<std::string_view> validate_channel_id(std::string_view id);

// The trimmed text: "empty content" when nothing is left, "content too long" above 4,000 bytes.
ops::Checked<std::string_view> validate_message_content(std::string_view content);

void register_dm_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
