#pragma once

// The command that binds the push-to-talk key (`ptt_set_binding`); the binding and its listener
// are platform::PushToTalk.

#include "platform/push_to_talk.hpp"

namespace veltrom::dispatch {
class CommandTable;
}

namespace veltrom::commands {

using platform::kPttBoundInterval;
using platform::kPttIdleInterval;
using platform::pack_ptt_binding;
using platform::ptt_combination_held;
using platform::PttBinding;
using platform::PushToTalk;
using platform::read_ptt_binding;

void register_ptt_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
