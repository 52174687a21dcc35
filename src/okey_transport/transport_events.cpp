#include "okey_transport/transport_events.hpp"

#include "json/write.hpp"
#include "platform/shell.hpp"

namespace veltrom::okey_transport {

json::Value signal_out_payload(const SignalOut& item) {
  json::Value payload = json::obj({
      {"matchId", item.match_id},
      {"toSeat", item.to_seat},
      {"kind", signal_kind_name(item.kind)},
  });
  if (item.sdp) payload.add("sdp", *item.sdp);
  if (item.candidate) {
    const SignalCandidate& c = *item.candidate;
    payload.add("candidate",
                json::obj({
                    {"candidate", c.candidate},
                    {"sdpMid", c.sdpMid ? json::Value(*c.sdpMid) : json::Value(nullptr)},
                    {"sdpMLineIndex", c.sdpMLineIndex ? json::Value(*c.sdpMLineIndex) : json::Value(nullptr)},
                }));
  }
  return payload;
}

json::Value transport_state_payload(const TransportState& item) {
  return json::obj({
      {"matchId", item.match_id},
      {"seat", item.seat},
      {"state", item.state},
  });
}

rt::Task<void> signal_out_task(rt::Receiver<SignalOut> signals, std::shared_ptr<platform::PageEmitter> emitter) {
  for (;;) {
    auto next = signals.recv();
    std::optional<SignalOut> item = co_await next;
    if (!item) co_return;
    emitter->emit("okey-signal-out", json::to_compact(signal_out_payload(*item)));
  }
}

rt::Task<void> transport_state_task(rt::Receiver<TransportState> states,
                                    std::shared_ptr<platform::PageEmitter> emitter) {
  for (;;) {
    auto next = states.recv();
    std::optional<TransportState> item = co_await next;
    if (!item) co_return;
    emitter->emit("okey-transport-state", json::to_compact(transport_state_payload(*item)));
  }
}

}  // namespace veltrom::okey_transport
