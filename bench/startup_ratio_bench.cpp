// veltrom-desktop against a bare GTK + WebKitGTK program of our own (bench/reference), run in
// alternating pairs under one X server, each program under a session bus and home folders of its
// own. Printed, with the median over the pairs:
//   - start-up: from the exec of the program to its page's first script message reaching the
//     native side (veltrom-desktop reports that moment in its start-up trace, the bare program on
//     standard output; both as CLOCK_MONOTONIC, the clock taken here before the exec);
//   - idle resident memory of the UI process and of its web processes, after the page settled;
//   - the page round trip: the page's own script, once loaded, awaits one answer after the other,
//     in ten batches, and the mean of the fastest batch counts (the machine is shared: the slower batches met other
//     work); veltrom-desktop's page through its bridge and the dispatcher
//     (`app_get_hardware_acceleration_active`; the shell and back end of veltrom-desktop in a child
//     of this benchmark), the bare page through WebKit's reply channel alone; each in a process
//     of its own, under its own session bus.
// Needs an X display: `make bench` runs the benchmarks under scripts/test-env.sh. The number of
// pairs is VELTROM_BENCH_PAIRS (default 7).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/backend.hpp"
#include "shell_gtk/desktop.hpp"
#include "shell_gtk/gui_harness.hpp"
#include "support/desktop_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace veltrom;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The start-up trace's target and its last phase; the filter keeps the default directives.
constexpr const char* kAppLogFilter = "info,veltrom_desktop_kesto_lib=debug,veltrom_startup=trace";
constexpr std::string_view kAppMarker = "veltrom_startup: first command";
constexpr std::string_view kBareMarker = "first-message";
constexpr auto kIdle = 3s;
constexpr int kRoundTrips = 2000;

int pairs() {
  const char* n = std::getenv("VELTROM_BENCH_PAIRS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 7;
}

std::int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The number after `name=` in `line`.
std::optional<double> number_after(std::string_view line, std::string_view name) {
  auto at = line.find(name);
  if (at == std::string_view::npos) return std::nullopt;
  std::string rest(line.substr(at + name.size()));
  char* end = nullptr;
  double v = std::strtod(rest.c_str(), &end);
  if (end == rest.c_str()) return std::nullopt;
  return v;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Resident memory of every descendant of `pid` (the web and network processes of WebKit).
long descendants_kib(pid_t pid) {
  long sum = 0;
  for (pid_t child : test::child_processes(pid))
    sum += std::max(0L, test::resident_kib(child)) + descendants_kib(child);
  return sum;
}

// Reads lines from a pipe with deadlines.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The first line holding `marker`, or none at the deadline or the end of the output. Every line
  // read on the way is kept in `seen`.
  std::optional<std::string> until(std::string_view marker, Clock::time_point deadline) {
    for (;;) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        seen.push_back(line);
        if (line.find(marker) != std::string::npos) return line;
      }
      if (!fill(deadline)) return std::nullopt;
    }
  }

  // Reads and keeps what arrives until the deadline.
  void drain(Clock::time_point deadline) { (void)until("\x01never\x01", deadline); }

  std::vector<std::string> seen;

 private:
  bool fill(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
};

