#pragma once

// Team rooms: `teams_fetch` runs one `TeamsOp` (one table row each; on the wire
// {"<name>": {fields}}, a bare name refused) through the shared operation runner. The `body` the
// page gives a room, queue or session operation is sent as it came (null too). The request is
// built and checked before any token is asked for, so a refused argument never starts a refresh.

#include <optional>
#include <string>
#include <string_view>

#include "dispatch/command_table.hpp"
#include "ops/checks.hpp"
#include "ops/op_table.hpp"
#include "ops/runner.hpp"

namespace veltrom::commands {

// The table of the team operations, in their fixed order.
const ops::TableRef& teams_ops();

// Checks before the token, one resend after 401, no log events.
inline constexpr ops::FramePolicy kTeamsFrame{.checks_before_token = true};

// A rooms filter: absent or blank gives none; a trimmed text above `limit` bytes gives
// "<key> too long"; otherwise the trimmed text.
ops::Checked<std::optional<std::string>> check_max_len(ops::OptText value, std::size_t limit, std::string_view key);

void register_teams_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
