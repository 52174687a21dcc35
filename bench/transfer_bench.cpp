// File transfers against the local fake service: time and peak resident memory of a 50 MiB
// attachment download and of a 10 MiB upload (the transfer calls alone), and of a 25 MiB
// attachment fetch and a 10 MiB attachment upload as the page calls them (media_fetch_attachment
// answering base64 text, media_upload_attachment given base64 text), through the dispatcher.
//
// Each measured transfer runs in a child process of its own (this program started again with
// --transfer-child), so that its peak resident set is that of the client alone, not of the fake
// service that serves it. The child makes one small request first (connection and TLS set up),
// notes its resident set, makes the measured transfer and reports:
//   seconds   the transfer's wall time
//   base_MiB  resident set before the transfer (the upload's file bytes, or the page's
//             arguments with the base64 text, already in memory)
//   peak_MiB  the process's peak resident set
//   extra_MiB peak minus base: what the transfer itself held at most (worst run)
//   client_cpu_ms  CPU time of the client process during the transfer (mean); the wall time
//                  also holds the fake service's own work

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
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
#include "session/http/download.hpp"
#include "session/http/endpoint.hpp"
#include "session/http/upload.hpp"
#include "session/session_manager.hpp"
#include "support/fake_service.hpp"
#include "support/self_child.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace veltrom;
namespace http = session::http;

constexpr std::size_t kDownloadBytes = 50u << 20;
constexpr std::size_t kUploadBytes = 10u << 20;
constexpr std::size_t kAttachmentBytes = 25u << 20;

double resident_mib() { return test::status_mib("VmRSS:"); }

// CPU time of all threads of this process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}
double peak_mib() { return test::status_mib("VmHWM:"); }

// The back end as the page reaches it: every command, a signed-in session, calls by name.
struct Backend {
  explicit Backend(rt::Runtime& runtime) : dispatcher(table, state, runtime, events) {
    app::register_all_commands(table);
    (void)session::establish_session(*state.sessions, "token", "r1", session::PublicUser{.id = 1}, 7);
  }
  // The answer to one call (arguments already parsed).
  dispatch::Answer call(std::string command, json::Value args) {
    std::promise<dispatch::Answer> answered;
    auto done = answered.get_future();
    dispatcher.handle(dispatch::Call{std::move(command), std::move(args), "main",
                                     [&answered](dispatch::Answer a) { answered.set_value(std::move(a)); }});
    return done.get();
  }

  app::ManagedState state;
  dispatch::NullEmitter events;
  dispatch::CommandTable table;
  dispatch::Dispatcher dispatcher;
};

// The page's arguments of an attachment upload of `bytes` bytes, parsed.
json::Value upload_args(std::size_t bytes) {
  std::string b64((bytes + 2) / 3 * 4, 'A');
  if (bytes % 3 == 1) b64.replace(b64.size() - 2, 2, "==");
  if (bytes % 3 == 2) b64.back() = '=';
  return *json::parse(R"({"args":{"filename":"big.zip","mime":"application/zip","dataB64":")" + b64 + R"("}})");
}

// The child: one warm-up request, then the measured transfer. Prints "seconds base peak".
int run_child(const std::string& kind, const std::string& base_url, const std::string& ca_file) {
  auto anchors = http::read_trust_anchor_file(ca_file);
  if (!anchors) return 3;
  http::set_api_base_url(base_url);
  http::set_trust_anchors(std::move(*anchors));
  rt::Runtime runtime({.workers = 2});

  if (!rt::block_on(runtime, http::http_download("warm.txt", "token"))) return 3;
  test::TempDir data;
  setenv("VELTROM_KESTO_APP_DATA", data.path().c_str(), 1);
  Backend backend(runtime);
  std::string file;
  json::Value args;
  if (kind == "upload") file.assign(kUploadBytes, 'u');
  if (kind == "upload_attachment") args = upload_args(kUploadBytes);
  double base = resident_mib();
  double cpu_start = cpu_seconds();
  auto start = std::chrono::steady_clock::now();
  bool done = false;
  if (kind == "download") {
    auto r = rt::block_on(runtime, http::http_download("big.bin", "token"));
    done = r && r->bytes.size() == kDownloadBytes;
  } else if (kind == "fetch_attachment") {
    auto r = backend.call("media_fetch_attachment", *json::parse(R"({"filename":"att.bin"})"));
    done = r && r->ends_with(",\"size\":" + std::to_string(kAttachmentBytes) + "}");
  } else if (kind == "upload_attachment") {
    auto r = backend.call("media_upload_attachment", std::move(args));
    done = r && r->starts_with(R"({"body":{"id":1},"status":201})");
  } else {
    auto r =
        rt::block_on(runtime, http::http_upload_multipart("/uploads/attachment", "file", "big.bin", "application/zip",
                                                          std::move(file), "token", http::kMaxUploadBytes));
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
    api.on("GET", "/files/attachments/att.bin",
           test::Reply::text(200, std::string(kAttachmentBytes, 'a'), "application/octet-stream"));
    api.on("POST", "/uploads/attachment", test::Reply::json(201, {{"id", 1}}));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run(benchmark::State& state, const std::string& kind, std::size_t bytes) {
  auto cpu = bench::run_children(
      state, {"--transfer-child", kind, fixture().api.base_url(), test::FakeService::ca_file().string()});
  if (!cpu) return;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["client_cpu_ms"] = 1000 * *cpu;
}

void BM_Download50MiB(benchmark::State& state) { run(state, "download", kDownloadBytes); }
void BM_Upload10MiB(benchmark::State& state) { run(state, "upload", kUploadBytes); }

void BM_FetchAttachment25MiB(benchmark::State& state) { run(state, "fetch_attachment", kAttachmentBytes); }
void BM_UploadAttachment10MiB(benchmark::State& state) { run(state, "upload_attachment", kUploadBytes); }

BENCHMARK(BM_Download50MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Upload10MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FetchAttachment25MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UploadAttachment10MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--transfer-child") == 0) return run_child(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
