// server_upload_asset against the local fake service: a base64 text at the command's bound
// (13,981,076 bytes, decoding to 10,485,807 bytes) and an 8 MiB server icon (the largest file a
// server asset may have: 11,184,812 bytes of base64).
//
// Each measured call runs in a child process of its own (this program started again with
// --upload-child), so that its peak resident set is that of the client alone. The child signs in,
// makes one small upload (connection and TLS set up), builds the arguments as the page's call
// holds them (the base64 text inside the JSON arguments: the input), notes its resident set, and
// then:
//   seconds    the whole command: checks, decoding, token, multipart upload and the answer (or,
//              at the bound, the REST client's refusal of the decoded 10 MiB as too large)
//   decode_ms  afterwards, the request built once more on its own: the bound checked and the
//              text strictly decoded into the one buffer the upload sends (the mean over the runs)
//   base_MiB   resident set with the input in memory
//   peak_MiB   the process's peak resident set
//   extra_MiB  peak minus base: what the call held beyond its input (worst run); one copy of the
//              file is 0.75 times the base64 text

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_runs.hpp"
#include "commands/server_upload.hpp"
#include "json/value.hpp"
#include "platform/credential_store.hpp"
#include "runtime/runtime.hpp"
#include "session/http/endpoint.hpp"
#include "session/session_manager.hpp"
#include "support/fake_service.hpp"
#include "support/self_child.hpp"
#include "support/tokens.hpp"

namespace {

using namespace veltrom;
namespace http = session::http;

// "AAAA" groups, then "AAA=" for two more bytes when asked.
std::string base64_text(std::size_t groups, bool two_more) {
  std::string text(4 * groups, 'A');
  if (two_more) text += "AAA=";
  return text;
}

// The at-bound text: 3,495,269 groups = 13,981,076 bytes; the 8 MiB icon: 2,796,202 groups and
// "AAA=" = 8,388,608 bytes decoded.
std::string text_for(const std::string& kind) {
  return kind == "bound" ? base64_text(3'495'269, false) : base64_text(2'796'202, true);
}

json::Value upload_args(std::string data) {
  json::Value args = json::Value::object();
  json::Object& o = args.as_object();
  o.push_back({"serverId", json::Value(std::int64_t{5})});
  o.push_back({"kind", json::Value("icon")});
  o.push_back({"filename", json::Value("icon.png")});
  o.push_back({"mime", json::Value("image/png")});
  o.push_back({"dataB64", json::Value(std::move(data))});
  return args;
}

// Prints "seconds decode_seconds base peak"; exit status 0 when the call ended as expected.
int run_child(const std::string& kind, const std::string& base_url, const std::string& ca_file) {
  auto anchors = http::read_trust_anchor_file(ca_file);
  if (!anchors) return 3;
  http::set_api_base_url(base_url);
  http::set_trust_anchors(std::move(*anchors));
  rt::Runtime runtime({.workers = 2});
  session::SessionManager sessions(std::make_shared<platform::MemoryCredentialStore>());
  const std::uint64_t year = 365ull * 24 * 3600;
  if (!session::establish_session(sessions, test::jwt(session::SessionManager::system_now() + year), "r",
                                  session::PublicUser{.id = 42}, 1)) {
    return 3;
  }

  const json::Value warm_value = upload_args("aGk=");
  const auto warm = commands::read_server_upload_args(warm_value);
  if (!warm || !rt::block_on(runtime, commands::run_server_upload(sessions, *warm))) return 4;

  const json::Value input = upload_args(text_for(kind));
  const auto args = commands::read_server_upload_args(input);
  if (!args) return 5;
  const double base = test::status_mib("VmRSS:");

  auto start = std::chrono::steady_clock::now();
  auto answer = rt::block_on(runtime, commands::run_server_upload(sessions, *args));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = test::status_mib("VmHWM:");
  const bool expected =
      kind == "bound" ? !answer && answer.error().text() == "invalid input: file too large" : answer.has_value();
  if (!expected) return 7;

  // After the peak was read: the request built once more on its own, for the decoding time.
  auto decode_start = std::chrono::steady_clock::now();
  if (!commands::build_server_upload(*args)) return 6;
  const double decode = std::chrono::duration<double>(std::chrono::steady_clock::now() - decode_start).count();
  std::printf("%.6f %.2f %.2f %.6f\n", seconds, base, peak, decode);
  return 0;
}

struct Fixture {
  test::FakeService api;
  Fixture() { api.on("POST", "/servers/5/icon", test::Reply::json(201, {{"icon", "i.png"}})); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const std::string& kind) {
  auto decode = bench::run_children(
      state, {"--upload-child", kind, fixture().api.base_url(), test::FakeService::ca_file().string()});
  if (!decode) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text_for(kind).size()));
  state.counters["input_MiB"] = static_cast<double>(text_for(kind).size()) / (1024.0 * 1024.0);
  state.counters["decode_ms"] = 1000 * *decode;
}

void BM_ServerUploadAtTheBase64Bound(benchmark::State& state) { run(state, "bound"); }
void BM_ServerUploadIcon8MiB(benchmark::State& state) { run(state, "icon"); }

BENCHMARK(BM_ServerUploadAtTheBase64Bound)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ServerUploadIcon8MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--upload-child") == 0) return run_child(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
