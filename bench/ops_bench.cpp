// The REST operation layer: reading every server operation through its table row and building
// requests (operations per second, allocations per operation), and the runner against the local
// fake of the service: 100 calls at once with an expiring token (one refresh for all) and with a
// fresh one, each compared with as many bare http_request_json calls, and one call at a time,
// bare and through the runner.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <new>
#include <string>
#include <vector>

#include "commands/server_ops.hpp"
#include "json/map.hpp"
#include "json/parse.hpp"
#include "ops/op_reader.hpp"
#include "ops/request.hpp"
#include "ops/runner.hpp"
#include "runtime/runtime.hpp"
#include "session/http/json_client.hpp"
#include "session/session_manager.hpp"
#include "support/fake_service.hpp"
#include "support/flaky_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "support/tokens.hpp"

// Every allocation of the program, counted. The replaced operators pair malloc with free, which
// GCC cannot see through.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace veltrom;
using namespace std::chrono_literals;

// A value each field kind accepts.
std::string value_of(const ops::FieldDef& f) {
  switch (f.kind) {
    case ops::FieldKind::i64:
      return "123456789";
    case ops::FieldKind::u32:
      return "50";
    case ops::FieldKind::i32:
      return "1";
    case ops::FieldKind::f64:
      return "0.5";
    case ops::FieldKind::str:
      return "\"a text of some words\"";
    case ops::FieldKind::boolean:
      return "true";
    case ops::FieldKind::any:
      return R"({"rules":[{"id":"r1","enabled":true}],"version":3})";
    case ops::FieldKind::i64s:
      return "[11,12,13]";
    case ops::FieldKind::strs:
      return R"(["SEND_MESSAGES","SPEAK"])";
  }
  return "null";
}

// Every operation of a table with all its fields given, as the page sends it (parsed).
std::vector<json::Value> every_operation(const ops::TableRef& table) {
  std::vector<json::Value> out;
  for (const ops::OpRow& row : table.ops) {
    std::string text = "{\"" + std::string(row.name) + "\":{";
    for (std::size_t i = 0; i < row.field_count; ++i) {
      text += (i ? ",\"" : "\"") + std::string(row.field_array[i].key) + "\":" + value_of(row.field_array[i]);
    }
    out.push_back(*json::parse(text + "}}"));
  }
  return out;
}

