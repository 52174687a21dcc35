#include "okey_transport/transport_events.hpp"

#include <mutex>

#include "json/write.hpp"
#include "okey_transport/peer.hpp"
#include "platform/shell.hpp"

namespace veltrom::okey_transport {
namespace {

// Hands the page `event` while the link the item was told for has not been closed here, under the
// link's `telling` lock, which its close takes to mark it: an event of a link reaches the page
// before the close has marked it, or never. The page then hears nothing of a link once its close
// has answered. An item whose link is gone altogether was closed with it.
void emit_while_linked(platform::PageEmitter& emitter, const ToldFor& told_for, std::string_view event,
                       const json::Value& payload) {
  if (!told_for.names_a_link()) return emitter.emit(event, json::to_compact(payload));
  const auto link = told_for.link.lock();
  if (!link) return;
  std::lock_guard lock(link->telling);
  if (link->closed) return;
  emitter.emit(event, json::to_compact(payload));
}

}  // namespace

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
    emit_while_linked(*emitter, item->told_for, "okey-signal-out", signal_out_payload(*item));
  }
}

rt::Task<void> transport_state_task(rt::Receiver<TransportState> states,
                                    std::shared_ptr<platform::PageEmitter> emitter) {
  for (;;) {
    auto next = states.recv();
    std::optional<TransportState> item = co_await next;
    if (!item) co_return;
    emit_while_linked(*emitter, item->told_for, "okey-transport-state", transport_state_payload(*item));
  }
}

}  // namespace veltrom::okey_transport
