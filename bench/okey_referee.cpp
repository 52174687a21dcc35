// Host cost per accepted move: the check, the rules, four seat views, the public-view digest, the
// event, and the escrow of a match with 128 applied moves sealed under the escrow key. And the
// follower's side of one update.
#include <benchmark/benchmark.h>

#include <string>

#include "okey/authority/follower.hpp"
#include "okey/authority/host.hpp"
#include "okey/privacy.hpp"

namespace {

using namespace veltrom::okey;

// Fixed, distinct seeds keep runs comparable: tag 1 gives the bytes 31 to 62, tag 2 gives 62 to
// 93.
Hash32 seed_of(std::uint8_t tag) {
  Hash32 s{};
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(tag * 31 + i);
  return s;
}

// A host in the middle of a match: 200 moves already applied, seat 0 to move in phase discard.
HostAuthority busy_host() {
  GameSettings settings;
  auto host = host_new("0123456789abcdef0123456789abcdef", settings, seed_of(1), seed_of(2), 0).value().host;
  // Fills the applied-move map directly instead of playing: "old-1" to "old-200", with versions 1
  // to 200 and tile ids that wrap at 100.
  for (std::uint64_t v = 1; v <= 200; ++v) {
    const std::string id = "old-" + std::to_string(v);
    host.applied.emplace(AppliedKey{1, id},
                         AppliedMove{id, Action{Action::Discard{static_cast<TileId>(v % 100)}}, v, 1});
  }
  // Both versions are set together and lie above those of the recorded moves; `discard_request`
  // takes its base version from the round.
  host.round.version = 300;
  host.version = 300;
  return host;
}

// Must be built from the host it will be checked against, as epoch, version and tile come from
// there. Its id matches none of the prefilled ones.
MoveRequest discard_request(const HostAuthority& host) {
  return MoveRequest{host.match_id,      0,
                     "bench-move",       host.epoch,
                     host.round.version, Action{Action::Discard{host.round.hands[0].front()}}};
}

void BM_HostAcceptedMove(benchmark::State& state) {
  const HostAuthority base = busy_host();
  const MoveRequest req = discard_request(base);
  for (auto _ : state) {
    state.PauseTiming();
    // An accepted move changes the host, so each iteration plays on a fresh copy, made while the
    // timer is stopped.
    HostAuthority host = base;
    state.ResumeTiming();
    auto outputs = host_check_move(host, 1, req);
    benchmark::DoNotOptimize(outputs);
    state.PauseTiming();
    // An accepted move yields exactly five outputs here; another count ends the run with an error.
    // The host's contents are then dropped before the timer restarts, but `outputs` is destroyed
    // at the end of the iteration, inside the timing.
    if (!outputs || outputs->size() != 5) state.SkipWithError("move refused");
    { auto drop = std::move(host); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HostAcceptedMove)->Unit(benchmark::kMicrosecond);

void BM_EscrowMessage128(benchmark::State& state) {
  const HostAuthority host = busy_host();
  for (auto _ : state) benchmark::DoNotOptimize(host_escrow_message(host));
}
BENCHMARK(BM_EscrowMessage128)->Unit(benchmark::kMicrosecond);

// One iteration builds all four views, so the figure is for the set, not for one seat.
void BM_FourSeatViews(benchmark::State& state) {
  const HostAuthority host = busy_host();
  for (auto _ : state) {
    for (Seat s = 0; s < 4; ++s) benchmark::DoNotOptimize(host_seat_view(host, s));
  }
}
BENCHMARK(BM_FourSeatViews)->Unit(benchmark::kMicrosecond);

// Times both steps: deriving the public view from the round and hashing it.
void BM_PublicViewDigest(benchmark::State& state) {
  const HostAuthority host = busy_host();
  for (auto _ : state) benchmark::DoNotOptimize(public_view_digest(public_view_of_state(host.round)));
}
BENCHMARK(BM_PublicViewDigest)->Unit(benchmark::kMicrosecond);

void BM_FollowerCheckUpdate(benchmark::State& state) {
  HostAuthority host = busy_host();
  auto outputs = host_check_move(host, 1, discard_request(host));
  // The update is the third output. This is a reference into `outputs`, which must stay alive
  // through the loop.
  const auto& update = *(*outputs)[2].get_if<HostOutput::Update>();
  FollowerState base = FollowerState::make(host.match_id, 1);
  // Puts the follower just before the update: one version lower, with the event's previous hash as
  // its chain head, so that the event follows on directly.
  base.version = update.event.version - 1;
  base.chain_head = *hash_from_hex(update.event.prevHash);
  for (auto _ : state) {
    // The check may advance the follower, so each iteration needs its own copy; that copy is part
    // of the measured time.
    FollowerState f = base;
    auto r = follower_check_update(f, 0, update.event, update.view);
    if (!r) state.SkipWithError("update refused");
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_FollowerCheckUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
