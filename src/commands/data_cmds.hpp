#pragma once

// The bulk data fetches: `data_fetch` runs one `DataOp` (one table row each; on the wire a bare
// name or {"name": null} for the operations without fields, {"name": {fields}} for the others)
// through the shared operation runner. It reads the signed-in user's id for every operation and
// logs its answers, its resend and a dropped result.

#include <string_view>

#include "dispatch/command_table.hpp"
#include "ops/op_table.hpp"
#include "ops/runner.hpp"

namespace veltrom::commands {

inline constexpr std::string_view kDataLogTarget = "veltrom_desktop_kesto_lib::commands::data_cmds";

// The table of the data operations, in their fixed order.
const ops::TableRef& data_ops();

void register_data_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
