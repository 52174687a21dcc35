/*
 * Exposes the hardware acceleration setting as three thin commands over the core functions: two
 * getters answer without arguments, and the setter reads one boolean and passes a failure on to
 * its caller.
 */
#include "core/settings.hpp"
#include "dispatch/command_table.hpp"

namespace veltrom::commands {

// The application's own commands.
void register_app_commands(dispatch::CommandTable& table) {
  table.add_inline("app_get_hardware_acceleration", "", [](dispatch::Invocation&) -> dispatch::CommandResult {
    return json::Value(core::app_get_hardware_acceleration());
  });
  table.add_inline("app_get_hardware_acceleration_active", "", [](dispatch::Invocation&) -> dispatch::CommandResult {
    return json::Value(core::app_get_hardware_acceleration_active());
  });
  table.add_sync("app_set_hardware_acceleration", "enabled", [](dispatch::Invocation& call) -> dispatch::CommandResult {
    bool enabled = call.args.boolean("enabled");
    auto done = core::app_set_hardware_acceleration(enabled);
    if (!done) return std::unexpected(std::move(done.error()));
    // Success has nothing to report, so the answer is JSON null.
    return json::Value(nullptr);
  });
}

}  // namespace veltrom::commands
