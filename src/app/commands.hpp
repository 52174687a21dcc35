#pragma once

// The registration of every command family.

namespace veltrom::dispatch {
class CommandTable;
}

namespace veltrom::app {

// Registers every command family whose bodies exist.
void register_all_commands(dispatch::CommandTable& table);

}  // namespace veltrom::app