// A child in a process group of its own, its standard output read through a pipe.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<std::string> a = args, e = env;
    std::vector<char*> argv, envp;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    spawned_us_ = monotonic_us();
    if (::posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    out_.emplace(out[0]);
  }
  // Waits until the child has ended of itself, or the deadline has passed; whether it has ended.
  bool wait(Clock::time_point deadline) {
    while (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return true;
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  ~Child() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool ok() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::int64_t spawned_us() const { return spawned_us_; }
  LineReader& output() { return *out_; }

 private:
  pid_t pid_ = 0;
  std::int64_t spawned_us_ = 0;
  std::optional<LineReader> out_;
};

// The environment of one program: ours, with home folders and a session bus of its own.
class Home {
 public:
  Home() {
    for (const char* d : {"appdata", "config", "data", "cache", "run"}) std::filesystem::create_directories(dir_ / d);
    ::chmod((dir_ / "run").c_str(), 0700);
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                          "--address=unix:dir=" + (dir_ / "run").string()},
                 base_env());
    if (auto line = bus_->output().until("unix:", Clock::now() + 10s)) bus_address_ = *line;
  }

  bool ok() const { return !bus_address_.empty(); }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    auto e = base_env();
    e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_address_);
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

 private:
  std::vector<std::string> base_env() const {
    static const std::vector<std::string_view> replaced = {
        "APPDATA",        "XDG_CONFIG_HOME",          "XDG_DATA_HOME",
        "XDG_CACHE_HOME", "XDG_RUNTIME_DIR",          "VELTROM_LOG",
        "NO_AT_BRIDGE",   "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL"};
    std::vector<std::string> e;
    for (char** v = environ; *v != nullptr; ++v) {
      std::string_view s(*v);
      if (std::ranges::find(replaced, s.substr(0, s.find('='))) == replaced.end()) e.emplace_back(s);
    }
    e.push_back("APPDATA=" + (dir_ / "appdata").string());
    e.push_back("XDG_CONFIG_HOME=" + (dir_ / "config").string());
    e.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
    e.push_back("XDG_CACHE_HOME=" + (dir_ / "cache").string());
    e.push_back("XDG_RUNTIME_DIR=" + (dir_ / "run").string());
    e.push_back("NO_AT_BRIDGE=1");
    return e;
  }

  test::TempDir dir_;
  std::optional<Child> bus_;
  std::string bus_address_;
};

struct StartupRun {
  double startup_ms = 0;
  long ui_kib = 0;
  long web_kib = 0;
  std::vector<std::string> trace;  // the start-up trace of veltrom-desktop
};

// Starts one program, waits for its page's first message, lets it idle and takes its memory.
std::optional<StartupRun> start_once(const std::vector<std::string>& args, std::string_view marker,
                                     const std::vector<std::string>& extra_env) {
  Home home;
  if (!home.ok()) return std::nullopt;
  Child child(args, home.env(extra_env));
  if (!child.ok()) return std::nullopt;
  auto line = child.output().until(marker, Clock::now() + 60s);
  if (!line) return std::nullopt;
  auto at = number_after(*line, "monotonic_us=");
  if (!at) return std::nullopt;
  StartupRun run;
  run.startup_ms = (*at - static_cast<double>(child.spawned_us())) / 1000.0;
  child.output().drain(Clock::now() + kIdle);
  run.ui_kib = test::resident_kib(child.pid());
  run.web_kib = descendants_kib(child.pid());
  for (const auto& l : child.output().seen) {
    if (l.find("veltrom_startup:") != std::string::npos) run.trace.push_back(l);
  }
  return run;
}

bool have_display(benchmark::State& state) {
  if (std::getenv("DISPLAY") != nullptr) return true;
  state.SkipWithError("needs an X display: run under scripts/test-env.sh");
  return false;
}

