// The seat-grant check with a nearly full nonce guard.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "okey_transport/nonce_guard.hpp"
#include "okey_transport/roster.hpp"
#include "support/grant_signer.hpp"

namespace ot = veltrom::okey_transport;

namespace {

const std::string kMatch = "0123456789abcdef0123456789abcdef";

// verify_grant accepting a grant while the guard already holds 4,095 live nonces: each
// iteration's grant expires one second before the next one is checked, so the guard stays at
// 4,095 entries before each check.
void BM_VerifyGrantWith4095Nonces(benchmark::State& state) {
  veltrom::test::GrantSigner signer;
  const auto key = ot::parse_verifying_key(signer.public_key_hex());
  constexpr std::uint64_t kBase = 1'700'000'000;
  constexpr int kGrants = 3000;
  std::vector<ot::SignedGrant> grants;
  grants.reserve(kGrants);
  for (int i = 0; i < kGrants; ++i) {
    const std::uint64_t now = kBase + static_cast<std::uint64_t>(i);
    std::string payload = R"({"v":1,"matchId":")" + kMatch +
                          R"(","userId":42,"seat":1,"serverId":9,"seats":[7,42,null,8],"started":true,"issuedAt":)" +
                          std::to_string(now - 10) + R"(,"expiresAt":)" + std::to_string(now) + R"(,"nonce":"bench-)" +
                          std::to_string(i) + R"("})";
    grants.push_back({payload, signer.sign_hex(payload)});
  }
  ot::NonceGuard guard;
  for (std::size_t i = 0; i < ot::NonceGuard::kCapacity - 1; ++i) {
    guard.check("held-" + std::to_string(i), kBase + 1'000'000, kBase);
  }
  int i = 0;
  for (auto _ : state) {
    auto result = ot::verify_grant(grants[i], kMatch, 42, key, guard, kBase + static_cast<std::uint64_t>(i));
    if (!result) state.SkipWithError("grant refused");
    benchmark::DoNotOptimize(result);
    ++i;
  }
}
BENCHMARK(BM_VerifyGrantWith4095Nonces)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
