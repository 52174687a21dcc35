#pragma once

// Structured logging: each event has a level, a target (the module path of the emitting code
// under `veltrom_desktop_kesto_lib`), a message and named fields.
//
//   VLOG_INFO("veltrom_desktop_kesto_lib::session", "access token refreshed",
//             core::field("generation", gen), core::field("user", name));
//   VLOG_WARN(kTarget, "refresh failed", core::display("error", err.text()));
//
// `field` writes texts quoted and escaped, numbers and booleans as they are; `display` writes a
// text as it stands (error descriptions, multi-line texts). An event that the filter rejects
// evaluates none of its fields and formats nothing.
//
// Lines: "2024-05-01T10:00:00.123456Z  INFO veltrom_desktop_kesto_lib: message a=1 b=\"x\"".
// The filter comes from the VELTROM_LOG variable ("info", "warn,veltrom_desktop_kesto_lib=debug",
// ...), or "info,veltrom_desktop_kesto_lib=debug" when it is unset or does not parse. Lines go
// to standard output and are appended to veltrom.log in the app data folder; when that file
// cannot be opened, to standard output alone (coloured unless NO_COLOR is set).

#include <concepts>
#include <cstdint>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veltrom::core {

enum class LogLevel : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

inline constexpr std::string_view kLogRoot = "veltrom_desktop_kesto_lib";
inline constexpr std::string_view kLogFilterEnv = "VELTROM_LOG";
inline constexpr std::string_view kDefaultLogDirectives = "info,veltrom_desktop_kesto_lib=debug";
inline constexpr std::string_view kLogFileName = "veltrom.log";

struct LogField {
  enum class Type : std::uint8_t { text, display, i64, u64, f64, boolean };
  std::string_view name;
  Type type = Type::text;
  std::string_view text;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  bool b = false;
};

inline LogField field(std::string_view name, std::string_view text) {
  return LogField{.name = name, .type = LogField::Type::text, .text = text};
}
inline LogField field(std::string_view name, const char* text) { return field(name, std::string_view(text)); }
inline LogField field(std::string_view name, bool b) {
  return LogField{.name = name, .type = LogField::Type::boolean, .b = b};
}
inline LogField field(std::string_view name, double d) {
  return LogField{.name = name, .type = LogField::Type::f64, .d = d};
}
template <std::integral I>
requires(!std::same_as<I, bool>) LogField field(std::string_view name, I v) {
  if constexpr (std::is_signed_v<I>) {
    return LogField{.name = name, .type = LogField::Type::i64, .i = static_cast<std::int64_t>(v)};
  } else {
    return LogField{.name = name, .type = LogField::Type::u64, .u = static_cast<std::uint64_t>(v)};
  }
}
// A text written as it stands, without quotes or escapes.
inline LogField display(std::string_view name, std::string_view text) {
  return LogField{.name = name, .type = LogField::Type::display, .text = text};
}

// ---- the filter ---------------------------------------------------------------------------

class LogFilter {
 public:
  // Directives separated by ",": a level ("trace", "debug", "info", "warn", "error", "off",
  // any letter case) for every target, or target=level for every target that begins with
  // `target`. None when any directive does not parse or there is none.
  static std::optional<LogFilter> parse(std::string_view directives);
  static LogFilter defaults();

  // The longest matching target decides, a level alone is the last resort, and an event no
  // directive matches is not written.
  bool enabled(LogLevel level, std::string_view target) const;
  // The level that decides for targets no directive names (the level alone), or none when
  // they are off.
  std::optional<LogLevel> fallback() const;
  struct Targeted {
    std::string target;
    std::optional<LogLevel> level;  // none: off
  };
  // The directives that name a target, longest target first.
  std::vector<Targeted> targeted() const;

 private:
  struct Directive {
    std::string target;
    std::uint8_t threshold;  // LogLevel value, 5 = off
  };
  std::vector<Directive> targeted_;  // longest target first
  std::uint8_t fallback_ = 5;
};

// ---- the logger ---------------------------------------------------------------------------

struct LogSetup {
  LogFilter filter = LogFilter::defaults();
  // The folder of veltrom.log, or none for standard output only.
  std::optional<std::string> folder;
  bool color = false;  // only used on the standard-output-only path
  int stdout_fd = 1;
};

class Logger {
 public:
  explicit Logger(LogSetup setup);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool enabled(LogLevel level, std::string_view target) const { return filter_.enabled(level, target); }
  const LogFilter& filter() const { return filter_; }
  bool writes_file() const { return file_fd_ >= 0; }

  void log(LogLevel level, std::string_view target, std::string_view message, std::span<const LogField> fields);

 private:
  void write_line(const std::string& line);

  LogFilter filter_;
  int stdout_fd_;
  int file_fd_ = -1;
  bool color_ = false;
  std::string file_path_;
  struct FileLock;
  std::unique_ptr<FileLock> lock_;
};

// One line, with its final line feed. `when` is UTC wall-clock time.
std::string format_log_line(const timespec& when, LogLevel level, std::string_view target, std::string_view message,
                            std::span<const LogField> fields, bool color);

// The filter VELTROM_LOG asks for, or the default one.
LogFilter log_filter_from_environment();
// The setup the environment asks for: VELTROM_LOG, the app data folder (created when missing)
// and NO_COLOR.
LogSetup log_setup_from_environment();

// Installs the process-wide logger from the environment and the panic hook. Only the first call
// installs anything. The records of the platform's libraries (GLib, GStreamer) are routed
// through it by platform::route_platform_logs.
void install_logging();
// Installs `logger` as the process-wide logger unless one is installed already.
bool install_logger(std::shared_ptr<Logger> logger);

// ---- events -------------------------------------------------------------------------------

bool log_enabled(LogLevel level, std::string_view target);
void log_event(LogLevel level, std::string_view target, std::string_view message,
               std::initializer_list<LogField> fields = {});

// ---- panics -------------------------------------------------------------------------------

// "panicked at <location>:\n<message>", or "panicked at <location>" without a message. The
// location is file:line:column for a core::ProgramFault, "unknown location" otherwise.
std::string panic_description(const std::exception_ptr& e);
// Logs error "uncaught panic" with the field panic = the description, under the target
// veltrom_desktop_kesto_lib::core::logging. Task boundaries that catch a fault call this.
void log_panic(const std::exception_ptr& e);
// std::terminate handler: logs the panic, reports it on standard error, exits with code 101.
void install_panic_hook();

}  // namespace veltrom::core

#define VLOG_EVENT(level, target, message, ...)                                \
  do {                                                                         \
    if (::veltrom::core::log_enabled((level), (target)))                       \
      ::veltrom::core::log_event((level), (target), (message), {__VA_ARGS__}); \
  } while (0)

#define VLOG_TRACE(target, message, ...) \
  VLOG_EVENT(::veltrom::core::LogLevel::trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_DEBUG(target, message, ...) \
  VLOG_EVENT(::veltrom::core::LogLevel::debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_INFO(target, message, ...) \
  VLOG_EVENT(::veltrom::core::LogLevel::info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_WARN(target, message, ...) \
  VLOG_EVENT(::veltrom::core::LogLevel::warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VLOG_ERROR(target, message, ...) \
  VLOG_EVENT(::veltrom::core::LogLevel::error, target, message __VA_OPT__(, ) __VA_ARGS__)
