// The session's hot paths: the API path allowlist, the fresh-token fast path of
// ensure_access_token under contention, and the JSON client against the local fake of the service
// compared with curl's command-line tool making the same calls in the same run.

#include <benchmark/benchmark.h>
#include <sys/wait.h>

#include <chrono>
#include <coroutine>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "json/map.hpp"
#include "platform/credential_store.hpp"
#include "session/http/api_path.hpp"
#include "session/http/json_client.hpp"
#include "session/refresh.hpp"
#include "session/session_manager.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

namespace {

using namespace veltrom;

// Fixed paths, every kind of path form, queries, and refusals of each kind.
const std::vector<std::string>& mixed_paths() {
  static const std::vector<std::string> paths = {
      "/auth/refresh",
      "/users/me",
      "/teams/rooms/join-code",
      "/users/me/sessions/123/forget",
      "/servers/123456789/channels/987654321/permissions/roles/55",
      "/servers/42/members/77/roles",
      "/servers/42/automod/rules/rule_1",
      "/channels/dm_12_34/messages?limit=50&before=99",
      "/message-requests/can-message/123",
      "/users/42/friend-requests/7/accept",
      "/files/attachments/photo_2024-01-01.png",
      "/teams/sessions/5/messages/6/react",
      "/notifications/mentions/channel/3/read",
      "/invites/server/77",
      "/groups/5/members/6",
      "/servers/42/unknown-thing",
      "/users/me/not-there",
      "/users/1/../me",
      "/users/me%2F",
      "/" + std::string(600, 'a'),
  };
  return paths;
}

void BM_CheckApiPath(benchmark::State& state) {
  const auto& paths = mixed_paths();
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = session::http::check_api_path(paths[i]);
    benchmark::DoNotOptimize(r);
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckApiPath);

// Runs a task that never suspends to its end on the calling thread.
struct Inline {
  struct promise_type {
    Inline get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() { std::terminate(); }
  };
};

Inline fast_path(session::SessionManager& sessions, std::expected<std::string, core::CommandError>& out) {
  auto task = session::ensure_access_token(sessions, false);
  out = co_await std::move(task);
}

session::SessionManager& shared_session() {
  // A signed-in session whose access token (a JWT) expires in a year.
  static session::SessionManager sessions(std::make_shared<platform::MemoryCredentialStore>());
  static bool ready = [] {
    const std::string token = test::jwt(session::SessionManager::system_now() + 365 * 24 * 3600);
    sessions.locked([&](session::SessionRecord& r) {
      r.state = session::AuthState::Authenticated;
      r.access_token = token;
      r.refresh_token.emplace("r");
    });
    return true;
  }();
  (void)ready;
  return sessions;
}

void BM_FreshTokenFastPath(benchmark::State& state) {
  auto& sessions = shared_session();
  std::expected<std::string, core::CommandError> token;
  for (auto _ : state) {
    fast_path(sessions, token);
    benchmark::DoNotOptimize(token);
  }
  if (!token) state.SkipWithError("no token");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FreshTokenFastPath)->Threads(1)->Threads(8)->UseRealTime();

// 1,000 sequential GET /users/me with a bearer token: through http_request_json_blocking on one
// reused connection, then through one curl process given the same 1,000 requests (it too keeps
// its connection). Reports both times per call and their ratio.
void BM_JsonCallsVersusCurlCli(benchmark::State& state) {
  constexpr int kCalls = 1000;
  test::FakeService api;
  api.use_as_api();
  api.on("GET", "/users/me", test::Reply::json(200, {{"id", 42}, {"username", "ayse"}}));
  test::TempDir dir;
  {
    std::ofstream config(dir / "curl.cfg");
    config << "silent\nhttp1.1\ncacert = \"" << test::FakeService::ca_file().string() << "\"\n"
           << "header = \"Accept: application/json\"\nuser-agent = \"VeltromKesto/0.1.3\"\n"
           << "header = \"Authorization: Bearer bench-token-cli\"\n";
    for (int i = 0; i < kCalls; ++i) config << "url = \"" << api.base_url() << "/users/me\"\noutput = \"/dev/null\"\n";
  }
  const std::string curl = "curl -K " + (dir / "curl.cfg").string();

  // One call first so that both sides start from a built client.
  if (!session::http::http_request_json_blocking(session::http::Method::Get, "/users/me", std::nullopt,
                                                 std::string("bench-token"))) {
    state.SkipWithError("the fake did not answer");
    return;
  }
  double ours_total = 0, curl_total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto r = session::http::http_request_json_blocking(session::http::Method::Get, "/users/me", std::nullopt,
                                                         std::string("bench-token"));
      if (!r || r->status != 200) {
        state.SkipWithError("a JSON call failed");
        return;
      }
    }
    auto t1 = std::chrono::steady_clock::now();
    int rc = std::system(curl.c_str());
    auto t2 = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    ours_total += std::chrono::duration<double, std::micro>(t1 - t0).count();
    curl_total += std::chrono::duration<double, std::micro>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * kCalls;
  state.counters["client_us_per_call"] = ours_total / n;
  state.counters["curl_cli_us_per_call"] = curl_total / n;
  state.counters["ratio"] = ours_total / curl_total;
  std::set<int> ports;
  for (const auto& req : api.requests()) {
    if (req.header("authorization") == std::string("Bearer bench-token")) ports.insert(req.client_port);
  }
  state.counters["client_connections"] = static_cast<double>(ports.size());
}
BENCHMARK(BM_JsonCallsVersusCurlCli)->Iterations(3)->Unit(benchmark::kMillisecond);

// 200 sequential POSTs of a message with a bearer token through http_request_json_blocking:
// the time per call and the number of connections the service saw (one: a write is sent at most
// once, yet the connection is kept and reused).
void BM_SequentialPosts(benchmark::State& state) {
  constexpr int kCalls = 200;
  test::FakeService api;
  api.use_as_api();
  api.on("POST", "/channels/5/messages", test::Reply::json(201, {{"id", 77}}));
  const std::string path = "/channels/5/messages";
  auto post = [&path] {
    return session::http::http_request_json_blocking(session::http::Method::Post, path,
                                                     json::map({{"content", "hello"}}), std::string("bench-token"));
  };
  // The client is built and its connection open before the first measured call.
  if (!post()) {
    state.SkipWithError("the fake did not answer");
    return;
  }
  double total_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto r = post();
      if (!r || r->status != 201) {
        state.SkipWithError("a POST failed");
        return;
      }
    }
    total_us += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["us_per_call"] = total_us / (static_cast<double>(state.iterations()) * kCalls);
  std::set<int> ports;
  for (const auto& req : api.requests()) ports.insert(req.client_port);
  state.counters["connections"] = static_cast<double>(ports.size());
}
BENCHMARK(BM_SequentialPosts)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
