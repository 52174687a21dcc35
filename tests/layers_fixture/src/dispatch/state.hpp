#pragma once

// A layer below commands that names a type of commands in a forward declaration.

#include "okey_transport/slot.hpp"

namespace veltrom::commands {
class BotSlot;
}

namespace veltrom::okey_transport {
class Registry;
}
