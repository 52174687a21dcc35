#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "core/fault.hpp"
#include "core/logging.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::core {
namespace {

constexpr std::string_view kRoot = "veltrom_desktop_kesto_lib";

timespec fixed_time() { return timespec{1714557600, 123456789}; }  // 2024-05-01T10:00:00.123456Z

TEST(LogLine, GoldenLines) {
  const std::string multi = "panicked at src/x.cpp:3:7:\nboom";
  const LogField fields[] = {field("text", "say \"hi\" C:\\dir"),
                             field("n", 42),
                             field("neg", std::int64_t{-7}),
                             field("ratio", 1.5),
                             field("ok", true),
                             display("panic", multi)};
  EXPECT_EQ(format_log_line(fixed_time(), LogLevel::info, kRoot, "app data directory", fields, false),
            "2024-05-01T10:00:00.123456Z  INFO veltrom_desktop_kesto_lib: app data directory "
            "text=\"say \\\"hi\\\" C:\\\\dir\" n=42 neg=-7 ratio=1.5 ok=true panic=panicked at src/x.cpp:3:7:\nboom\n");
  EXPECT_EQ(format_log_line(fixed_time(), LogLevel::warn, "t", "m", {}, false),
            "2024-05-01T10:00:00.123456Z  WARN t: m\n");
  EXPECT_EQ(format_log_line(fixed_time(), LogLevel::error, "t", "m", {}, false),
            "2024-05-01T10:00:00.123456Z ERROR t: m\n");
  EXPECT_EQ(format_log_line(fixed_time(), LogLevel::debug, "t", "m", {}, false),
            "2024-05-01T10:00:00.123456Z DEBUG t: m\n");
  EXPECT_EQ(format_log_line(fixed_time(), LogLevel::trace, "t", "m", {}, false),
            "2024-05-01T10:00:00.123456Z TRACE t: m\n");
  const LogField ctl[] = {field("s", std::string_view("a\nb\tc\x01")), field("big", 1e16), field("tiny", 1.5e-7),
                          field("whole", 100.0)};
  EXPECT_EQ(format_log_line(fixed_time(), LogLevel::info, "t", "m", ctl, false),
            "2024-05-01T10:00:00.123456Z  INFO t: m s=\"a\\nb\\tc\\u{1}\" big=1e16 tiny=1.5e-7 whole=100.0\n");
}

TEST(LogLine, ColoursAddOnlyEscapeSequences) {
  const LogField fields[] = {field("a", 1), field("b", "x")};
  const std::string plain = format_log_line(fixed_time(), LogLevel::warn, kRoot, "m", fields, false);
  const std::string coloured = format_log_line(fixed_time(), LogLevel::warn, kRoot, "m", fields, true);
  EXPECT_NE(plain, coloured);
  EXPECT_EQ(std::regex_replace(coloured, std::regex("\x1b\\[[0-9;]*m"), ""), plain);
}

TEST(LogFilter, DirectivesDecideByLongestTarget) {
  struct Case {
    const char* directives;
    const char* target;
    LogLevel level;
    bool passes;
  };
  const Case cases[] = {
      {"info,veltrom_desktop_kesto_lib=debug", "veltrom_desktop_kesto_lib", LogLevel::debug, true},
      {"info,veltrom_desktop_kesto_lib=debug", "veltrom_desktop_kesto_lib::session", LogLevel::debug, true},
      {"info,veltrom_desktop_kesto_lib=debug", "veltrom_desktop_kesto_lib::session", LogLevel::trace, false},
      {"info,veltrom_desktop_kesto_lib=debug", "GLib-GIO", LogLevel::info, true},
      {"info,veltrom_desktop_kesto_lib=debug", "GLib-GIO", LogLevel::debug, false},
      {"warn", "veltrom_desktop_kesto_lib", LogLevel::info, false},
      {"warn", "veltrom_desktop_kesto_lib::core::logging", LogLevel::error, true},
      {"off", "veltrom_desktop_kesto_lib::core::logging", LogLevel::error, false},
      {"veltrom_desktop_kesto_lib=warn", "other", LogLevel::error, false},
      {"veltrom_desktop_kesto_lib=warn", "veltrom_desktop_kesto_lib::session", LogLevel::warn, true},
      {"debug,veltrom_desktop_kesto_lib=off", "veltrom_desktop_kesto_lib::x", LogLevel::error, false},
      {"debug,veltrom_desktop_kesto_lib=off", "webrtcbin", LogLevel::debug, true},
      {"error,veltrom_desktop_kesto_lib=info,veltrom_desktop_kesto_lib::session=trace",
       "veltrom_desktop_kesto_lib::session", LogLevel::trace, true},
      {"error,veltrom_desktop_kesto_lib=info,veltrom_desktop_kesto_lib::session=trace",
       "veltrom_desktop_kesto_lib::commands", LogLevel::debug, false},
      {"veltrom_desktop_kesto_lib::session=trace,error,veltrom_desktop_kesto_lib=info",
       "veltrom_desktop_kesto_lib::commands", LogLevel::info, true},
      {" WARN , veltrom_desktop_kesto_lib = Debug ", "veltrom_desktop_kesto_lib", LogLevel::debug, true},
      {"info,a=debug,a=error", "a", LogLevel::warn, false},
  };
  for (const auto& c : cases) {
    auto f = LogFilter::parse(c.directives);
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.passes) << c.directives << " / " << c.target;
  }
  for (const char* bad : {"", " , ", "veltrom_desktop_kesto_lib=loud", "chatty", "info,=debug", "info,a=b=c"}) {
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  }
  EXPECT_EQ(LogFilter::defaults().fallback(), LogLevel::info);
  EXPECT_EQ(LogFilter::parse("off")->fallback(), std::nullopt);
  EXPECT_EQ(LogFilter::parse("a=debug")->fallback(), std::nullopt);
  // Longest target first, each with its level; a later directive for a target replaces one before.
  const auto targeted = LogFilter::parse("b=off,warn,abc=trace,ab=info,b=debug")->targeted();
  ASSERT_EQ(targeted.size(), 3u);
  EXPECT_EQ(targeted[0].target, "abc");
  EXPECT_EQ(targeted[0].level, LogLevel::trace);
  EXPECT_EQ(targeted[1].target, "ab");
  EXPECT_EQ(targeted[1].level, LogLevel::info);
  EXPECT_EQ(targeted[2].target, "b");
  EXPECT_EQ(targeted[2].level, LogLevel::debug);
  EXPECT_EQ(LogFilter::parse("a=off")->targeted().at(0).level, std::nullopt);
}