void BM_StartupAgainstBareWebView(benchmark::State& state) {
  if (!have_display(state)) return;
  const std::string app = test::desktop_executable();
  std::vector<double> app_ms, bare_ms, ratios, app_ui, bare_ui, app_web, bare_web;
  std::vector<std::string> trace;
  std::string load_before = load_average();
  for (auto _ : state) {
    for (int pair = 0; pair < pairs(); ++pair) {
      std::optional<StartupRun> a, b;
      // Alternate which program goes first.
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (pair % 2 == 0)) {
          a = start_once({app}, kAppMarker, {std::string("VELTROM_LOG=") + kAppLogFilter});
        } else {
          b = start_once({VELTROM_BARE_WEBVIEW}, kBareMarker, {});
        }
      }
      if (!a || !b) {
        state.SkipWithError("a program did not reach its first page message");
        return;
      }
      std::printf("pair %d: start-up %.0f / %.0f ms, UI %ld / %ld KiB, web %ld / %ld KiB (app / bare)\n", pair,
                  a->startup_ms, b->startup_ms, a->ui_kib, b->ui_kib, a->web_kib, b->web_kib);
      app_ms.push_back(a->startup_ms);
      bare_ms.push_back(b->startup_ms);
      ratios.push_back(a->startup_ms / b->startup_ms);
      app_ui.push_back(static_cast<double>(a->ui_kib));
      bare_ui.push_back(static_cast<double>(b->ui_kib));
      app_web.push_back(static_cast<double>(a->web_kib));
      bare_web.push_back(static_cast<double>(b->web_kib));
      trace = std::move(a->trace);
    }
  }
  std::printf("start-up trace of the last run of veltrom-desktop:\n");
  for (const auto& l : trace) std::printf("  %s\n", l.c_str());
  double ui_diff_mb = (median(app_ui) - median(bare_ui)) / 1024.0;
  std::printf(
      "start-up to the first page message: veltrom-desktop %.0f ms, bare %.0f ms, ratio %.2f (median of %zu "
      "pairs; target <= 1.2)\n"
      "idle resident memory, UI process: veltrom-desktop %.1f MB, bare %.1f MB, difference %+.1f MB (target <= "
      "+15 MB); web processes: %.1f MB, bare %.1f MB\n"
      "load average before: %s, after: %s\n",
      median(app_ms), median(bare_ms), median(ratios), ratios.size(), median(app_ui) / 1024.0, median(bare_ui) / 1024.0,
      ui_diff_mb, median(app_web) / 1024.0, median(bare_web) / 1024.0, load_before.c_str(), load_average().c_str());
  state.counters["startup_ratio"] = median(ratios);
  state.counters["app_startup_ms"] = median(app_ms);
  state.counters["bare_startup_ms"] = median(bare_ms);
  state.counters["ui_rss_diff_mb"] = ui_diff_mb;
}
BENCHMARK(BM_StartupAgainstBareWebView)->Iterations(1)->Unit(benchmark::kMillisecond);

// veltrom-desktop's shell and back end in this process, showing a page of its own. As the bare
// page does, the page's own script runs the round trips as soon as it loads: ten batches of
// `app_get_hardware_acceleration_active` through the bridge and the dispatcher, and the mean of
// the fastest batch, which it hands back through a command of this benchmark's own.
class AppPage {
 public:
  explicit AppPage(int round_trips) : appdata_("APPDATA", dir_.path().c_str()), quiet_("VELTROM_LOG", "warn") {
    test::ensure_gtk();
    backend_.emplace();
    test::write_text(dir_ / "front" / "index.html",
                     "<!doctype html><title>bench</title><script src=\"round-trips.js\"></script>");
    test::write_text(
        dir_ / "front" / "round-trips.js",
        "(async () => {"
        "  const ipc = window.__VELTROM_IPC__; const n = " +
            std::to_string(round_trips) +
            "; let best = Infinity;"
            "  for (let b = 0; b < 10; b++) {"
            "    const t0 = performance.now();"
            "    for (let i = 0; i < n / 10; i++) await ipc.invoke('app_get_hardware_acceleration_active');"
            "    best = Math.min(best, (performance.now() - t0) / (n / 10));"
            "  }"
            "  await ipc.invoke('" +
            std::string(kDoneCommand) +
            "', {ms: best});"
            "})();");
    shell_gtk::ShellOptions options;
    options.assets = std::make_shared<assets::FolderAssetProvider>(dir_ / "front");
    options.invoke = [this, backend = shell_gtk::backend_invoke_handler(*backend_)](const shell_gtk::IpcCall& call) {
      if (call.command != kDoneCommand) return backend(call);
      auto args = nlohmann::json::parse(call.args_json, nullptr, false);
      if (args.is_object() && args["ms"].is_number()) ms_ = args["ms"].get<double>();
      call.reply->resolve("null");
      return true;
    };
    shell_ = std::make_shared<shell_gtk::GtkShell>(std::move(options));
    backend_->start(shell_, shell_.get());
    auto main = shell_gtk::main_window_options();
    main.visible = true;
    loaded_ = static_cast<bool>(shell_->create_window(main));
  }
  ~AppPage() {
    shell_.reset();
    backend_.reset();
  }

