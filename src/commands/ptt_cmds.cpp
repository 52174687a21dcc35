/*
 * Registers the synchronous command that reads an optional key binding from its arguments and
 * hands it to the state's push-to-talk object, passing on that object's error or answering null.
 */
#include "commands/ptt_cmds.hpp"

#include "dispatch/command_table.hpp"
#include "dispatch/state.hpp"

namespace veltrom::commands {

void register_ptt_commands(dispatch::CommandTable& table) {
  table.add_sync("ptt_set_binding", "binding?", [](dispatch::Invocation& call) -> dispatch::CommandResult {
    auto binding = call.args.read_optional("binding", read_ptt_binding);
    auto done = call.state.ptt->set_binding(binding);
    if (!done) return std::unexpected(std::move(done.error()));
    return json::Value(nullptr);
  });
}

}  // namespace veltrom::commands
