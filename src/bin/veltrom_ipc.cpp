// veltrom-ipc: the back end behind a line protocol on standard input and output, without the
// window toolkit. Tests, benchmarks and scripts drive the back end through it.
//
// In, one JSON object per line:
//   {"id": <integer>, "cmd": "<name>", "args": <JSON value>, "window": "<label>"}
//   "args" absent means {}; "bytes": true in place of "args" sends a raw byte payload; "window"
//   defaults to "main". Plugin commands ("plugin:app|version") are tested against the command
//   access table for that window, as the desktop shell tests a page's calls; those that need
//   the window toolkit answer "Command <name> not found".
// Out, one JSON object per line, as answers and events happen:
//   {"id": <integer>, "ok": <result>}  or  {"id": <integer>, "err": "<text>"}
//   {"event": "<name>", "payload": <JSON>}   ("window": "<label>" added when sent to one window)
// Log lines (and anything else written to standard output) go to standard error. At the end of input the outstanding answers are awaited, then
// the process exits 0.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "app/backend.hpp"
#include "app/plugins.hpp"
#include "app/updater.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace {

using namespace veltrom;

constexpr std::string_view kUsage =
    "usage: veltrom-ipc [--api-base URL] [--ca-file PEM] [--credential-store secret-service|memory]\n"
    "                   [--roster-key HEX] [--update-feed URL] [--update-pubkey BASE64]\n"
    "                   [--update-executable PATH]\n";

// Whole lines to the protocol's output, one writer at a time.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  void write(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mu_);
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader is gone
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  int fd_;
};

class LineEmitter final : public app::PageEmitter {
 public:
  explicit LineEmitter(LineWriter& out) : out_(out) {}

  void emit(std::string_view event, std::string payload_json) override {
    write(std::nullopt, event, payload_json);
  }
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override {
    write(label, event, payload_json);
  }

 private:
  void write(std::optional<std::string_view> window, std::string_view event, const std::string& payload_json) noexcept {
    try {
      std::string line = "{\"event\":";
      json::append_string(line, event);
      line += ",\"payload\":";
      line += payload_json;
      if (window) {
        line += ",\"window\":";
        json::append_string(line, *window);
      }
      line += "}";
      out_.write(std::move(line));
    } catch (...) {
    }
  }

  LineWriter& out_;
};

// Calls whose answer has not been written yet.
class Outstanding {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait_none() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t count_ = 0;
};

std::string answer_line(std::string_view id_json, const app::Answer& answer) {
  std::string line = "{\"id\":";
  line += id_json;
  if (answer) {
    line += ",\"ok\":";
    line += *answer;
  } else {
    line += ",\"err\":";
    json::append_string(line, answer.error());
  }
  line += "}";
  return line;
}

// Reads one request line into a call; on failure the text says why.
std::expected<app::Call, std::string> read_request(const json::Value& v, std::string& id_json) {
  if (!v.is_object()) return std::unexpected("a request is a JSON object");
  const json::Value* id = v.find("id");
  if (id == nullptr || !id->is_integer()) return std::unexpected("`id` must be an integer");
  id_json = json::to_compact(*id);
  const json::Value* cmd = v.find("cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::unexpected("`cmd` must be a string");

  app::Call call;
  call.command = cmd->as_string();
  const json::Value* bytes = v.find("bytes");
  if (bytes != nullptr && !bytes->is_null() && !(bytes->is_bool())) {
    return std::unexpected("`bytes` must be true or false");
  }
  if (bytes != nullptr && bytes->is_bool() && bytes->as_bool()) {
    call.payload = app::Bytes{};
  } else if (const json::Value* args = v.find("args")) {
    call.payload = *args;
  } else {
    call.payload = json::Value::object();
  }
  if (const json::Value* window = v.find("window")) {
    if (!window->is_string()) return std::unexpected("`window` must be a string");
    call.window = window->as_string();
  }
  return call;
}

// Parses the options; false (after a message on standard error) when they are wrong. Options
// whose subsystem is not there yet are accepted and kept.
bool parse_options(int argc, char** argv, app::BackendOptions& options) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "veltrom-ipc: %s\n%s", why.c_str(), kUsage.data());
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    }
    std::optional<std::string>* slot = nullptr;
    std::optional<std::string> store;
    if (arg == "--api-base") {
      slot = &options.api_base;
    } else if (arg == "--ca-file") {
      slot = &options.ca_file;
    } else if (arg == "--roster-key") {
      slot = &options.roster_key;
    } else if (arg == "--update-feed") {
      slot = &options.update_feed;
    } else if (arg == "--update-pubkey") {
      slot = &options.update_pubkey;
    } else if (arg == "--update-executable") {
      slot = &options.update_executable;
    } else if (arg == "--credential-store") {
      slot = &store;
    } else {
      return fail("unknown option " + std::string(arg));
    }
    if (i + 1 >= argc) return fail(std::string(arg) + " needs a value");
    *slot = std::string(argv[++i]);
    if (slot == &store) {
      if (*store != "secret-service" && *store != "memory") {
        return fail("--credential-store takes secret-service or memory");
      }
      options.credential_store = *store;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  app::BackendOptions options;
  if (!parse_options(argc, argv, options)) return 2;

  // The protocol keeps the original standard output to itself; whatever else writes to standard
  // output (the log, libraries) reaches standard error instead.
  int protocol_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (protocol_fd < 0 || ::dup2(2, 1) < 0) {
    std::perror("veltrom-ipc");
    return 1;
  }
  LineWriter out(protocol_fd);
  Outstanding outstanding;
  std::unique_ptr<app::Backend> holder;
  try {
    holder = std::make_unique<app::Backend>(std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "veltrom-ipc: %s\n", e.what());
    return 2;
  }
  app::Backend& backend = *holder;
  auto emitter = std::make_shared<LineEmitter>(out);
  backend.start(emitter);
  backend.setup();
  // Plugin commands are tested against the command access table for the request's window.
  app::PluginRegistry plugins;
  app::add_portable_plugins(plugins);
  app::add_event_plugin(plugins, *emitter);
  {
    // The updater, from the context's entry unless the options name another feed, key or file;
    // it trusts the roots that --ca-file gives the REST client.
    auto settings = app::default_updater_settings();
    const auto& o = backend.options();
    if (o.update_feed) settings.endpoints = {*o.update_feed};
    if (o.update_pubkey) settings.pubkey = *o.update_pubkey;
    if (o.update_executable) settings.executable = *o.update_executable;
    app::add_updater_plugin(plugins, std::make_shared<app::Updater>(std::move(settings)));
  }

  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    std::string id_json = "null";
    auto parsed = json::parse(line);
    auto call = parsed ? read_request(*parsed, id_json)
                       : std::expected<app::Call, std::string>(std::unexpected(parsed.error().text()));
    if (!call) {
      out.write(answer_line(id_json, std::unexpected("invalid request: " + call.error())));
      continue;
    }
    outstanding.add();
    call->reply = [&out, &outstanding, id_json](app::Answer answer) {
      out.write(answer_line(id_json, answer));
      outstanding.done();
    };
    if (call->command.starts_with("plugin:")) {
      auto answer = app::route_plugin_call(plugins, call->command, call->window, call->payload);
      call->reply(std::move(answer));
      continue;
    }
    backend.dispatcher().handle(std::move(*call));
  }
  outstanding.wait_none();
  return 0;
}
