// Memory of large REST answers as the page receives them: server_fetch getServer answered with a
// body of 1,999,999 bytes (just under the client's 2,000,000-byte limit), once and 16 times at
// once, for three shapes of body:
//   zeros    [0,0,...,0]                 a million small values
//   objects  [{"a":0},{"a":0},...]       a quarter of a million small objects
//   string   "aaa...a"                   one long text
// and the error bodies that are read only for their texts: the zeros body answered with status
// 400 to media_upload_attachment, server_upload_asset and auth_login (BM_ErrorBodies/<command>).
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
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  std::future<dispatch::Answer> call(const std::string& command, const std::string& args) {
    auto answered = std::make_shared<std::promise<dispatch::Answer>>();
    auto done = answered->get_future();
    dispatcher.handle(dispatch::Call{command, *json::parse(args), "main",
                                     [answered](dispatch::Answer a) { answered->set_value(std::move(a)); }});
    return done;
  }

  app::ManagedState state;
  dispatch::NullEmitter events;
  dispatch::CommandTable table;
  dispatch::Dispatcher dispatcher;
};

// A measured call: the command, its arguments, and the answer it must give (a result at least as
// long as the body, or exactly the given result or error text).
struct Road {
  std::string_view command;
  std::string_view args;
  std::optional<dispatch::Answer> answer;  // none: the body handed on
};

const std::map<std::string, Road, std::less<>> kRoads = {
    {"server_fetch", {"server_fetch", R"({"op":{"getServer":{"serverId":2}}})", std::nullopt}},
    {"media_upload_attachment",
     {"media_upload_attachment", R"({"args":{"filename":"a.png","mime":"image/png","dataB64":"aGk="}})",
      std::unexpected(std::string("invalid input: upload failed (400)"))}},
    {"server_upload_asset",
     {"server_upload_asset",
      R"({"args":{"serverId":2,"kind":"icon","filename":"a.png","mime":"image/png","dataB64":"aGk="}})",
      std::unexpected(std::string("invalid input: upload failed (400)"))}},
    {"auth_login",
     {"auth_login", R"({"args":{"email":"a@b.c","password":"pw"}})",
      std::string(R"({"code":null,"message":"auth failed","ok":false,"status":400})")}},
};

// The child: `count` calls of the road at once. Prints "seconds base peak count".
int run_child(const Road& road, int count, const std::string& base_url, const std::string& ca_file) {
  auto anchors = session::http::read_trust_anchor_file(ca_file);
  if (!anchors) return 3;
  session::http::set_api_base_url(base_url);
  session::http::set_trust_anchors(std::move(*anchors));
  rt::Runtime runtime({.workers = 2});
  test::TempDir data;
  setenv("VELTROM_KESTO_APP_DATA", data.path().c_str(), 1);
  Backend backend(runtime);
  if (!backend.call("server_fetch", R"({"op":{"getServer":{"serverId":1}}})").get()) return 3;

  const double base = test::status_mib("VmRSS:");
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<dispatch::Answer>> answers;
  answers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    answers.push_back(backend.call(std::string(road.command), std::string(road.args)));
  }
  for (auto& a : answers) {
    auto answer = a.get();
    if (road.answer ? answer != *road.answer : !answer || answer->size() < kBodyBytes) return 4;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.6f %.2f %.2f %d\n", seconds, base, test::status_mib("VmHWM:"), count);
  return 0;
}

// One fake per shape, each answering GET /servers/2 with its body, and the error roads with it
// and status 400.
const test::FakeService& service(const std::string& shape) {
  static std::map<std::string, std::unique_ptr<test::FakeService>> services;
  auto& s = services[shape];
  if (!s) {
    s = std::make_unique<test::FakeService>();
    s->on("GET", "/servers/1", test::Reply::json(200, {{"id", 1}}));
    s->on("GET", "/servers/2", test::Reply::text(200, body_of(shape), "application/json"));
    for (const char* path : {"/uploads/attachment", "/servers/2/icon", "/auth/login"}) {
      s->on("POST", path, test::Reply::text(400, body_of(shape), "application/json"));
    }
  }
  return *s;
}

void BM_Answers(benchmark::State& state, const std::string& road, const std::string& shape) {
  const int count = static_cast<int>(state.range(0));
  if (!bench::run_children(state, {"--answer-child", road, std::to_string(count), service(shape).base_url(),
                                   test::FakeService::ca_file().string()})) {
    return;
  }
  state.counters["MiB_per_answer"] = state.counters["extra_MiB"] / count;
}

void add_rows(const std::string& name, const std::string& road, const std::string& shape) {
  benchmark::RegisterBenchmark(name.c_str(), BM_Answers, road, shape)
      ->Arg(1)
      ->Arg(16)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--answer-child") == 0) {
    const auto road = kRoads.find(argv[2]);
    return road == kRoads.end() ? 2 : run_child(road->second, std::atoi(argv[3]), argv[4], argv[5]);
  }
  for (const char* shape : {"zeros", "objects", "string"}) {
    add_rows(std::string("BM_Answers/") + shape, "server_fetch", shape);
  }
  for (const char* road : {"media_upload_attachment", "server_upload_asset", "auth_login"}) {
    add_rows(std::string("BM_ErrorBodies/") + road, road, "zeros");
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
