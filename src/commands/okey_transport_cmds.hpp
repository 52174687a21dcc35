#pragma once

// The commands with which the page opens the peer links of a networked okey match and relays
// the other seats' signalling:
//   okey_transport_open   {args: OpenArgs}    -> null
//   okey_transport_signal {signal: SignalIn}  -> null
// Failures are invalid-input errors whose text is "oturum gerekli", "okey roster: <code>" or
// "okey transport: <code>".

#include "app/command.hpp"
#include "runtime/task.hpp"

namespace veltrom::app {
class CommandTable;
}

namespace veltrom::commands {

rt::Task<app::CommandResult> okey_transport_open(app::Invocation& call);
rt::Task<app::CommandResult> okey_transport_signal(app::Invocation& call);

void register_okey_transport_commands(app::CommandTable& table);

}  // namespace veltrom::commands
