#pragma once

// The two tasks that forward what the peer transport produces to the page: signalling as
// "okey-signal-out", link states as "okey-transport-state". One item gives one event, in
// channel order, unless the link it was told for has been closed here (taken out of its match)
// by then: the look and the event are one step against the close, so nothing of a link reaches
// the page once its close has marked it. The tasks end when every sender of their channel is
// gone.

#include <memory>

#include "json/value.hpp"
#include "okey_transport/transport.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"

namespace veltrom::platform {
class PageEmitter;
}

namespace veltrom::okey_transport {

// {matchId, toSeat, kind, sdp (only when given), candidate (only when given:
// {candidate, sdpMid or null, sdpMLineIndex or null})}
json::Value signal_out_payload(const SignalOut& item);

// {matchId, seat, state}
json::Value transport_state_payload(const TransportState& item);

rt::Task<void> signal_out_task(rt::Receiver<SignalOut> signals, std::shared_ptr<platform::PageEmitter> emitter);

rt::Task<void> transport_state_task(rt::Receiver<TransportState> states,
                                    std::shared_ptr<platform::PageEmitter> emitter);

}  // namespace veltrom::okey_transport
