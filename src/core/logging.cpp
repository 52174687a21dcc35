/*
 * Turns events into lines of text and writes them to standard output and, when it could be opened,
 * to the log file. An event goes from log_event through the installed Logger's filter,
 * format_log_line and write_line, all in the calling thread. The logger is installed once and
 * published through an atomic pointer, so that finding it takes no lock; events that come earlier
 * are dropped. An uncaught exception takes the same path from the terminate handler, which also
 * reports it on standard error before it ends the process.
 */
#include "core/logging.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "core/app_data.hpp"
#include "core/fault.hpp"
#include "json/parse.hpp"
#include "json/quote.hpp"
#include "json/write.hpp"

namespace veltrom::core {

namespace {

// One above LogLevel::error (4), so the test "level >= threshold" fails for every level.
constexpr std::uint8_t kOff = 5;

// The numbers returned equal the LogLevel values; LogFilter::enabled compares the two directly.
std::optional<std::uint8_t> parse_level(std::string_view word) {
  std::string lower(word);
  // The cast matters: tolower is undefined for the negative values that bytes above 127 have where
  // char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "trace") return 0;
  if (lower == "debug") return 1;
  if (lower == "info") return 2;
  if (lower == "warn") return 3;
  if (lower == "error") return 4;
  if (lower == "off") return kOff;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// 1.0, 0.25, 1e16, 1.5e-7: positional from 1e-4 up to 1e16, otherwise with an exponent.
void append_float(std::string& out, double d) {
  const double a = d < 0 ? -d : d;
  // NaN is the one value that differs from itself, and infinity lies above the largest double.
  // Neither has an exponent that the code below could take apart, so both go the positional way.
  if (!(a == a) || a == 0 || (a >= 1e-4 && a < 1e16) || a > 1.7976931348623157e308) {
    json::append_f64_positional(out, d);
    return;
  }
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  // to_chars writes a sign and at least two exponent digits. 1.5e-07 is split into "1.5" and "-07"
  // and becomes 1.5e-7; 1e+16 loses its plus sign and becomes 1e16.
  const std::size_t e = sci.find('e');
  out.append(sci.substr(0, e));
  out.push_back('e');
  std::string_view exp = sci.substr(e + 1);
  if (exp.front() == '-') out.push_back('-');
  exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out.append(exp);
}

// Indexed by LogLevel value, as are the colours; the padding to five characters lines up the
// targets that follow.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Repeats until every byte is taken, since write may accept only part: after 60 of 100 bytes the
// next call starts at byte 60. A call interrupted by a signal is tried again. `err` is set only on
// failure.
void write_all(int fd, const char* data, std::size_t size, bool& failed, int& err) {
  failed = false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      err = errno;
      return;
    }
    if (n == 0) {
      failed = true;
      err = EIO;  // a write that accepts no byte
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

// Null until install_logger stores it, and never changed after that, so readers may use the
// pointer without holding a lock.
std::atomic<Logger*> g_logger{nullptr};
// Keeps the installed logger alive to the very end of the process: it is never destroyed, since
// threads of libraries (GStreamer's, GLib's) may still log while the process exits, after the
// static objects are gone. It is also what tells that a logger is installed: a pointer that is
// only ever written may be dropped by the optimiser, and the owner would then be a leak.
std::shared_ptr<Logger>* g_logger_owner = nullptr;  // under g_install_mutex
std::mutex g_install_mutex;

}  // namespace

// ---- filter -------------------------------------------------------------------------------

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter f;
  bool any = false;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. In "info,x=debug" (12 characters)
  // the pieces start at 0 and 5, and then start is 13.
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    const std::string_view d = trim(directives.substr(start, comma - start));
    start = comma + 1;
    if (d.empty()) continue;
    const std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      const auto level = parse_level(d);
      // One bad directive rejects the whole text, so that a filter is never applied in part.
      if (!level) return std::nullopt;
      // Of several levels given alone, the last one counts.
      f.fallback_ = *level;
    } else {
      const std::string_view target = trim(d.substr(0, eq));
      const auto level = parse_level(trim(d.substr(eq + 1)));
      if (target.empty() || !level) return std::nullopt;
      // A later directive for the same target replaces an earlier one.
      std::erase_if(f.targeted_, [&](const Directive& x) { return x.target == target; });
      f.targeted_.push_back(Directive{std::string(target), *level});
    }
    any = true;
  }
  // Empty text or bare commas count as no filter, which lets the caller fall back to the defaults.
  if (!any) return std::nullopt;
  // Longest first lets enabled stop at the first match. Different targets of equal length cannot
  // both begin the same event target, so their order is of no importance.
  std::stable_sort(f.targeted_.begin(), f.targeted_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// The result is dereferenced unchecked, so the constant must stay within what parse accepts.
LogFilter LogFilter::defaults() { return *parse(kDefaultLogDirectives); }

// Matching is by plain prefix, not by module: a directive for "a::b" also covers "a::bc". With the
// default directives, a target under veltrom_desktop_kesto_lib has threshold 1, so debug passes
// and trace does not; other targets have threshold 2.
bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  const auto l = static_cast<std::uint8_t>(level);
  for (const Directive& d : targeted_) {
    if (target.starts_with(d.target)) return l >= d.threshold;
  }
  return l >= fallback_;
}

namespace {

// LogLevel has no value for "off", so that threshold becomes an empty optional instead of a cast
// out of the enum's range.
std::optional<LogLevel> level_of(std::uint8_t threshold) {
  if (threshold >= kOff) return std::nullopt;
  return static_cast<LogLevel>(threshold);
}

}  // namespace

std::optional<LogLevel> LogFilter::fallback() const { return level_of(fallback_); }

std::vector<LogFilter::Targeted> LogFilter::targeted() const {
  std::vector<Targeted> out;
  out.reserve(targeted_.size());
  for (const Directive& d : targeted_) out.push_back(Targeted{d.target, level_of(d.threshold)});
  return out;
}

// ---- line format --------------------------------------------------------------------------

std::string format_log_line(const timespec& when, LogLevel level, std::string_view target, std::string_view message,
                            std::span<const LogField> fields, bool color) {
  std::string line;
  line.reserve(96 + target.size() + message.size() + fields.size() * 24);
  char buf[64];
  std::tm tm{};
  const time_t secs = when.tv_sec;
  if (color) line += kDim;
  // gmtime_r fails when the year does not fit its field; the event is still written then, with a
  // placeholder for the time.
  if (gmtime_r(&secs, &tm) && std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm) > 0) {
    line += buf;
    char us[32];
    // Nanoseconds are cut, not rounded, to microseconds and padded with zeros: 5000 ns gives
    // ".000005Z".
    std::snprintf(us, sizeof us, ".%06ldZ", static_cast<long>(when.tv_nsec / 1000));
    line += us;
  } else {
    line += "<unknown time>";
  }
  if (color) line += kReset;
  line.push_back(' ');
  const auto li = static_cast<std::size_t>(level);
  if (color) line += kLevelColors[li];
  line += kLevelNames[li];
  if (color) line += kReset;
  line.push_back(' ');
  if (color) line += kDim;
  line += target;
  line += ':';
  if (color) line += kReset;
  line.push_back(' ');
  line += message;
  for (const LogField& f : fields) {
    line.push_back(' ');
    if (color) {
      line += kItalic;
      line += f.name;
      line += kReset;
      line += kDim;
      line += '=';
      line += kReset;
    } else {
      line += f.name;
      line += '=';
    }
    switch (f.type) {
      case LogField::Type::text:
        json::append_quoted(line, f.text, json::kQuoteLogLine);
        break;
      case LogField::Type::display:
        line += f.text;
        break;
      case LogField::Type::i64:
        line += std::to_string(f.i);
        break;
      case LogField::Type::u64:
        line += std::to_string(f.u);
        break;
      case LogField::Type::f64:
        append_float(line, f.d);
        break;
      case LogField::Type::boolean:
        line += f.b ? "true" : "false";
        break;
    }
  }
  // The line feed belongs to the string, so that a line and its end go out together in one
  // write_all call.
  line.push_back('\n');
  return line;
}

