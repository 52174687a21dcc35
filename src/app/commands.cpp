#include "app/command_table.hpp"

namespace veltrom::app {

void register_app_commands(CommandTable& table);

void register_all_commands(CommandTable& table) { register_app_commands(table); }

}  // namespace veltrom::app
