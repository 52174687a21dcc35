// What a bundle of root certificates costs by its number of blocks: the start-up check of a CA
// file, and libcurl's loading of the same text, which it does again for every new connection (one
// exchange with the local fake of the service over loopback TLS, a fresh handle each time). The
// count 1 is the exchange alone; 144 is the size of Debian's bundle; the last is the most the
// client takes. The bundles are certificates, or one certificate and revocation lists, which
// libcurl puts into the same store. Beside them, the check's refusal of a bundle as large as the
// client takes: one certificate and revocation lists far past the limit. And a text as large as
// the client takes that is mostly empty lines, between the fake's CA and a last certificate:
// taken, and refused when the last block's base64 does not decode; each check in a process of
// its own, for its processor time (cpu_s) and the resident set it adds (extra_MiB; see
// child_runs.hpp).

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "child_runs.hpp"
#include "session/http/endpoint.hpp"
#include "support/fake_service.hpp"
#include "support/self_child.hpp"

namespace {

using namespace veltrom;
using test::FakeService;

// The fake's CA and `count` - 1 other roots, or revocation lists, made once per count.
const std::string& bundle(std::size_t count, bool revocation_lists = false) {
  static std::map<std::pair<std::size_t, bool>, std::string> made;
  auto [at, fresh] = made.try_emplace({count, revocation_lists});
  if (fresh) {
    at->second = FakeService::ca_pem() + (revocation_lists ? FakeService::revocation_lists_pem(count - 1)
                                                           : FakeService::other_roots_pem(count - 1));
  }
  return at->second;
}

// Blocks in the bundle, and whether all but the first are revocation lists.
void counts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"blocks", "crls"});
  for (std::int64_t crls : {0, 1}) {
    for (std::int64_t n :
         {std::int64_t{1}, std::int64_t{144}, static_cast<std::int64_t>(session::http::kMaxTrustAnchorCertificates)}) {
      if (crls == 0 || n > 1) b->Args({n, crls});
    }
  }
}

void BM_CheckTrustAnchors(benchmark::State& state) {
  const std::string& pem = bundle(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto checked = session::http::check_trust_anchors(pem);
    if (!checked) state.SkipWithError(checked.error().c_str());
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_CheckTrustAnchors)->Apply(counts)->Unit(benchmark::kMillisecond);

// One certificate and as many revocation lists as fit in kMaxTrustAnchorBytes.
const std::string& full_bundle() {
  static const std::string pem = [] {
    const std::string text = FakeService::ca_pem();
    // The lists grow by a byte or two as their issuers' numbers do.
    const std::size_t one = FakeService::revocation_lists_pem(1).size() + 8;
    return text + FakeService::revocation_lists_pem((session::http::kMaxTrustAnchorBytes - text.size()) / one);
  }();
  return pem;
}

void BM_CheckTrustAnchorsRefusingAFullBundle(benchmark::State& state) {
  const std::string& pem = full_bundle();
  for (auto _ : state) {
    auto checked = session::http::check_trust_anchors(pem);
    if (checked) state.SkipWithError("a bundle past the limit was taken");
    benchmark::DoNotOptimize(checked);
  }
  state.counters["bytes"] = static_cast<double>(pem.size());
}
BENCHMARK(BM_CheckTrustAnchorsRefusingAFullBundle)->Unit(benchmark::kMillisecond);

// kMaxTrustAnchorBytes of text: the fake's CA, empty lines, and one more certificate, whole or
// with its first base64 characters replaced by ones that do not decode.
std::string padded_bundle(bool damaged) {
  const std::string first = FakeService::ca_pem();
  std::string last = FakeService::other_roots_pem(1);
  if (damaged) last.replace(last.find('\n') + 1, 4, "!!!!");
  // Made in place, so that the peak before the check is the text's alone.
  std::string pem;
  pem.reserve(session::http::kMaxTrustAnchorBytes);
  pem.append(first).append(session::http::kMaxTrustAnchorBytes - first.size() - last.size(), '\n').append(last);
  return pem;
}

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The child: one check of the padded bundle. Prints "seconds base peak cpu-seconds".
int run_padded_child(bool damaged) {
  const std::string pem = padded_bundle(damaged);
  const double base = test::status_mib("VmRSS:");
  const double cpu = process_cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const auto checked = session::http::check_trust_anchors(pem);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu_seconds = process_cpu_seconds() - cpu;
  if (damaged ? checked || checked.error() != "certificate 2 of 2 cannot be loaded" : checked != 2u) return 4;
  std::printf("%.6f %.2f %.2f %.6f\n", seconds, base, test::status_mib("VmHWM:"), cpu_seconds);
  return 0;
}

void BM_CheckTrustAnchorsOfEmptyLines(benchmark::State& state) {
  const auto cpu = bench::run_children(state, {"--padded-child", state.range(0) != 0 ? "damaged" : "whole"});
  if (cpu) state.counters["cpu_s"] = *cpu;
}
BENCHMARK(BM_CheckTrustAnchorsOfEmptyLines)
    ->ArgName("damaged")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_CurlExchangeLoadingTheRoots(benchmark::State& state) {
  const std::string& pem = bundle(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  FakeService fake;
  fake.on("GET", "/ping", test::Reply::status_only(204));
  const std::string url = fake.base_url() + "/ping";
  for (auto _ : state) {
    CURL* h = curl_easy_init();
    curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) state.SkipWithError(curl_easy_strerror(rc));
  }
}
BENCHMARK(BM_CurlExchangeLoadingTheRoots)->Apply(counts)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--padded-child") == 0) {
    const std::string_view kind = argv[2];
    return kind == "damaged" || kind == "whole" ? run_padded_child(kind == "damaged") : 2;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
