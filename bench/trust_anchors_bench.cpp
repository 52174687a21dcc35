// What a bundle of root certificates costs by its number of certificates: the start-up check of a
// CA file, and libcurl's loading of the same text, which it does again for every new connection
// (one exchange with the local fake of the service over loopback TLS, a fresh handle each time).
// The count 1 is the exchange alone; 144 is the size of Debian's bundle; the last is the most the
// client takes.

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstddef>
#include <map>
#include <string>

#include "session/http/endpoint.hpp"
#include "support/fake_service.hpp"

namespace {

using namespace veltrom;
using test::FakeService;

// The fake's CA and `count` - 1 other roots, made once per count.
const std::string& bundle(std::size_t count) {
  static std::map<std::size_t, std::string> made;
  auto [at, fresh] = made.try_emplace(count);
  if (fresh) at->second = FakeService::ca_pem() + FakeService::other_roots_pem(count - 1);
  return at->second;
}

void BM_CheckTrustAnchors(benchmark::State& state) {
  const std::string& pem = bundle(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto checked = session::http::check_trust_anchors(pem);
    if (!checked) state.SkipWithError(checked.error().c_str());
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_CheckTrustAnchors)
    ->Arg(1)
    ->Arg(144)
    ->Arg(static_cast<std::int64_t>(session::http::kMaxTrustAnchorCertificates))
    ->Unit(benchmark::kMillisecond);

void BM_CurlExchangeLoadingTheRoots(benchmark::State& state) {
  const std::string& pem = bundle(static_cast<std::size_t>(state.range(0)));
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
BENCHMARK(BM_CurlExchangeLoadingTheRoots)
    ->Arg(1)
    ->Arg(144)
    ->Arg(static_cast<std::int64_t>(session::http::kMaxTrustAnchorCertificates))
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