void BM_ReadEveryServerOperation(benchmark::State& state) {
  const ops::TableRef& table = commands::server_ops();
  const auto ops = every_operation(table);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (const json::Value& v : ops) {
      auto r = ops::read_operation(table, v);
      benchmark::DoNotOptimize(r);
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const double n = static_cast<double>(state.iterations() * ops.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / n;
}
BENCHMARK(BM_ReadEveryServerOperation);

// Read and build: the rows whose request the table describes are built; the count of those is
// reported (`built_per_pass`), so the figure grows with the rows as they are described.
void BM_ReadAndBuildEveryServerOperation(benchmark::State& state) {
  const ops::TableRef& table = commands::server_ops();
  const auto ops = every_operation(table);
  std::uint64_t allocations = 0;
  std::size_t built = 0;
  for (auto _ : state) {
    built = 0;
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (const json::Value& v : ops) {
      auto r = ops::read_operation(table, v);
      if (r && (r->row().builder != nullptr || !r->row().path.empty())) {
        auto request = ops::build_request(*r, ops::Frame{.own_id = 42});
        benchmark::DoNotOptimize(request);
        ++built;
      }
      benchmark::DoNotOptimize(r);
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const double n = static_cast<double>(state.iterations() * ops.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / n;
  state.counters["built_per_pass"] = static_cast<double>(built);
}
BENCHMARK(BM_ReadAndBuildEveryServerOperation);

// One row of each request shape: ids into the path, clamps into a query, flags, an exact word,
// a wrapped object, an id list, an invite code with a captcha body.
using namespace ops::fields;
constexpr std::string_view kRsvp[] = {"going", "interested"};
constexpr auto kShapes = ops::make_table(
    ops::Tagging::external,
    {
        ops::op("ids", {i64("serverId"), i64("channelId")}).del("/servers/{serverId}/channels/{channelId}"),
        ops::op("clamps", {i64("serverId"), opt(u32("offset")), opt(u32("limit"))})
            .get("/servers/{serverId}/members?offset={offset}&limit={limit}")
            .then({ops::steps::clamp("offset", 0, 0, 100000), ops::steps::clamp("limit", 100, 1, 100)}),
        ops::op("flags", {i64("serverId"), opt(boolean("rulesAccepted")), opt(boolean("guidelinesAccepted"))})
            .post("/servers/{serverId}/onboarding/complete", ops::BodyMode::object)
            .then({ops::steps::copy("rulesAccepted"), ops::steps::copy("guidelinesAccepted")}),
        ops::op("word", {i64("serverId"), i64("eventId"), str("status")})
            .post("/servers/{serverId}/events/{eventId}/rsvp", ops::BodyMode::object)
            .then({ops::steps::exact("status", kRsvp, "invalid rsvp status")}),
        ops::op("object", {i64("serverId"), any("config")})
            .put("/servers/{serverId}/onboarding", ops::BodyMode::object)
            .then({ops::steps::object("config", "onboardingConfig", "invalid onboardingConfig")}),
        ops::op("idList", {i64("serverId"), i64("memberId"), i64s("roleIds")})
            .patch("/servers/{serverId}/members/{memberId}/roles", ops::BodyMode::object)
            .then({ops::steps::id_list("roleIds", 250, "roleId", "too many roleIds")}),
        ops::op("invite", {str("code"), opt(str("captchaToken"))})
            .post("/invites/{code}", ops::BodyMode::object)
            .then({ops::steps::invite_code("code"), ops::steps::captcha("captchaToken")}),
    });

void BM_ReadAndBuildEachRequestShape(benchmark::State& state) {
  const char* texts[] = {
      R"({"ids":{"serverId":123456789,"channelId":987654321}})",
      R"({"clamps":{"serverId":7,"offset":250000,"limit":0}})",
      R"({"flags":{"serverId":7,"rulesAccepted":true,"guidelinesAccepted":false}})",
      R"({"word":{"serverId":7,"eventId":9,"status":"interested"}})",
      R"({"object":{"serverId":7,"config":{"steps":[{"title":"Welcome","required":true}],"enabled":true}}})",
      R"({"idList":{"serverId":7,"memberId":8,"roleIds":[1,2,3,4,5]}})",
      R"({"invite":{"code":"  AbC-12_x ","captchaToken":" 10000000-aaaa-bbbb-cccc-000000000001 "}})",
  };
  std::vector<json::Value> ops;
  for (const char* t : texts) ops.push_back(*json::parse(t));
  const ops::TableRef table = kShapes.ref();
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    for (const json::Value& v : ops) {
      auto r = ops::read_operation(table, v);
      auto request = ops::build_request(*r, ops::Frame{});
      benchmark::DoNotOptimize(request);
    }
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
  }
  const double n = static_cast<double>(state.iterations() * ops.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["allocs_per_op"] = static_cast<double>(allocations) / n;
}
BENCHMARK(BM_ReadAndBuildEachRequestShape);

// ---- the runner against the local fake ------------------------------------------------------

constexpr int kCalls = 100;

// An access token whose expiry lies `seconds` from now.
std::string token_expiring_in(std::int64_t seconds) {
  return test::jwt(
      static_cast<std::uint64_t>(static_cast<std::int64_t>(session::SessionManager::system_now()) + seconds));
}

struct Service {
  Service() {
    api.use_as_api();
    api.on("GET", "/servers/5", test::Reply::json(200, {{"id", 5}, {"name", "A server"}}));
    api.on("POST", "/auth/refresh", test::Reply::json(200, {{"accessToken", token_expiring_in(3600)}}));
  }
  // Opens the client's connections once, so that no timed batch pays for the TLS handshakes.
  void warm_up();
  test::FakeService api;
  test::TempDir dir;
  test::ScopedEnv env{"VELTROM_KESTO_APP_DATA", dir.path().c_str()};
  session::SessionManager sessions{std::make_shared<test::FlakyCredentialStore>()};
  rt::Runtime runtime;
};

// Runs `kCalls` tasks made by `make` at once on the runtime; returns when all have ended.
template <class Make>
void run_batch(rt::Runtime& runtime, Make make) {
  std::latch done(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    rt::spawn(runtime, [&]() -> rt::Task<void> {
      auto task = make();
      auto r = co_await std::move(task);
      if (!r) std::abort();
      done.count_down();
    });
  }
  done.wait();
}

void bare_batch(Service& s, const std::string& token) {
  run_batch(s.runtime, [&] {
    return session::http::http_request_json(session::http::Method::Get, "/servers/5", std::nullopt, token);
  });
}

void runner_batch(Service& s) {
  static const ops::FramePolicy policy{};
  run_batch(s.runtime, [&] {
    return ops::run_operation(s.sessions, policy, [](const ops::Frame&) -> ops::Checked<ops::OpRequest> {
      return ops::OpRequest{.method = ops::Method::Get, .path = "/servers/5"};
    });
  });
}

void Service::warm_up() {
  for (int i = 0; i < 3; ++i) bare_batch(*this, token_expiring_in(3600));
}

// 100 calls at once through the runner, each iteration starting from a token that expires in
// 30 seconds: one refresh serves all of them. `ratio_to_bare` compares the runner's time with
// 100 bare calls made in the same iteration (not timed) with a valid token.
void BM_Runner100CallsExpiringToken(benchmark::State& state) {
  Service s;
  (void)session::establish_session(s.sessions, token_expiring_in(30), "r1", session::PublicUser{.id = 42}, 1);
  s.warm_up();
  std::chrono::nanoseconds runner{0}, bare{0};
  std::size_t refreshes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.sessions.locked([](session::SessionRecord& r) { r.access_token = token_expiring_in(30); });
    const std::size_t refreshes_before = s.api.count("POST", "/auth/refresh");
    const auto t0 = std::chrono::steady_clock::now();
    state.ResumeTiming();
    runner_batch(s);
    state.PauseTiming();
    const auto t1 = std::chrono::steady_clock::now();
    refreshes += s.api.count("POST", "/auth/refresh") - refreshes_before;
    bare_batch(s, token_expiring_in(3600));
    bare += std::chrono::steady_clock::now() - t1;
    runner += t1 - t0;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["refreshes_per_100"] = static_cast<double>(refreshes) / static_cast<double>(state.iterations());
  state.counters["ratio_to_bare"] = static_cast<double>(runner.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_Runner100CallsExpiringToken)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same with a token that stays valid: the runner's own cost over the bare calls.
void BM_Runner100CallsFreshToken(benchmark::State& state) {
  Service s;
  (void)session::establish_session(s.sessions, token_expiring_in(3600), "r1", session::PublicUser{.id = 42}, 1);
  const std::string token = token_expiring_in(3600);
  s.warm_up();
  std::chrono::nanoseconds runner{0}, bare{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    runner_batch(s);
    const auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    bare_batch(s, token);
    bare += std::chrono::steady_clock::now() - t1;
    runner += t1 - t0;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCalls);
  state.counters["ratio_to_bare"] = static_cast<double>(runner.count()) / static_cast<double>(bare.count());
}
BENCHMARK(BM_Runner100CallsFreshToken)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// One call at a time, bare and through the runner (a valid token): the runner's cost per call.
void BM_BareCall(benchmark::State& state) {
  Service s;
  const std::string token = token_expiring_in(3600);
  s.warm_up();
  for (auto _ : state) {
    auto r = rt::block_on(
        s.runtime, session::http::http_request_json(session::http::Method::Get, "/servers/5", std::nullopt, token));
    if (!r) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RunnerCall(benchmark::State& state) {
  Service s;
  (void)session::establish_session(s.sessions, token_expiring_in(3600), "r1", session::PublicUser{.id = 42}, 1);
  s.warm_up();
  const ops::FramePolicy policy{};
  for (auto _ : state) {
    auto r = rt::block_on(
        s.runtime, ops::run_operation(s.sessions, policy, [](const ops::Frame&) {
          return ops::Checked<ops::OpRequest>(ops::OpRequest{.method = ops::Method::Get, .path = "/servers/5"});
        }));
    if (!r) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunnerCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