TEST(LogSetup, ComesFromTheEnvironment) {
  test::TempDir dir;
  struct Case {
    const char* filter;
    bool info_of_other_target;
  };
  const Case cases[] = {{nullptr, true}, {"warn", false}, {"veltrom_desktop_kesto_lib=verbose", true}, {"\xff", true}};
  for (const auto& c : cases) {
    test::ScopedEnv f("VELTROM_LOG", c.filter);
    test::ScopedEnv a("APPDATA", dir.path().c_str());
    test::ScopedEnv n("NO_COLOR", "1");
    const LogSetup s = log_setup_from_environment();
    EXPECT_EQ(s.filter.enabled(LogLevel::info, "GLib"), c.info_of_other_target) << (c.filter ? c.filter : "unset");
    EXPECT_EQ(s.folder, (dir.path() / "tr.veltrom.desktop.kesto").string());
    EXPECT_FALSE(s.color);
  }
  test::ScopedEnv n("NO_COLOR", "");
  EXPECT_TRUE(log_setup_from_environment().color);
}

class LogOutput : public ::testing::Test {
 protected:
  LogSetup setup(std::optional<std::string> folder) {
    LogSetup s;
    s.folder = std::move(folder);
    s.stdout_fd = ::open(stdout_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    fds_.push_back(s.stdout_fd);
    return s;
  }
  std::filesystem::path stdout_path() const { return dir_ / "stdout.txt"; }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }
  test::TempDir dir_;
  std::vector<int> fds_;
};