// ---- logger -------------------------------------------------------------------------------

struct Logger::FileLock {
  std::mutex mutex;
};

// When the folder cannot be prepared or the file cannot be opened, file_fd_ stays -1 and the
// logger works with standard output alone.
Logger::Logger(LogSetup setup)
    : filter_(std::move(setup.filter)), stdout_fd_(setup.stdout_fd), lock_(std::make_unique<FileLock>()) {
  if (setup.folder && create_private_dir(*setup.folder)) {
    file_path_ = (std::filesystem::path(*setup.folder) / kLogFileName).string();
    // O_APPEND puts each write at the file's current end, even if another process appends too.
    // O_CLOEXEC keeps the descriptor from programs started with exec. The mode counts only when
    // the file is created.
    file_fd_ = ::open(file_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    // A log that an older run or a user left readable by others is private from now on.
    if (file_fd_ >= 0) keep_private(file_fd_, 0600);
  }
  // Both outputs receive the same string, so colour codes are allowed only when there is no file
  // for them to end up in.
  color_ = file_fd_ < 0 && setup.color;
}

// The standard output descriptor is not owned and stays open.
Logger::~Logger() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

// Filters by itself, because log_event can be called without the check that the VLOG macros make
// first.
void Logger::log(LogLevel level, std::string_view target, std::string_view message, std::span<const LogField> fields) {
  if (!filter_.enabled(level, target)) return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  write_line(format_log_line(now, level, target, message, fields, color_));
}

void Logger::write_line(const std::string& line) {
  bool failed = false;
  int err = 0;
  write_all(stdout_fd_, line.data(), line.size(), failed, err);  // a failure here is ignored
  if (file_fd_ < 0) return;
  {
    // Keeps threads apart while a line is appended, since write_all may need several writes for
    // it.
    std::lock_guard<std::mutex> guard(lock_->mutex);
    write_all(file_fd_, line.data(), line.size(), failed, err);
  }
  // Holds the file's result alone: write_all resets `failed` at its start, which wipes out a
  // failure on standard output. The report goes straight to standard error, since logging it would
  // lead back here.
  if (failed) {
    const std::string report = "veltrom: could not write a line to " + file_path_ + ": " + os_error_text(err) + "\n";
    write_all(2, report.data(), report.size(), failed, err);
  }
}

// ---- installation -------------------------------------------------------------------------

LogFilter log_filter_from_environment() {
  // A variable that is unset, empty, not valid UTF-8 or not parseable leads to the default filter.
  if (const char* filter_text = std::getenv(std::string(kLogFilterEnv).c_str());
      filter_text && json::is_valid_utf8(filter_text)) {
    if (auto f = LogFilter::parse(filter_text)) return std::move(*f);
  }
  return LogFilter::defaults();
}

LogSetup log_setup_from_environment() {
  LogSetup setup;
  setup.filter = log_filter_from_environment();
  if (auto dir = app_data_dir()) setup.folder = dir->string();
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR set to an empty text counts as unset.
  setup.color = !(no_color && *no_color);
  return setup;
}

bool install_logger(std::shared_ptr<Logger> logger) {
  std::lock_guard<std::mutex> guard(g_install_mutex);
  if (g_logger_owner != nullptr) return false;
  g_logger_owner = new std::shared_ptr<Logger>(std::move(logger));
  // The release pairs with the acquire in log_enabled and log_event: a thread that sees the
  // pointer also sees the finished logger behind it.
  g_logger.store(g_logger_owner->get(), std::memory_order_release);
  return true;
}

bool log_enabled(LogLevel level, std::string_view target) {
  const Logger* l = g_logger.load(std::memory_order_acquire);
  return l && l->enabled(level, target);
}

// The line is formatted and written before this returns, so the texts that the fields merely view
// need to live no longer than the call.
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields) {
  if (Logger* l = g_logger.load(std::memory_order_acquire)) {
    l->log(level, target, message, std::span<const LogField>(fields.begin(), fields.size()));
  }
}

