// What a bundle of root certificates costs by its number of blocks: the start-up check of a CA
// file, and libcurl's loading of the same text, which it does again for every new connection (one
// exchange with the local fake of the service over loopback TLS, a fresh handle each time). The
// count 1 is the exchange alone; 144 is the size of Debian's bundle; the last is the most the
// client takes. The bundles are certificates, or one certificate and revocation lists, which
// libcurl puts into the same store. Beside them, the check's refusal of a bundle as large as the
// client takes: one certificate and revocation lists far past the limit.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "session/http/endpoint.hpp"
#include "support/fake_service.hpp"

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

BENCHMARK_MAIN();