TEST_F(LogOutput, TwoRunsAppendToOneFile) {
  const auto folder = dir_ / "app" / "tr.veltrom.desktop.kesto";
  for (const char* run : {"first", "second"}) {
    Logger logger(setup(folder.string()));
    ASSERT_TRUE(logger.writes_file());
    logger.log(LogLevel::info, kRoot, run, {});
    logger.log(LogLevel::debug, "GLib", "rejected", {});
  }
  const std::string log = test::read_file(folder / "veltrom.log");
  EXPECT_TRUE(std::regex_match(log, std::regex("\\S+  INFO veltrom_desktop_kesto_lib: first\n"
                                               "\\S+  INFO veltrom_desktop_kesto_lib: second\n")))
      << log;
  EXPECT_EQ(test::read_file(stdout_path()), log);  // every line also goes to standard output
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "veltrom.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogOutput, AFolderAndLogLeftWideBecomePrivate) {
  const auto folder = dir_ / "tr.veltrom.desktop.kesto";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  const int fd = ::open((folder / "veltrom.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, 0644), 0);  // whatever the umask
  ::close(fd);

  Logger logger(setup(folder.string()));
  ASSERT_TRUE(logger.writes_file());
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((folder / "veltrom.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LogOutput, UnusableFolderFallsBackToStandardOutput) {
  {
    std::FILE* f = std::fopen((dir_ / "plainfile").c_str(), "w");
    std::fclose(f);
  }
  std::filesystem::create_directories(dir_ / "withdir" / "veltrom.log");
  for (const auto& folder : {(dir_ / "plainfile" / "tr.veltrom.desktop.kesto").string(), (dir_ / "withdir").string()}) {
    Logger logger(setup(folder));
    EXPECT_FALSE(logger.writes_file()) << folder;
    logger.log(LogLevel::warn, kRoot, "still logged", {});
  }
  Logger none(setup(std::nullopt));
  EXPECT_FALSE(none.writes_file());
  none.log(LogLevel::warn, kRoot, "still logged", {});
  const std::string out = test::read_file(stdout_path());
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;
}

int evaluated = 0;
int counted() { return ++evaluated; }

TEST(LogEvents, RejectedEventsEvaluateNothing) {
  LogSetup s;
  s.filter = *LogFilter::parse("warn");
  s.stdout_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  install_logger(std::make_shared<Logger>(std::move(s)));
  evaluated = 0;
  VLOG_DEBUG("veltrom_desktop_kesto_lib::session", "debug", field("n", counted()));
  VLOG_INFO("veltrom_desktop_kesto_lib::session", "info", field("n", counted()));
  EXPECT_EQ(evaluated, 0);
  VLOG_WARN("veltrom_desktop_kesto_lib::session", "warn", field("n", counted()));
  VLOG_ERROR("veltrom_desktop_kesto_lib::session", "error");
  EXPECT_EQ(evaluated, 1);
}

TEST(Panic, DescriptionNamesLocationAndMessage) {
  std::exception_ptr located;
  int line = 0;
  try {
    line = __LINE__ + 1;
    fault("bad state");
  } catch (...) {
    located = std::current_exception();
  }
  EXPECT_TRUE(std::regex_match(panic_description(located), std::regex("panicked at .*logging_test\\.cpp:" +
                                                                      std::to_string(line) + ":\\d+:\nbad state")))
      << panic_description(located);
  EXPECT_EQ(panic_description(std::make_exception_ptr(std::runtime_error("boom"))),
            "panicked at unknown location:\nboom");
  EXPECT_EQ(panic_description(std::make_exception_ptr(5)), "panicked at unknown location");
}

void die_with_uncaught_fault() noexcept {
  install_logging();
  VLOG_INFO("veltrom_desktop_kesto_lib", "veltrom kesto core initializing");
  fault("boom");
}

TEST(PanicDeathTest, UncaughtFaultIsLoggedReportedAndExits101) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this run's folder
  struct Case {
    const char* filter;
    bool logs_start;
    bool logs_panic;
  };
  const Case cases[] = {{nullptr, true, true}, {"warn", false, true}, {"off", false, false}};
  for (const auto& c : cases) {
    test::TempDir dir;
    test::ScopedEnv a("APPDATA", dir.path().c_str());
    test::ScopedEnv f("VELTROM_LOG", c.filter);
    EXPECT_EXIT(die_with_uncaught_fault(), ::testing::ExitedWithCode(101), "thread 'main' panicked at .*:\nboom");
    const std::string log = test::read_file(dir.path() / "tr.veltrom.desktop.kesto" / "veltrom.log");
    EXPECT_EQ(log.find("veltrom kesto core initializing") != std::string::npos, c.logs_start) << log;
    const bool panic_logged =
        std::regex_search(log, std::regex("ERROR veltrom_desktop_kesto_lib::core::logging: uncaught panic "
                                          "panic=panicked at \\S+logging_test\\.cpp:\\d+:\\d+:")) &&
        log.ends_with(":\nboom\n");
    EXPECT_EQ(panic_logged, c.logs_panic) << log;
  }
}

}  // namespace
}  // namespace veltrom::core
