#pragma once

// The commands with which the page opens the peer links of a networked okey match and relays
// the other seats' signalling:
//   okey_transport_open   {args: OpenArgs}    -> null
//   okey_transport_signal {signal: SignalIn}  -> null
// Failures are invalid-input errors whose text is "oturum gerekli", "okey roster: <code>" or
// "okey transport: <code>".

#include <string_view>

#include "dispatch/command.hpp"
#include "runtime/task.hpp"

namespace veltrom::dispatch {
class CommandTable;
}

namespace veltrom::commands {

// The order group of the commands that make or remove a match's link or runtime (the open, the
// close and the start): the calls of one match act in the order the page sent them, each once
// every earlier one has answered (dispatch::CallOrder).
inline constexpr std::string_view kMatchOrder = "okey_match";

rt::Task<dispatch::CommandResult> okey_transport_open(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> okey_transport_signal(dispatch::Invocation& call);

void register_okey_transport_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
