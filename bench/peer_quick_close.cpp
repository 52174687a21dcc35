// Links opened and closed 0-100 ms apart on a busy machine, in one process: how long a close takes
// (the median is the figure to read) and how many eventfds (the wake-up descriptor of a main
// context, which each link's ICE agent has) are left once the closes have settled: none is the
// expected count. Each link gathers with a STUN and a TURN server, by address (silent ports on
// loopback) or by this machine's own host name (found by the C library at once); the process keeps
// every core busy meanwhile with threads of its own. VELTROM_QUICK_CLOSES sets how many links each
// row opens (2000 by default).
#include <benchmark/benchmark.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/name_resolver.hpp"
#include "platform/peer_connection_gst.hpp"
#include "support/closed_port.hpp"
#include "support/log_capture.hpp"
#include "support/process_counts.hpp"
#include "support/serial_executor.hpp"

namespace {

using namespace veltrom;
using namespace std::chrono_literals;

int eventfds(const test::ProcessCounts& counts) {
  return static_cast<int>(std::count_if(counts.descriptors.begin(), counts.descriptors.end(),
                                        [](const auto& d) { return d.second.starts_with("anon_inode:[eventfd]"); }));
}

int closes_per_row() {
  const char* set = std::getenv("VELTROM_QUICK_CLOSES");
  return set != nullptr && std::atoi(set) > 0 ? std::atoi(set) : 2000;
}

// Threads that keep every core busy while they live.
class BusyCores {
 public:
  BusyCores() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Opens a link as the host (a channel, an offer made and applied: it gathers), without waiting
// for any of it.
std::shared_ptr<platform::PeerConnection> open(platform::PeerFactory& factory, const platform::PeerConfig& config,
                                               platform::SerialPost post) {
  auto created = factory.create(config, std::move(post));
  if (!created) return nullptr;
  std::shared_ptr<platform::PeerConnection> pc = *created;
  std::weak_ptr<platform::PeerConnection> weak = pc;
  (void)pc->create_data_channel("okey-v1");
  pc->create_offer([weak](std::expected<platform::SessionDescription, std::string> made) {
    if (auto pc = weak.lock(); pc && made) {
      pc->set_local_description(*made, [](std::expected<void, std::string>) {});
    }
  });
  return pc;
}

void quick_closes(benchmark::State& state, bool by_name) {
  platform::install_resolver_ending_lookups_on_close();
  const test::ClosedPort stun(test::ClosedPort::Kind::udp);
  const test::ClosedPort turn(test::ClosedPort::Kind::udp);
  const std::string host = by_name ? std::string(g_get_host_name()) : std::string("127.0.0.1");
  const platform::PeerConfig config{
      .ice_servers = {{{"stun:" + host + ":" + std::to_string(stun.port())}, "", ""},
                      {{"turn:" + host + ":" + std::to_string(turn.port()) + "?transport=udp"}, "user", "secret"}}};
  test::LogCapture& log = test::LogCapture::at_default_filter();
  const std::size_t mark = log.size();
  test::SerialExecutor exec;
  auto factory = platform::make_gst_peer_factory({.local_addresses = {"127.0.0.1"}});
  std::mt19937 random(7);
  std::uniform_int_distribution<int> apart(0, 100);
  // What the first links set up for the whole process (GStreamer's start, its plugins, its clock)
  // is there before the count.
  for (int i = 0; i < 5; ++i) {
    if (auto warm = open(*factory, config, exec.poster())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(apart(random)));
      warm->close();
    }
  }
  const test::ProcessCounts before = test::settled_counts(0);
  const int links = closes_per_row();
  std::vector<double> close_ms;
  close_ms.reserve(static_cast<std::size_t>(links));
  for (auto _ : state) {
    BusyCores busy;
    for (int i = 0; i < links; ++i) {
      auto pc = open(*factory, config, exec.poster());
      if (!pc) {
        state.SkipWithError("a link was not made");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(apart(random)));
      const auto start = std::chrono::steady_clock::now();
      pc->close();
      close_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  const test::ProcessCounts after = test::counts_back_to(0, before, 60s);
  std::sort(close_ms.begin(), close_ms.end());
  state.counters["links"] = static_cast<double>(close_ms.size());
  state.counters["close_median_ms"] = close_ms.empty() ? 0 : close_ms[close_ms.size() / 2];
  state.counters["close_p99_ms"] = close_ms.empty() ? 0 : close_ms[close_ms.size() * 99 / 100];
  state.counters["eventfds_left"] = eventfds(after) - eventfds(before);
  state.counters["fds_left"] = after.fds - before.fds;
  const std::string beyond = test::descriptors_beyond(after, before);
  const std::string written = log.since(mark);
  if (!beyond.empty()) std::fprintf(stderr, "left after the closes:\n%s", beyond.c_str());
  if (!written.empty()) std::fprintf(stderr, "logged:\n%s", written.c_str());
}

void BM_QuickClosesByAddress(benchmark::State& state) { quick_closes(state, false); }
void BM_QuickClosesByName(benchmark::State& state) { quick_closes(state, true); }

BENCHMARK(BM_QuickClosesByAddress)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_QuickClosesByName)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
