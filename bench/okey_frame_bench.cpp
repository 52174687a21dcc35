// Sealing and opening frames of the okey peer protocol.
#include <benchmark/benchmark.h>

#include <string>

#include "okey_transport/envelope.hpp"

namespace ot = veltrom::okey_transport;
namespace okey = veltrom::okey;
using ot::WireMessage;

namespace {

const std::string kMatch = "0123456789abcdef0123456789abcdef";

// An update as the host sends it in the middle of a hand: one event and a seat's full view.
WireMessage typical_update() {
  okey::AuthorityEvent event;
  event.matchId = kMatch;
  event.epoch = 1;
  event.version = 42;
  event.seat = 1;
  event.clientMoveId = "human-17";
  event.action = okey::Action::Discard{33};
  event.stateDigest = std::string(64, 'a');
  event.prevHash = std::string(64, 'b');
  event.hash = std::string(64, 'c');
  okey::SeatView view;
  view.viewer = 2;
  view.version = 42;
  for (okey::TileId t = 0; t < 14; ++t) view.ownHand.push_back(static_cast<okey::TileId>(t * 7));
  view.handCounts = {14, 13, 14, 14};
  view.stockCount = 47;
  for (okey::TileId t = 60; t < 72; ++t) {
    view.discards.push_back(t);
    view.discardOwners.push_back(static_cast<okey::Seat>(t % 4));
  }
  return WireMessage::Update{event, view};
}

void seal_and_open(benchmark::State& state, const WireMessage& message, const std::string& match) {
  ot::FrameState sender{match, {}, 1, 0, 0};
  ot::FrameState receiver{match, {}, 1, 0, 2};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = ot::seal_frame(sender, message);
    if (!frame) state.SkipWithError("seal failed");
    auto opened = ot::open_frame(receiver, 0, *frame);
    if (!opened) state.SkipWithError("open failed");
    bytes = frame->size();
    benchmark::DoNotOptimize(opened);
  }
  state.counters["frame_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_SealOpenTypicalUpdate(benchmark::State& state) { seal_and_open(state, typical_update(), kMatch); }
BENCHMARK(BM_SealOpenTypicalUpdate);

void BM_SealOpenMove(benchmark::State& state) {
  WireMessage::Move move;
  move.matchId = kMatch;
  move.seat = 0;
  move.clientMoveId = "human-17";
  move.epoch = 1;
  move.baseVersion = 41;
  move.action = okey::Action::Discard{33};
  seal_and_open(state, move, kMatch);
}
BENCHMARK(BM_SealOpenMove);

// A frame of 64 KiB less a few bytes: the match id (in the envelope and in the message) fills it.
void BM_SealOpen64KiB(benchmark::State& state) {
  const std::string empty = *ot::write_envelope(ot::Envelope{1, "", 0, "0-1", 1, 1, WireMessage::Ping{""}});
  const std::string big((ot::kMaxFrameBytes - empty.size() - 16) / 2, 'x');
  seal_and_open(state, WireMessage::Ping{big}, big);
}
BENCHMARK(BM_SealOpen64KiB);

}  // namespace

BENCHMARK_MAIN();