  // Milliseconds per round trip, or none.
  std::optional<double> round_trips() {
    if (!loaded_ || !test::pump_until(
                        "the page to measure its round trips", [&] { return ms_.has_value(); }, nullptr, 120s)) {
      return std::nullopt;
    }
    return ms_;
  }

 private:
  static constexpr std::string_view kDoneCommand = "bench_round_trips_done";

  test::TempDir dir_;
  test::ScopedEnv appdata_, quiet_;
  std::optional<app::Backend> backend_;
  std::shared_ptr<shell_gtk::GtkShell> shell_;
  bool loaded_ = false;
  std::optional<double> ms_;
};

constexpr std::string_view kAppRoundTripsArg = "--app-round-trips";

// One program's round trips, as it prints them: a process of its own with its own bus, as the
// page of veltrom-desktop is measured in a child of this benchmark (`kAppRoundTripsArg`). A child
// that `ends_itself` once it has printed is given the time to: it removes what it made (its page's
// folder), which it would leave if killed. The bare page stays until killed.
std::optional<double> round_trips_in_child(const std::string& program, std::string_view arg, int n, bool ends_itself) {
  Home home;
  if (!home.ok()) return std::nullopt;
  Child child({program, std::string(arg), std::to_string(n)}, home.env());
  auto line = child.output().until("round-trip ms=", Clock::now() + 120s);
  if (line && ends_itself) (void)child.wait(Clock::now() + 30s);
  return line ? number_after(*line, "ms=") : std::nullopt;
}

// The child: veltrom-desktop's shell and back end with the round-trip page.
int app_round_trips_child(int n) {
  AppPage page(n);
  auto ms = page.round_trips();
  if (!ms) return 1;
  std::printf("round-trip ms=%f\n", *ms);
  std::fflush(stdout);
  return 0;
}

void BM_RoundTripAgainstBareWebView(benchmark::State& state) {
  if (!have_display(state)) return;
  std::vector<double> app_ms, bare_ms, ratios;
  std::string load_before = load_average();
  for (auto _ : state) {
    for (int pair = 0; pair < pairs(); ++pair) {
      std::optional<double> a, b;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (pair % 2 == 0)) {
          a = round_trips_in_child("/proc/self/exe", kAppRoundTripsArg, kRoundTrips, true);
        } else {
          b = round_trips_in_child(VELTROM_BARE_WEBVIEW, "--round-trips", kRoundTrips, false);
        }
      }
      if (!a || !b) {
        state.SkipWithError("a page did not finish its round trips");
        return;
      }
      std::printf("pair %d: round trip %.3f / %.3f ms (app / bare)\n", pair, *a, *b);
      app_ms.push_back(*a);
      bare_ms.push_back(*b);
      ratios.push_back(*a / *b);
    }
  }
  std::printf(
      "page round trip: veltrom-desktop %.3f ms, bare %.3f ms, ratio %.2f (median of %zu pairs of %d round trips, "
      "fastest tenth of each; "
      "target <= 1.2)\nload average before: %s, after: %s\n",
      median(app_ms), median(bare_ms), median(ratios), ratios.size(), kRoundTrips, load_before.c_str(),
      load_average().c_str());
  state.counters["round_trip_ratio"] = median(ratios);
  state.counters["app_round_trip_ms"] = median(app_ms);
  state.counters["bare_round_trip_ms"] = median(bare_ms);
}
BENCHMARK(BM_RoundTripAgainstBareWebView)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && argv[1] == kAppRoundTripsArg) return app_round_trips_child(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
