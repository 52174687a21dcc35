// veltrom-ipc: the back end behind a line protocol on standard input and output, without the
// window toolkit. Tests, benchmarks and scripts drive the back end through it.
//
// In, one JSON object per line of at most 64 MiB:
//   {"id": <integer>, "cmd": "<name>", "args": <JSON value>, "window": "<label>"}
//   "args" absent means {}; "bytes": true in place of "args" sends a raw byte payload; "window"
//   defaults to "main"; each key at most once. Plugin commands ("plugin:app|version") are tested
//   against the command access table for that window by the same dispatcher as the desktop's
//   page calls; those that need the window toolkit answer "Command <name> not found".
// A blank line (empty, or only spaces, tabs and carriage returns) is skipped without an answer.
// Any other line that is no valid request is answered {"id": <id>, "err": "invalid request:
// <why>"}, with the line's `id` when one can still be read from it, else null.
// Out, one JSON object per line, as answers and events happen:
//   {"id": <integer>, "ok": <result>}  or  {"id": <integer>, "err": "<text>"}
//   {"event": "<name>", "payload": <JSON>}   ("window": "<label>" added when sent to one window)
// Log lines (and anything else written to standard output) go to standard error. At the end of
// input the outstanding answers are awaited, then the process exits 0.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/backend.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "okey_transport/roster.hpp"
#include "platform/autostart.hpp"
#include "platform/local_address.hpp"
#include "platform/name_resolver.hpp"
#include "session/http/endpoint.hpp"

namespace {

using namespace veltrom;

// The command line: each option takes one value. `take` reads the value as the option's
// subsystem would and keeps what the back end keeps of it in the back end's options, or gives the
// reason it is refused.
struct Flag {
  std::string_view name;
  std::string_view value;
  std::string_view help;
  std::expected<void, std::string> (*take)(std::string_view, app::BackendOptions&);
};

std::expected<std::string, std::string> as_given(std::string_view v) { return std::string(v); }

// What `read` makes of a value, kept in `kept`, or the reason it is refused.
template <class T, class Read>
std::expected<void, std::string> keep(Read read, std::string_view value, std::optional<T>& kept) {
  auto read_value = read(value);
  if (!read_value) return std::unexpected(std::move(read_value.error()));
  kept = std::move(*read_value);
  return {};
}

constexpr Flag kFlags[] = {
    {"--api-base", "URL", "the REST API's https origin, https://host[:port] (default: the service's)",
     [](std::string_view v, app::BackendOptions& o) { return keep(session::http::check_api_base_url, v, o.api_base); }},
    {"--ca-file", "PEM", "root certificates the REST client and the updater trust (default: the built-in ones)",
     [](std::string_view v, app::BackendOptions& o) {
       // Checked here, once: the back end and its clients take the checked text as it is.
       return keep([](std::string_view path) { return session::http::read_trust_anchor_file(std::string(path)); }, v,
                   o.trust_anchors);
     }},
    {"--credential-store", "KIND", "where the session's secrets are kept: secret-service (default) or memory",
     [](std::string_view v, app::BackendOptions& o) -> std::expected<void, std::string> {
       if (v != "secret-service" && v != "memory")
         return std::unexpected(std::string("takes secret-service or memory"));
       o.credential_store = std::string(v);
       return {};
     }},
    {"--roster-key", "HEX", "the seat-grant signing key, 64 hexadecimal digits (default: the build's)",
     [](std::string_view v, app::BackendOptions& o) -> std::expected<void, std::string> {
       if (!okey_transport::parse_verifying_key(v)) {
         return std::unexpected(std::string("not an Ed25519 public key as 64 hexadecimal digits"));
       }
       o.roster_key = std::string(v);
       return {};
     }},
    {"--update-feed", "URL", "the updater's feed (default: the service's)",
     [](std::string_view v, app::BackendOptions& o) { return keep(as_given, v, o.update_feed); }},
    {"--update-pubkey", "BASE64", "base64 of the minisign public key file updates are verified with",
     [](std::string_view v, app::BackendOptions& o) { return keep(as_given, v, o.update_pubkey); }},
    {"--update-executable", "PATH", "the file an update replaces (default: this program)",
     [](std::string_view v, app::BackendOptions& o) { return keep(as_given, v, o.update_executable); }},
    {"--ice-address", "IP",
     "the one address of this machine peer links gather on, a link-local one with its %interface "
     "(default: all but loopback)",
     [](std::string_view v, app::BackendOptions& o) { return keep(platform::check_local_address, v, o.ice_address); }},
};

constexpr std::string_view kUsage = "usage: veltrom-ipc [OPTION VALUE]...\n";

// The usage line and one line for each option.
std::string help_text() {
  std::string text(kUsage);
  text +=
      "The back end behind a line protocol: JSON requests on standard input, answers and events on standard "
      "output.\n";
  auto line = [&text](std::string_view left, std::string_view help) {
    text += "  ";
    text += left;
    text.append(left.size() < 27 ? 27 - left.size() : 1, ' ');
    text += help;
    text += '\n';
  };
  for (const Flag& flag : kFlags) line(std::string(flag.name) + " " + std::string(flag.value), flag.help);
  line("--help, -h", "this text");
  return text;
}

// The longest request line that is read; the rest of a longer line is skipped unread.
constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;
constexpr std::string_view kLineTooLong = "the line is longer than 64 MiB";

// Lines of the protocol's input.
class LineReader {
 public:
  struct Line {
    std::string text;  // without the line feed; the first kMaxLineBytes of a longer line
    bool too_long = false;
  };

