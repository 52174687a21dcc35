// Memory of large REST answers as the page receives them: server_fetch getServer answered with a
// body of 1,999,999 bytes (just under the client's 2,000,000-byte limit), once and 16 times at
// once, for three shapes of body:
//   zeros    [0,0,...,0]                 a million small values
//   objects  [{"a":0},{"a":0},...]       a quarter of a million small objects
//   string   "aaa...a"                   one long text
// Each run is a child process of its own (this program started again with --answer-child) that
// makes one small call first (client built, connection open), notes its resident set, makes the
// measured calls through the dispatcher and reports (see child_runs.hpp):
//   extra_MiB  peak resident set minus the resident set before the calls (worst run)
//   MiB_per_answer  extra_MiB divided by the number of answers at once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "child_runs.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/page_emitter.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"
#include "session/http/endpoint.hpp"
#include "session/session_manager.hpp"
#include "support/fake_service.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace veltrom;

constexpr std::size_t kBodyBytes = 1'999'999;

// A body of exactly kBodyBytes bytes of the given shape.
std::string body_of(const std::string& shape) {
  std::string body;
  body.reserve(kBodyBytes);
  if (shape == "string") {
    body = "\"" + std::string(kBodyBytes - 2, 'a') + "\"";
    return body;
  }
  const std::string element = shape == "zeros" ? "0" : R"({"a":0})";
  body = "[" + element;
  while (body.size() + 1 + element.size() + 1 <= kBodyBytes) body += "," + element;
  body.append(kBodyBytes - 1 - body.size(), ' ');  // white space up to the size
  body += "]";
  return body;
}

// The back end as the page reaches it: every command, a signed-in session, calls by name.
struct Backend {
  explicit Backend(rt::Runtime& runtime) : dispatcher(table, state, runtime, events) {
    app::register_all_commands(table);
    (void)session::establish_session(*state.sessions, "token", "r1", session::PublicUser{.id = 1}, 7);
  }
  std::future<dispatch::Answer> call(const std::string& args) {
    auto answered = std::make_shared<std::promise<dispatch::Answer>>();
    auto done = answered->get_future();
    dispatcher.handle(dispatch::Call{"server_fetch", *json::parse(args), "main",
                                     [answered](dispatch::Answer a) { answered->set_value(std::move(a)); }});
    return done;
  }

  app::ManagedState state;
  dispatch::NullEmitter events;
  dispatch::CommandTable table;
  dispatch::Dispatcher dispatcher;
};

// The child: `count` answers of the shape at once. Prints "seconds base peak count".
int run_child(int count, const std::string& base_url, const std::string& ca_file) {
  std::ifstream ca(ca_file);
  std::stringstream pem;
  pem << ca.rdbuf();
  session::http::set_api_base_url(base_url);
  session::http::set_trust_anchors(pem.str());
  rt::Runtime runtime({.workers = 2});
  test::TempDir data;
  setenv("VELTROM_KESTO_APP_DATA", data.path().c_str(), 1);
  Backend backend(runtime);
  if (!backend.call(R"({"op":{"getServer":{"serverId":1}}})").get()) return 3;

  const double base = test::status_mib("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<dispatch::Answer>> answers;
  answers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) answers.push_back(backend.call(R"({"op":{"getServer":{"serverId":2}}})"));
  for (auto& a : answers) {
    auto answer = a.get();
    if (!answer || answer->size() < kBodyBytes) return 4;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f %.2f %.2f %d\n", seconds, base, test::status_mib("VmHWM:"), count);
  return 0;
}

// One fake per shape, each answering GET /servers/2 with its body.
const test::FakeService& service(const std::string& shape) {
  static std::map<std::string, std::unique_ptr<test::FakeService>> services;
  auto& s = services[shape];
  if (!s) {
    s = std::make_unique<test::FakeService>();
    s->on("GET", "/servers/1", test::Reply::json(200, {{"id", 1}}));
    s->on("GET", "/servers/2", test::Reply::text(200, body_of(shape), "application/json"));
  }
  return *s;
}

void BM_Answers(benchmark::State& state, const std::string& shape) {
  const int count = static_cast<int>(state.range(0));
  if (!bench::run_children(state, {"--answer-child", std::to_string(count), service(shape).base_url(),
                                   test::FakeService::ca_file().string()})) {
    return;
  }
  state.counters["MiB_per_answer"] = state.counters["extra_MiB"] / count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--answer-child") == 0) {
    return run_child(std::atoi(argv[2]), argv[3], argv[4]);
  }
  for (const char* shape : {"zeros", "objects", "string"}) {
    benchmark::RegisterBenchmark((std::string("BM_Answers/") + shape).c_str(), BM_Answers, std::string(shape))
        ->Arg(1)
        ->Arg(16)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
