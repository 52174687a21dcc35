#include "app/command_table.hpp"

namespace veltrom::app {

// The application's own commands.
void register_app_commands(CommandTable&) {}

}  // namespace veltrom::app