  explicit LineReader(int fd) : fd_(fd) {}

  // The next line, or none at the end of input (a last line without a line feed counts).
  std::optional<Line> next() {
    Line line;
    bool skipping = false;  // past kMaxLineBytes: bytes are dropped up to the line feed
    for (;;) {
      const std::size_t newline = buf_.find('\n', start_);
      const std::size_t end = newline == std::string::npos ? buf_.size() : newline;
      if (!skipping) {
        const std::size_t room = kMaxLineBytes - line.text.size();
        line.text.append(buf_, start_, std::min(end - start_, room));
        if (end - start_ > room) skipping = line.too_long = true;
      }
      if (newline != std::string::npos) {
        start_ = newline + 1;
        return line;
      }
      buf_.clear();
      start_ = 0;
      if (!fill()) {
        if (line.text.empty() && !line.too_long) return std::nullopt;
        return line;
      }
    }
  }

 private:
  // Reads what input there is; false at its end or on an error.
  bool fill() {
    char chunk[1 << 16];
    for (;;) {
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
  }

  int fd_;
  std::string buf_;
  std::size_t start_ = 0;
};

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

class LineEmitter final : public dispatch::PageEmitter {
 public:
  explicit LineEmitter(LineWriter& out) : out_(out) {}

  void emit(std::string_view event, std::string payload_json) override { write(std::nullopt, event, payload_json); }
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

std::string answer_line(std::string_view id_json, const dispatch::Answer& answer) {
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

// The keys of a request; each may be given once.
constexpr std::string_view kRequestKeys[] = {"id", "cmd", "args", "bytes", "window"};

// The first key of the request given more than once, or none.
std::optional<std::string_view> repeated_key(const json::Value& v) {
  for (std::string_view key : kRequestKeys) {
    auto same = [key](const json::Member& m) { return m.key == key; };
    if (std::ranges::count_if(v.as_object(), same) > 1) return key;
  }
  return std::nullopt;
}

// Reads one request line into a call; on failure the text says why. `id_json` is set as soon as
// the request has one unambiguous integer `id`.
std::expected<dispatch::Call, std::string> read_request(const json::Value& v, std::string& id_json) {
  if (!v.is_object()) return std::unexpected("a request is a JSON object");
  const std::optional<std::string_view> repeated = repeated_key(v);
  const json::Value* id = v.find("id");
  if (repeated != "id" && id != nullptr && id->is_integer()) id_json = json::to_compact(*id);
  if (repeated) return std::unexpected("duplicate key `" + std::string(*repeated) + "`");
  if (id == nullptr || !id->is_integer()) return std::unexpected("`id` must be an integer");
  const json::Value* cmd = v.find("cmd");
  if (cmd == nullptr || !cmd->is_string()) return std::unexpected("`cmd` must be a string");

  dispatch::Call call;
  call.command = cmd->as_string();
  const json::Value* bytes = v.find("bytes");
  if (bytes != nullptr && !bytes->is_null() && !(bytes->is_bool())) {
    return std::unexpected("`bytes` must be true or false");
  }
  if (bytes != nullptr && bytes->is_bool() && bytes->as_bool()) {
    call.payload = dispatch::Bytes{};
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

// The `id` of a line that is no JSON text (or only the start of one), when the line still shows
// it: the top-level members are walked without reading their values, up to the first that does
// not have the form "key": value. None when no member `id` holds an integer, or when two do.
std::optional<std::string> id_of_unreadable_line(std::string_view line) {
  std::size_t at = 0;
  auto skip_space = [&] {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\n' || line[at] == '\r')) ++at;
  };
  // One past the closing quote of the string that starts at `at`, or npos.
  auto string_end = [&](std::size_t from) {
    for (std::size_t i = from + 1; i < line.size(); ++i) {
      if (line[i] == '\\') {
        ++i;
      } else if (line[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  };
  std::optional<std::string> id;
  int ids = 0;
  skip_space();
  if (at >= line.size() || line[at] != '{') return std::nullopt;
  ++at;
  while (true) {
    skip_space();
    if (at >= line.size() || line[at] != '"') break;
    const std::size_t key_end = string_end(at);
    if (key_end == std::string_view::npos) break;
    auto key = json::parse(line.substr(at, key_end - at));
    at = key_end;
    skip_space();
    if (!key || at >= line.size() || line[at] != ':') break;
    const std::size_t value_begin = ++at;
    // The value ends at the first "," or "}" outside strings, arrays and objects.
    int depth = 0;
    while (at < line.size()) {
      const char c = line[at];
      if (c == '"') {
        at = string_end(at);
        if (at == std::string_view::npos) at = line.size();
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      } else if ((c == ',' || c == '}') && depth == 0) {
        break;
      }
      ++at;
    }
    if (key->as_string() == "id") {
      ++ids;
      auto value = json::parse(line.substr(value_begin, at - value_begin));
      if (value && value->is_integer()) id = json::to_compact(*value);
    }
    if (at >= line.size() || line[at] != ',') break;
    ++at;
  }
  if (ids != 1) return std::nullopt;
  return id;
}

// Parses the options; false (after a message on standard error) when they are wrong.
bool parse_options(int argc, char** argv, app::BackendOptions& options) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "veltrom-ipc: %s\n%s(--help lists the options)\n", why.c_str(), kUsage.data());
    return false;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      const std::string help = help_text();
      std::fwrite(help.data(), 1, help.size(), stdout);
      std::exit(0);
    }
    const Flag* flag = std::ranges::find(kFlags, arg, &Flag::name);
    if (flag == std::end(kFlags)) return fail("unknown option " + std::string(arg));
    if (i + 1 >= argc) return fail(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    if (auto taken = flag->take(value, options); !taken) {
      std::string shown;
      json::append_string(shown, value);
      return fail(std::string(arg) + " " + shown + ": " + taken.error());
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's file is named now, before an update can replace it (the updater's executable).
  (void)platform::current_executable();
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread looks a name up.
  platform::install_resolver_ending_lookups_on_close();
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
  LineReader input(0);
  while (auto line = input.next()) {
    std::string& text = line->text;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // A blank line (only JSON white space) is no request and gets no answer.
    if (text.find_first_not_of(" \t\r") == std::string::npos && !line->too_long) continue;
    std::string id_json = "null";
    std::expected<dispatch::Call, std::string> call = std::unexpected(std::string(kLineTooLong));
    bool one_json_text = false;
    if (!line->too_long) {
      auto parsed = json::parse(text);
      one_json_text = parsed.has_value();
      call = parsed ? read_request(*parsed, id_json) : std::unexpected(parsed.error().text());
    }
    if (!call) {
      if (!one_json_text) id_json = id_of_unreadable_line(text).value_or("null");
      out.write(answer_line(id_json, std::unexpected("invalid request: " + call.error())));
      continue;
    }
    outstanding.add();
    call->reply = [&out, &outstanding, id_json](dispatch::Answer answer) {
      out.write(answer_line(id_json, answer));
      outstanding.done();
    };
    backend.dispatcher().handle(std::move(*call));
  }
  outstanding.wait_none();
  return 0;
}