void install_logging() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it is done. The logger comes before the
  // hook, so that a panic caught by the hook finds it installed.
  std::call_once(once, [] {
    install_logger(std::make_shared<Logger>(log_setup_from_environment()));
    install_panic_hook();
  });
}

// ---- panics -------------------------------------------------------------------------------

namespace {

struct PanicParts {
  std::string location = "unknown location";
  std::optional<std::string> message;
};

// Rethrows the exception to learn its type. ProgramFault must be caught before std::exception, its
// base, or its location would be lost. A thrown value of another type, such as an int, keeps the
// unknown location and has no message.
PanicParts panic_parts(const std::exception_ptr& e) {
  PanicParts p;
  // std::terminate can also run without an exception, and rethrowing a null pointer is undefined.
  if (!e) return p;
  try {
    std::rethrow_exception(e);
  } catch (const ProgramFault& f) {
    p.location = std::string(f.where().file_name()) + ":" + std::to_string(f.where().line()) + ":" +
                 std::to_string(f.where().column());
    p.message = f.what();
  } catch (const std::exception& x) {
    p.message = x.what();
  } catch (...) {
  }
  return p;
}

std::string thread_name() {
  // On Linux the main thread's id equals the process id.
  if (::getpid() == static_cast<pid_t>(::syscall(SYS_gettid))) return "main";
  char name[32] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0]) return name;
  return "<unnamed>";
}

[[noreturn]] void terminate_handler() {
  const std::exception_ptr e = std::current_exception();
  // Logged first, then reported on standard error, so that the panic is reported there even when
  // no logger is installed or the filter rejects it.
  log_panic(e);
  const PanicParts p = panic_parts(e);
  std::string report = "thread '" + thread_name() + "' panicked at " + p.location;
  if (p.message) report += ":\n" + *p.message;
  report += "\n";
  bool failed = false;
  int err = 0;
  write_all(2, report.data(), report.size(), failed, err);
  // Ends the process without running static destructors or exit handlers, which other threads
  // could still depend on.
  std::_Exit(101);
}

}  // namespace

std::string panic_description(const std::exception_ptr& e) {
  const PanicParts p = panic_parts(e);
  std::string d = "panicked at " + p.location;
  if (p.message) d += ":\n" + *p.message;
  return d;
}

void log_panic(const std::exception_ptr& e) {
  constexpr std::string_view kTarget = "veltrom_desktop_kesto_lib::core::logging";
  // Checked first to spare building the description when it would not be written.
  if (!log_enabled(LogLevel::error, kTarget)) return;
  // Held in a local because the field made by display only views the text.
  const std::string description = panic_description(e);
  log_event(LogLevel::error, kTarget, "uncaught panic", {display("panic", description)});
}

void install_panic_hook() { std::set_terminate(terminate_handler); }

}  // namespace veltrom::core
