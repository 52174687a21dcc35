// What a closed peer link leaves in the heap: links opened and closed one after another, each
// gathering with a STUN and a TURN server by address (silent ports on loopback; servers:1) or
// with no server (servers:0), the offer made and applied, then closed at once (held_ms:0) or,
// with the servers, held open 50 ms first (held_ms:50), as every link of a real match lives
// longer. Once the closes have settled (the process's threads and descriptors back to their
// count before the links) and malloc has given back what it can (malloc_trim), malloc's bytes in
// use are read after the first VELTROM_LINK_MEMORY_FIRST links (1000 by default) and again after
// VELTROM_LINK_MEMORY_LINKS in all (3000 by default):
//   bytes_per_link_first   growth over the first links, divided by their number (it includes
//                          what the process sets up once, and grows less with more links)
//   bytes_per_link_after   growth from the first count to the second, divided by the links
//                          between them: what each link keeps; 102 (0.1 KiB) is the target for
//                          the program's own. GnuTLS's random generator states come on top: one
//                          of 192 bytes for each thread of the link that asked GnuTLS for random
//                          bytes (libnice, for its requests to the servers), freed only at
//                          GnuTLS's own end (see the README, "Peer links and their servers"):
//                          one for a link closed at once, two for a held one; a link without
//                          servers asks GnuTLS nothing
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/name_resolver.hpp"
#include "platform/peer_connection_gst.hpp"
#include "support/closed_port.hpp"
#include "support/process_counts.hpp"
#include "support/serial_executor.hpp"

namespace {

using namespace veltrom;
using namespace std::chrono_literals;

int count_from_env(const char* name, int fallback) {
  const char* set = std::getenv(name);
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : fallback;
}

// Opens a link as the host and waits until its offer is applied (it gathers from there), keeps it
// open for `held`, then closes it. False: a step failed.
bool open_and_close(platform::PeerFactory& factory, const platform::PeerConfig& config, platform::SerialPost post,
                    std::chrono::milliseconds held) {
  auto created = factory.create(config, std::move(post));
  if (!created) return false;
  std::shared_ptr<platform::PeerConnection> pc = *created;
  (void)pc->create_data_channel("okey-v1");
  auto applied = std::make_shared<std::promise<bool>>();
  std::future<bool> done = applied->get_future();
  std::weak_ptr<platform::PeerConnection> weak = pc;
  pc->create_offer([weak, applied](std::expected<platform::SessionDescription, std::string> made) {
    auto pc = weak.lock();
    if (!pc || !made) {
      applied->set_value(false);
      return;
    }
    pc->set_local_description(*made,
                              [applied](std::expected<void, std::string> set) { applied->set_value(set.has_value()); });
  });
  const bool ok = done.wait_for(20s) == std::future_status::ready && done.get();
  if (ok) std::this_thread::sleep_for(held);
  pc->close();
  return ok;
}

// malloc's bytes in use, once the closes have settled and malloc has given back what it can.
double in_use_settled(const test::ProcessCounts& idle) {
  (void)test::counts_back_to(0, idle, 30s);
  malloc_trim(0);
  return static_cast<double>(mallinfo2().uordblks);
}

void BM_LinkMemory(benchmark::State& state) {
  platform::install_resolver_ending_lookups_on_close();
  const test::ClosedPort stun(test::ClosedPort::Kind::udp);
  const test::ClosedPort turn(test::ClosedPort::Kind::udp);
  platform::PeerConfig config;
  if (state.range(0) != 0) {
    config.ice_servers = {{{"stun:127.0.0.1:" + std::to_string(stun.port())}, "", ""},
                          {{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}, "user", "secret"}};
  }
  test::SerialExecutor exec;
  auto factory = platform::make_gst_peer_factory({.local_addresses = {"127.0.0.1"}});
  const int first = count_from_env("VELTROM_LINK_MEMORY_FIRST", 1000);
  const int links = std::max(count_from_env("VELTROM_LINK_MEMORY_LINKS", 3000), first + 1);
  const std::chrono::milliseconds held(state.range(1));
  // What the first links set up for the whole process (GStreamer's start, its plugins, its clock)
  // is there before the count.
  for (int i = 0; i < 20; ++i) {
    if (!open_and_close(*factory, config, exec.poster(), held)) return state.SkipWithError("a warm-up link failed");
  }
  const test::ProcessCounts idle = test::settled_counts(0);
  for (auto _ : state) {
    const double start = in_use_settled(idle);
    double at_first = start;
    for (int i = 0; i < links; ++i) {
      if (!open_and_close(*factory, config, exec.poster(), held)) return state.SkipWithError("a link failed");
      if (i + 1 == first) at_first = in_use_settled(idle);
    }
    const double at_end = in_use_settled(idle);
    state.counters["links"] = links;
    state.counters["bytes_per_link_first"] = (at_first - start) / first;
    state.counters["bytes_per_link_after"] = (at_end - at_first) / (links - first);
  }
}

BENCHMARK(BM_LinkMemory)
    ->ArgNames({"servers", "held_ms"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 50})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
