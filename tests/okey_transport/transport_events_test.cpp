#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "okey_transport/transport_events.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"

namespace veltrom::okey_transport {
namespace {

class RecordingEmitter final : public platform::PageEmitter {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu);
    lines.push_back(std::string(event) + " " + payload);
  }
  void emit_to(std::string_view, std::string_view, std::string) override {}

  std::mutex mu;
  std::vector<std::string> lines;
};

const std::string kMatch = "0123456789abcdef0123456789abcdef";

TEST(TransportEvents, OneEventPerItemInChannelOrder) {
  rt::Runtime runtime;
  auto emitter = std::make_shared<RecordingEmitter>();
  {
    auto [signal_tx, signal_rx] = rt::unbounded_channel<SignalOut>();
    auto [state_tx, state_rx] = rt::unbounded_channel<TransportState>();
    signal_tx.try_send({kMatch, 1, SignalKind::offer, "v=0\r\n", std::nullopt});
    signal_tx.try_send({kMatch, 0, SignalKind::answer, "v=0\r\na=x\r\n", std::nullopt});
    signal_tx.try_send(
        {kMatch, 2, SignalKind::ice, std::nullopt, SignalCandidate{"candidate:1 1 UDP 1 1.2.3.4 5 typ host", "0", 0}});
    signal_tx.try_send(
        {kMatch, 3, SignalKind::ice, std::nullopt, SignalCandidate{"candidate:2", std::nullopt, std::nullopt}});
    state_tx.try_send({kMatch, 1, "connecting"});
    state_tx.try_send({kMatch, 1, "channel_open"});
    // The tasks end once their channels are closed and drained.
    auto a = signal_out_task(std::move(signal_rx), emitter);
    auto b = transport_state_task(std::move(state_rx), emitter);
    signal_tx = rt::unbounded_channel<SignalOut>().first;
    state_tx = rt::unbounded_channel<TransportState>().first;
    rt::block_on(runtime, std::move(a));
    rt::block_on(runtime, std::move(b));
  }
  const std::string m = "\"matchId\":\"" + kMatch + "\"";
  EXPECT_EQ(emitter->lines,
            (std::vector<std::string>{
                "okey-signal-out {" + m + ",\"toSeat\":1,\"kind\":\"offer\",\"sdp\":\"v=0\\r\\n\"}",
                "okey-signal-out {" + m + ",\"toSeat\":0,\"kind\":\"answer\",\"sdp\":\"v=0\\r\\na=x\\r\\n\"}",
                "okey-signal-out {" + m +
                    ",\"toSeat\":2,\"kind\":\"ice\",\"candidate\":{\"candidate\":\"candidate:1 1 UDP 1 "
                    "1.2.3.4 5 typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}}",
                "okey-signal-out {" + m +
                    ",\"toSeat\":3,\"kind\":\"ice\",\"candidate\":{\"candidate\":\"candidate:2\","
                    "\"sdpMid\":null,\"sdpMLineIndex\":null}}",
                "okey-transport-state {" + m + ",\"seat\":1,\"state\":\"connecting\"}",
                "okey-transport-state {" + m + ",\"seat\":1,\"state\":\"channel_open\"}",
            }));
}

}  // namespace
}  // namespace veltrom::okey_transport
