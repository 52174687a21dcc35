// File transfers against the local fake service: time and peak resident memory of a 50 MiB
// attachment download and of a 10 MiB upload.
//
// Each measured transfer runs in a child process of its own (this program started again with
// --transfer-child), so that its peak resident set is that of the client alone, not of the fake
// service that serves it. The child makes one small request first (connection and TLS set up),
// notes its resident set, makes the measured transfer and reports:
//   seconds   the transfer's wall time
//   base_MiB  resident set before the transfer (the upload's file bytes already in memory)
//   peak_MiB  the process's peak resident set
//   extra_MiB peak minus base: what the transfer itself held at most (worst run)
//   client_cpu_ms  CPU time of the client process during the transfer (mean); the wall time
//                  also holds the fake service's own work

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/runtime.hpp"
#include "session/http/download.hpp"
#include "session/http/endpoint.hpp"
#include "session/http/upload.hpp"
#include "support/fake_service.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace veltrom;
namespace http = session::http;

constexpr std::size_t kDownloadBytes = 50u << 20;
constexpr std::size_t kUploadBytes = 10u << 20;

double resident_mib() { return test::status_mib("VmRSS:"); }

// CPU time of all threads of this process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}
double peak_mib() { return test::status_mib("VmHWM:"); }

// The child: one warm-up request, then the measured transfer. Prints "seconds base peak".
int run_child(const std::string& kind, const std::string& base_url, const std::string& ca_file) {
  std::ifstream ca(ca_file);
  std::stringstream pem;
  pem << ca.rdbuf();
  http::set_api_base_url(base_url);
  http::set_trust_anchors(pem.str());
  rt::Runtime runtime({.workers = 2});

  if (!rt::block_on(runtime, http::http_download("warm.txt", "token"))) return 3;
  std::string file;
  if (kind == "upload") file.assign(kUploadBytes, 'u');
  double base = resident_mib();
  double cpu_start = cpu_seconds();
  auto start = std::chrono::steady_clock::now();
  bool done = false;
  if (kind == "download") {
    auto r = rt::block_on(runtime, http::http_download("big.bin", "token"));
    done = r && r->bytes.size() == kDownloadBytes;
  } else {
    auto r = rt::block_on(runtime, http::http_upload_multipart("/uploads/attachment", "file", "big.bin",
                                                               "application/zip", std::move(file), "token",
                                                               http::kMaxUploadBytes));
    done = r && r->status == 201;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = cpu_seconds() - cpu_start;
  if (!done) return 4;
  std::printf("%.6f %.2f %.2f %.6f\n", seconds, base, peak_mib(), cpu);
  return 0;
}

struct Fixture {
  test::FakeService api;
  Fixture() {
    api.on("GET", "/files/attachments/warm.txt", test::Reply::text(200, "warm", "text/plain"));
    api.on("GET", "/files/attachments/big.bin",
           test::Reply::text(200, std::string(kDownloadBytes, 'd'), "application/octet-stream"));
    api.on("POST", "/uploads/attachment", test::Reply::json(201, {{"id", 1}}));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs the child for `kind`; false (with the reason in `error`) when it failed.
struct Figures {
  double seconds = 0, base = 0, peak = 0, cpu = 0;
};

bool measure(const std::string& kind, Figures& f, std::string& error) {
  auto out = test::run_self({"--transfer-child", kind, fixture().api.base_url(), test::FakeService::ca_file().string()});
  if (!out || std::sscanf(out->c_str(), "%lf %lf %lf %lf", &f.seconds, &f.base, &f.peak, &f.cpu) != 4) {
    error = "transfer child failed (" + (out ? std::string("bad output") : out.error()) + ")";
    return false;
  }
  return true;
}

void run(benchmark::State& state, const std::string& kind, std::size_t bytes) {
  Figures f, worst;
  bool first = true;
  double cpu_total = 0;
  for (auto _ : state) {
    std::string error;
    if (!measure(kind, f, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(f.seconds);
    cpu_total += f.cpu;
    if (first || f.peak - f.base > worst.peak - worst.base) worst = f;
    first = false;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["base_MiB"] = worst.base;
  state.counters["peak_MiB"] = worst.peak;
  state.counters["extra_MiB"] = worst.peak - worst.base;
  state.counters["client_cpu_ms"] = 1000 * cpu_total / static_cast<double>(state.iterations());
}

void BM_Download50MiB(benchmark::State& state) { run(state, "download", kDownloadBytes); }
void BM_Upload10MiB(benchmark::State& state) { run(state, "upload", kUploadBytes); }

BENCHMARK(BM_Download50MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Upload10MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--transfer-child") == 0) return run_child(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
