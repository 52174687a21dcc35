// veltrom-desktop as a user meets it: started as a process on the X display, its main window
// shown and closed, its tray icon used through a notification-area host on the session bus.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../shell_gtk/private_bus.hpp"
#include "../shell_gtk/tray_host.hpp"
#include "../shell_gtk/waits.hpp"
#include "config/updater.hpp"
#include "support/desktop_process.hpp"
#include "support/fake_service.hpp"
#include "support/minisign_tool.hpp"
#include "support/openbox_display.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

extern char** environ;

namespace veltrom::test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The folders of tray icon files under a runtime folder of the application's own.
std::vector<std::filesystem::path> tray_icon_folders(const std::filesystem::path& runtime_dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(runtime_dir)) {
    if (entry.path().filename().string().starts_with("veltrom-tray-")) out.push_back(entry.path());
  }
  return out;
}

// A runtime folder for one run, so that its tray icon's file can be told from other runs'.
std::filesystem::path runtime_dir_in(const TempDir& home) {
  auto dir = home.path() / "run";
  std::filesystem::create_directory(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir;
}

// The two lines of an exit, in order.
void expect_clean_exit_lines(const std::string& log) {
  auto shutdown = log.find("INFO veltrom_desktop_kesto_lib::core::lifecycle: graceful shutdown started\n");
  auto exited = log.find("INFO veltrom_desktop_kesto_lib: application exited cleanly uptime_ms=");
  EXPECT_NE(shutdown, std::string::npos) << log;
  EXPECT_NE(exited, std::string::npos) << log;
  EXPECT_LT(shutdown, exited);
}

// The main window of `app` once the X server shows it; none, the test failed, when it never is.
std::optional<XWindows::Id> shown_main_window(XWindows& x, DesktopProcess& app) {
  std::optional<XWindows::Id> window;
  if (!pump_until("the main window of veltrom-desktop to be shown",
                  [&] { return (window = x.find("Veltrom", app.pid())) && x.viewable(*window); })) {
    ADD_FAILURE() << "no main window of veltrom-desktop (pid " << app.pid() << ") shown\n" << app.stderr_text();
    return std::nullopt;
  }
  return window;
}

// veltrom-desktop started on the private session bus, its main window shown on the X display
// (none when it never is: the test has failed then).
struct ProgramOnScreen {
  const std::string& bus = private_session_bus();
  XWindows x;
  TempDir home;
  DesktopProcess app{home};
  std::optional<XWindows::Id> window = x.ok() ? shown_main_window(x, app) : std::nullopt;
};

TEST(Desktop, StartsShowsHidesOnCloseAndQuitsFromTheTray) {
  private_session_bus();
  XWindows x;
  ASSERT_TRUE(x.ok());
  TrayHost host;
  TempDir home;
  DesktopProcess app(home);

  // The main window comes up, 520 x 360.
  const auto window = shown_main_window(x, app);
  ASSERT_TRUE(window);
  EXPECT_EQ(x.size(*window), (std::pair<int, int>{520, 360}));
  // The window's class is the application id, which names the desktop entry.
  EXPECT_EQ(x.wm_class(*window),
            (std::pair<std::string, std::string>{"tr.veltrom.desktop.kesto", "tr.veltrom.desktop.kesto"}));
  ASSERT_TRUE(pump_until("the log to tell the set-up complete", [&] {
    return contains(app.log(), "setup complete \u2014 session manager ready");
  })) << app.log();

  auto lines = lines_of(app.log());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].ends_with(
      "  INFO veltrom_desktop_kesto_lib: veltrom kesto core initializing app_id=\"tr.veltrom.desktop.kesto\" "
      "phase=\"1.3\""))
      << lines[0];
  EXPECT_TRUE(contains(app.log(), "INFO veltrom_desktop_kesto_lib: app data directory path=\"" +
                                      (home.path() / "appdata" / "tr.veltrom.desktop.kesto").string() + "\""));
  EXPECT_TRUE(contains(app.log(), "setup complete \u2014 session manager ready autostart=false"));
  // A host runs: the log says nothing of a missing one.
  EXPECT_FALSE(contains(app.log(), "no tray host")) << app.log();

  // Closing the window hides it; the process stays: the tray brings the same window back.
  x.request_close(*window);
  ASSERT_TRUE(pump_until("the closed window to be hidden", [&] { return !x.viewable(*window); }));

  // The tray brings it back and ends the application.
  ASSERT_TRUE(pump_until("the tray icon to register with the host", [&] { return !host.items().empty(); }));
  auto item = host.items().front();
  EXPECT_EQ(host.string_property(item, "Id"), "main-tray");
  ASSERT_TRUE(host.click(item, "Veltrom'i aç"));
  ASSERT_TRUE(pump_until("the window shown again", [&] { return x.viewable(*window) || app.exited().has_value(); }));
  EXPECT_FALSE(app.exited().has_value());
  EXPECT_TRUE(x.viewable(*window));
  ASSERT_TRUE(host.click(item, "Çıkış"));
  ASSERT_TRUE(pump_until("veltrom-desktop to exit", [&] { return app.exited().has_value(); })) << app.log();
  ASSERT_TRUE(WIFEXITED(*app.exited()));
  EXPECT_EQ(WEXITSTATUS(*app.exited()), 0);

  expect_clean_exit_lines(app.log());
  // Every log line also went to standard output.
  EXPECT_TRUE(contains(app.stdout_text(), "application exited cleanly uptime_ms="));
}

size_t count_of(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Waits for a second launch to end; it must end by itself, with status 0, and print nothing.
void expect_ended_at_once(DesktopProcess& launch, const std::string& what) {
  ASSERT_TRUE(pump_until(what + " to end", [&] { return launch.exited().has_value(); })) << launch.stderr_text();
  ASSERT_TRUE(WIFEXITED(*launch.exited())) << launch.stderr_text();
  EXPECT_EQ(WEXITSTATUS(*launch.exited()), 0);
  EXPECT_EQ(launch.stdout_text(), "");
  EXPECT_EQ(launch.stderr_text(), "");
}

// A round trip to the running program's main loop over the session bus: what a launch that ended
// before it asked of the program has been handled by the time it answers.
void round_trip_to_the_running_program() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << error->message;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "tr.veltrom.desktop.kesto", "/tr/veltrom/desktop/kesto", "org.freedesktop.DBus.Properties", "GetAll",
      g_variant_new("(s)", "org.gtk.Application"), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(kHangBound.count()), nullptr, &error);
  EXPECT_NE(answer, nullptr) << error->message;
  if (answer != nullptr) g_variant_unref(answer);
  g_clear_error(&error);
  g_object_unref(bus);
}

// Launched while it runs, the program (the desktop entry, a terminal) brings the running one's
// main window forward and ends, without opening a log, settings or session of its own; a login's
// autostart launch ends showing nothing. Here without a tray host, where launching again is the
// only way back to a window closed to the tray, as the log says.
TEST(Desktop, ASecondLaunchShowsTheRunningProgramsWindowAndEnds) {
  ProgramOnScreen running;
  ASSERT_TRUE(running.window);
  auto& x = running.x;
  auto& app = running.app;
  const auto window = running.window;
  const std::string no_host =
      "INFO veltrom_shell: no tray host on the session bus; the tray icon appears when one starts, and launching "
      "veltrom-desktop again brings its window back\n";
  ASSERT_TRUE(pump_until("the log to tell the set-up complete and that no tray host runs", [&] {
    return contains(app.log(), "setup complete") && contains(app.log(), "no tray host on the session bus");
  })) << app.log();
  EXPECT_EQ(count_of(app.log(), no_host), 1u) << app.log();

  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    x.request_close(*window);
    ASSERT_TRUE(pump_until("the closed window to be hidden", [&] { return !x.viewable(*window); }));
    const std::string log_before = app.log();

    TempDir autostart_home;
    DesktopProcess autostart(autostart_home, {"--autostart"});
    expect_ended_at_once(autostart, "the autostart launch");
    round_trip_to_the_running_program();
    EXPECT_FALSE(x.viewable(*window));

    // The launcher's startup notification id goes to the window it brings forward.
    const std::string startup_id = "veltrom-test-" + std::to_string(round) + "_TIME" + std::to_string(round);
    TempDir second_home;
    DesktopProcess second(second_home, {}, {}, {"DESKTOP_STARTUP_ID=" + startup_id});
    expect_ended_at_once(second, "the second launch");
    ASSERT_TRUE(pump_until("the running program's window to be shown again", [&] { return x.viewable(*window); }));
    EXPECT_TRUE(becomes(
        "the window's startup id", [&] { return x.text_property(*window, "_NET_STARTUP_ID"); }, startup_id));
    // Neither launch opened anything of its own, nor added to the running program's log.
    for (const TempDir* other : {&autostart_home, &second_home}) {
      EXPECT_FALSE(std::filesystem::exists(other->path() / "appdata")) << other->path();
      EXPECT_FALSE(std::filesystem::exists(other->path() / "config")) << other->path();
    }
    EXPECT_EQ(app.log(), log_before);
    EXPECT_FALSE(app.exited().has_value());
  }
  // The running program is as it was: it quits as ever.
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  ASSERT_TRUE(pump_until("veltrom-desktop to exit", [&] { return app.exited().has_value(); })) << app.log();
  ASSERT_TRUE(WIFEXITED(*app.exited()));
  EXPECT_EQ(WEXITSTATUS(*app.exited()), 0);
  expect_clean_exit_lines(app.log());
}

// The environment of a launch on the app data folder and configuration of `home`'s program.
std::vector<std::string> same_profile_as(const TempDir& home) {
  return {"APPDATA=" + (home.path() / "appdata").string(), "XDG_CONFIG_HOME=" + (home.path() / "config").string()};
}

// A second launch brings a main window that the person left on another workspace to the one they
// are on, shown and focused; one closed to the tray comes back there too.
TEST(Desktop, ASecondLaunchBringsTheWindowToThePersonsWorkspace) {
  private_session_bus();
  OpenboxDisplay screen;
  ASSERT_TRUE(screen.ok()) << "Xvfb and openbox (scripts/install-deps.sh installs them) did not start";
  const auto x = screen.windows_when_managed();
  ASSERT_TRUE(x) << "openbox did not manage the display with workspaces";
  const auto root = x->root();

  TempDir home;
  const std::vector<std::string> on_screen = {"DISPLAY=" + screen.name()};
  DesktopProcess app(home, {}, {}, on_screen);
  std::optional<XWindows::Id> window;
  ASSERT_TRUE(pump_until("the main window to be shown on a workspace", [&] {
    return (window = x->find("Veltrom", app.pid())) && x->viewable(*window) &&
           x->number_property(*window, "_NET_WM_DESKTOP").has_value();
  })) << app.stderr_text();

  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed to the tray" : "left open");
    x->ask_window_manager(*window, "_NET_WM_DESKTOP", {1, 2});
    ASSERT_TRUE(becomes(
        "the window's workspace", [&] { return x->number_property(*window, "_NET_WM_DESKTOP"); },
        std::optional<long>(1)));
    if (closed) x->request_close(*window);
    ASSERT_TRUE(pump_until("the window to leave the person's workspace", [&] { return !x->viewable(*window); }));
    ASSERT_EQ(x->number_property(root, "_NET_CURRENT_DESKTOP"), std::optional<long>(0));

    TempDir second_home;
    DesktopProcess second(second_home, {}, {}, on_screen);
    expect_ended_at_once(second, "the second launch");
    EXPECT_TRUE(becomes(
        "the window's workspace", [&] { return x->number_property(*window, "_NET_WM_DESKTOP"); },
        std::optional<long>(0)));
    EXPECT_TRUE(pump_until("the window to be shown", [&] { return x->viewable(*window); }));
    EXPECT_TRUE(becomes(
        "the active window", [&] { return x->number_property(root, "_NET_ACTIVE_WINDOW"); },
        std::optional<long>(static_cast<long>(*window))));
    EXPECT_EQ(x->number_property(root, "_NET_CURRENT_DESKTOP"), std::optional<long>(0));
  }
}

// Without a session bus no launch finds another over it; the app data folder's lock still keeps
// a second program off the running one's settings, log and session: a second launch on the same
// folder says so and ends with status 1. A launch on a folder of its own runs on its own.
TEST(Desktop, WithoutASessionBusOnlyALaunchOnAnotherProfileRunsBesideTheFirst) {
  XWindows x;
  ASSERT_TRUE(x.ok());
  TempDir first_home, same_home, other_home;
  const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (first_home.path() / "no-bus").string();
  DesktopProcess first(first_home, {}, {}, {no_bus});
  ASSERT_TRUE(pump_until("the first launch to be set up", [&] { return contains(first.log(), "setup complete"); }))
      << first.stderr_text();
  const std::string first_log = first.log();

  auto same_env = same_profile_as(first_home);
  same_env.push_back(no_bus);
  DesktopProcess same(same_home, {}, {}, same_env);
  ASSERT_TRUE(pump_until("the launch on the same profile to end", [&] { return same.exited().has_value(); }))
      << same.stderr_text();
  ASSERT_TRUE(WIFEXITED(*same.exited())) << same.stderr_text();
  EXPECT_EQ(WEXITSTATUS(*same.exited()), 1);
  EXPECT_EQ(same.stderr_text(), "veltrom-desktop: Veltrom already runs on " +
                                    (first_home.path() / "appdata" / "tr.veltrom.desktop.kesto").string() +
                                    " and cannot be reached over the session bus; this launch ends\n");
  EXPECT_EQ(same.stdout_text(), "");
  EXPECT_EQ(first.log(), first_log);

  DesktopProcess other(other_home, {}, {}, {no_bus});
  ASSERT_TRUE(pump_until("the launch on another profile to be set up", [&] {
    return contains(other.log(), "setup complete");
  })) << other.stderr_text();
  for (DesktopProcess* app : {&first, &other}) {
    EXPECT_TRUE(shown_main_window(x, *app));
    EXPECT_TRUE(contains(app->log(), "no tray host on the session bus")) << app->log();
    EXPECT_FALSE(contains(app->log(), "single instance")) << app->log();
    ASSERT_EQ(::kill(app->pid(), SIGTERM), 0);
    ASSERT_TRUE(pump_until("veltrom-desktop to exit", [&] { return app->exited().has_value(); })) << app->log();
    ASSERT_TRUE(WIFEXITED(*app->exited()));
    EXPECT_EQ(WEXITSTATUS(*app->exited()), 0);
  }
}

// Keeps a process stopped (SIGSTOP) while it lives, and lets it go on however the test ends.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { EXPECT_EQ(::kill(pid_, SIGSTOP), 0); }
  ~Stopped() { go_on(); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  void go_on() {
    if (pid_ != 0) {
      EXPECT_EQ(::kill(std::exchange(pid_, 0), SIGCONT), 0);
    }
  }

 private:
  pid_t pid_;
};

// A launch while the running program does not answer (stopped, swapped out, busy in a long step)
// never becomes a second program on its app data folder: it says that it waits, and once the
// program answers it shows that program's window and ends as any second launch does. Asked to
// exit while it waits (Ctrl-C in its terminal), it ends with status 1, and the program stays as
// it was.
TEST(Desktop, ALaunchWhileTheProgramDoesNotAnswerWaitsForItAndStartsNoSecond) {
  ProgramOnScreen running;
  ASSERT_TRUE(running.window);
  auto& x = running.x;
  auto& app = running.app;
  const auto& home = running.home;
  const auto window = running.window;
  // Both lines come before the snapshots below are taken, the second from an answer on the bus.
  ASSERT_TRUE(pump_until(
      "the log to tell the set-up complete and that no tray host runs",
      [&] { return contains(app.log(), "setup complete") && contains(app.log(), "no tray host on the session bus"); }))
      << app.log() << app.stderr_text();
  const std::string waits = "veltrom-desktop: the running Veltrom does not answer yet; waiting up to 60 s for it\n";
  for (const bool interrupted : {false, true}) {
    SCOPED_TRACE(interrupted ? "asked to exit while it waits" : "the program goes on");
    x.request_close(*window);
    ASSERT_TRUE(pump_until("the closed window to be hidden", [&] { return !x.viewable(*window); }));
    const std::string log_before = app.log();

    TempDir second_home;
    std::optional<DesktopProcess> second;
    {
      const Stopped stopped(app.pid());
      second.emplace(second_home, std::vector<std::string>{}, std::vector<std::string>{}, same_profile_as(home));
      ASSERT_TRUE(pump_until(
          "the second launch to say that it waits", [&] { return second->stderr_text() != ""; },
          [&] { return second->exited() ? "it ended" : "nothing"; }))
          << app.log();
      EXPECT_EQ(second->stderr_text(), waits);
      EXPECT_FALSE(second->exited().has_value());
      if (interrupted) {
        ASSERT_EQ(::kill(second->pid(), SIGINT), 0);
        ASSERT_TRUE(pump_until("the interrupted launch to end", [&] { return second->exited().has_value(); }))
            << second->stderr_text();
      }
    }
    ASSERT_TRUE(pump_until("the second launch to end", [&] { return second->exited().has_value(); }))
        << second->stderr_text();
    ASSERT_TRUE(WIFEXITED(*second->exited())) << second->stderr_text();
    if (interrupted) {
      EXPECT_EQ(WEXITSTATUS(*second->exited()), 1);
      EXPECT_EQ(second->stderr_text(), waits + "veltrom-desktop: asked to exit while it waited; this launch ends\n");
      // The program, going on, is still there: a launch reaches it as ever.
      round_trip_to_the_running_program();
      EXPECT_FALSE(x.viewable(*window));
    } else {
      EXPECT_EQ(WEXITSTATUS(*second->exited()), 0);
      ASSERT_TRUE(pump_until("the running program's window to be shown again", [&] { return x.viewable(*window); }));
    }
    EXPECT_EQ(app.log(), log_before) << "the second launch said:\n" << second->stderr_text();
    EXPECT_FALSE(std::filesystem::exists(second_home.path() / "appdata"));
    EXPECT_FALSE(app.exited().has_value()) << app.stderr_text();
  }
}

// A D-Bus session bus of one test's own, which the test can stop (SIGSTOP) as a hung bus daemon
// is: it neither refuses connections nor answers on them. Killed and reaped, its socket removed,
// however the test ends.
class OwnBus {
 public:
  OwnBus() {
    const std::string listen = "--address=unix:dir=" + dir_.path().string();
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", listen.c_str(), nullptr};
    int out = -1;
    if (!g_spawn_async_with_pipes(
            nullptr, const_cast<char**>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL | G_SPAWN_DO_NOT_REAP_CHILD),
            nullptr, nullptr, &pid_, nullptr, &out, nullptr, nullptr)) {
      return;
    }
    pollfd wait{out, POLLIN, 0};
    char c = 0;
    while (::poll(&wait, 1, static_cast<int>(kHangBound.count())) == 1 && ::read(out, &c, 1) == 1 && c != '\n') {
      address_ += c;
    }
    ::close(out);
  }
  ~OwnBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  OwnBus(const OwnBus&) = delete;
  OwnBus& operator=(const OwnBus&) = delete;

  pid_t pid() const { return pid_; }
  // Empty when the daemon did not start.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  GPid pid_ = 0;
  std::string address_;
};

// A launch while the session bus itself does not answer (its daemon stopped) says that it waits
// for the bus, not for a program that may not run at all, and ends when asked while it waits.
TEST(Desktop, ALaunchWhileTheSessionBusDoesNotAnswerSaysItWaitsForTheBus) {
  OwnBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  const Stopped stopped(bus.pid());
  TempDir home;
  DesktopProcess launch(home, {}, {}, {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(pump_until(
      "the launch to say that it waits", [&] { return launch.stderr_text() != ""; },
      [&] { return launch.exited() ? "it ended" : "nothing"; }));
  const std::string waits = "veltrom-desktop: the session bus does not answer yet; waiting up to 60 s for it\n";
  EXPECT_EQ(launch.stderr_text(), waits);
  EXPECT_FALSE(launch.exited().has_value());
  ASSERT_EQ(::kill(launch.pid(), SIGINT), 0);
  ASSERT_TRUE(pump_until("the interrupted launch to end", [&] { return launch.exited().has_value(); }))
      << launch.stderr_text();
  ASSERT_TRUE(WIFEXITED(*launch.exited())) << launch.stderr_text();
  EXPECT_EQ(WEXITSTATUS(*launch.exited()), 1);
  EXPECT_EQ(launch.stderr_text(), waits + "veltrom-desktop: asked to exit while it waited; this launch ends\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "appdata"));
}

// Where the app data folder's lock cannot be taken for another reason than another program
// holding it (something else than a file in its place, a read-only folder, a file system without
// locks), the program runs, and says in its log and on standard error that it runs without the
// lock. A link in the lock file's place is never followed: nothing is made outside the folder.
TEST(Desktop, AProgramThatCannotLockItsAppDataFolderRunsAndSaysSo) {
  private_session_bus();
  XWindows x;
  ASSERT_TRUE(x.ok());
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& lock, const std::filesystem::path& outside)> make;
    std::string error;
  };
  const Case cases[] = {
      {"a folder in the lock file's place",
       [](const auto& lock, const auto&) { std::filesystem::create_directory(lock); }, "Is a directory (os error 21)"},
      {"a dangling link in the lock file's place",
       [](const auto& lock, const auto& outside) { std::filesystem::create_symlink(outside / "made", lock); },
       "Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const auto folder = home.path() / "appdata" / "tr.veltrom.desktop.kesto";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directory(home.path() / "outside");
    c.make(folder / "veltrom.lock", home.path() / "outside");
    DesktopProcess app(home);
    ASSERT_TRUE(pump_until("the program to be set up", [&] {
      return contains(app.log(), "setup complete") || app.exited().has_value();
    })) << app.stderr_text();
    EXPECT_TRUE(shown_main_window(x, app));
    EXPECT_EQ(count_of(app.log(), "  WARN veltrom_shell: running without the app data folder's lock path=\"" +
                                      folder.string() + "\" error=\"" + c.error + "\"\n"),
              1u)
        << app.log();
    EXPECT_EQ(count_of(app.stderr_text(), "veltrom-desktop: cannot lock the app data folder " + folder.string() + " (" +
                                              c.error +
                                              "); Veltrom runs without the lock that keeps a second program off it\n"),
              1u)
        << app.stderr_text();
    EXPECT_TRUE(std::filesystem::is_empty(home.path() / "outside"));
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    ASSERT_TRUE(pump_until("veltrom-desktop to exit", [&] { return app.exited().has_value(); })) << app.log();
    ASSERT_TRUE(WIFEXITED(*app.exited())) << app.stderr_text();
    EXPECT_EQ(WEXITSTATUS(*app.exited()), 0);
  }
}

// A child of this process whose parent ended: the test, as the process's subreaper, takes it as
// its own. Ended (SIGKILL) and reaped when the test is done with it, unless it ended before.
class Adopted {
 public:
  explicit Adopted(pid_t pid) : pid_(pid) {}
  ~Adopted() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Adopted(const Adopted&) = delete;
  Adopted& operator=(const Adopted&) = delete;
  pid_t pid() const { return pid_; }
  std::optional<int> exited() {
    int st = 0;
    if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    return status_;
  }

 private:
  pid_t pid_;
  std::optional<int> status_;
};

// Makes this process the subreaper of its descendants while it lives.
class Subreaper {
 public:
  Subreaper() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~Subreaper() { (void)::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  Subreaper(const Subreaper&) = delete;
  Subreaper& operator=(const Subreaper&) = delete;
};

// The process id of the connection that owns `name` on the session bus, or 0.
pid_t bus_owner_pid(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return 0;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  if (answer == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(answer, "(u)", &pid);
  g_variant_unref(answer);
  return static_cast<pid_t>(pid);
}

// The page's restart (after an update, or a setting that takes effect at the next start) leaves
// exactly one program, the new one, also when the one it replaces takes long to end: the new one
// waits for it rather than handing its launch to a program that is going, however long it takes
// (saying so after a while). Whether the launch was a login's ("--autostart", which shows nothing
// to a running program) or the person's; and where the app data folder cannot be locked, which
// does not tell the new one that the old one still runs.
TEST(Desktop, ARestartLeavesTheNewProgramAloneWhenTheOldOneIsSlowToEnd) {
  private_session_bus();
  XWindows x;
  ASSERT_TRUE(x.ok());
  const Subreaper subreaper;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int hold_end_ms = 2000;
    bool lock_a_folder = false;
  };
  const Case cases[] = {
      {"launched by the person", {}},
      {"launched at login", {"--autostart"}},
      {"veltrom.lock a folder", {}, 2000, true},
      // Longer than the new one waits before it says that it waits, with a margin for its start.
      {"the old one's end held long", {}, 8000},
  };
  const std::string waits = "veltrom-desktop: waiting for the Veltrom being restarted to end\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& args = c.args;
    TempDir home;
    const auto folder = home.path() / "appdata" / "tr.veltrom.desktop.kesto";
    if (c.lock_a_folder) std::filesystem::create_directories(folder / "veltrom.lock");
    DesktopProcess old(home, args, {},
                       {"VELTROM_PROBE_RESTART=1", "VELTROM_PROBE_HOLD_END_MS=" + std::to_string(c.hold_end_ms)},
                       ExitSignalsAtStart::kDefault, desktop_probe_executable());
    ASSERT_TRUE(pump_until("the program being restarted to end", [&] { return old.exited().has_value(); }))
        << old.stderr_text();
    ASSERT_TRUE(WIFEXITED(*old.exited())) << old.stderr_text();
    EXPECT_EQ(WEXITSTATUS(*old.exited()), 0);
    EXPECT_TRUE(contains(old.stderr_text(), "restart answered null\n")) << old.stderr_text();

    // The instances it started (ended ones too) now have this process for their parent.
    std::vector<std::unique_ptr<Adopted>> started;
    for (pid_t child : child_processes(::getpid())) {
      if (read_file("/proc/" + std::to_string(child) + "/comm").starts_with("veltrom-desktop")) {
        started.push_back(std::make_unique<Adopted>(child));
      }
    }
    const auto running = std::ranges::count_if(started, [](auto& p) { return !p->exited().has_value(); });
    ASSERT_EQ(running, 1) << "instances of the program left running after the restart\n" << old.log();
    ASSERT_EQ(started.size(), 1u) << "instances started by the restart\n" << old.log();
    Adopted& instance = *started.front();
    ASSERT_TRUE(pump_until("the new program to be set up", [&] {
      return count_of(old.log(), "setup complete") == 2 || instance.exited().has_value();
    })) << old.log();
    ASSERT_FALSE(instance.exited().has_value()) << "the new program ended\n" << old.log() << old.stderr_text();
    EXPECT_TRUE(becomes(
        "the id's owner on the bus", [] { return bus_owner_pid("tr.veltrom.desktop.kesto"); }, instance.pid()));
    // It started on the app data folder only once the old one had left it.
    const std::string log = old.log();
    const auto old_end = log.find("application exited cleanly");
    const auto new_start = log.find("veltrom kesto core initializing", log.find("veltrom kesto core initializing") + 1);
    ASSERT_NE(new_start, std::string::npos) << log;
    EXPECT_LT(old_end, new_start) << log;
    std::optional<XWindows::Id> window;
    EXPECT_TRUE(pump_until("the new program's main window to be shown",
                           [&] { return (window = x.find("Veltrom", instance.pid())) && x.viewable(*window); }));
    const std::string said = old.stderr_text();
    EXPECT_FALSE(contains(said, "this launch ends")) << said;
    if (c.hold_end_ms > 3000) {
      EXPECT_EQ(count_of(said, waits), 1u) << said;
    }
    if (c.lock_a_folder) {
      // Both programs ran without the lock, one after the other, and said so.
      EXPECT_EQ(count_of(log, "WARN veltrom_shell: running without the app data folder's lock path=\"" +
                                  folder.string() + "\" error=\"Is a directory (os error 21)\"\n"),
                2u)
          << log;
    }

    ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
    ASSERT_TRUE(pump_until("the new program to exit", [&] { return instance.exited().has_value(); })) << log;
    ASSERT_TRUE(WIFEXITED(*instance.exited()));
    EXPECT_EQ(WEXITSTATUS(*instance.exited()), 0);
  }
}

// The one instance that the page's restart in `old` started, once `old` has ended with status 0:
// none, the test has failed, when the restart was refused or did not leave exactly one running.
// Its processes are this process's children: call it while this process is their subreaper.
std::unique_ptr<Adopted> instance_restarted_by(DesktopProcess& old) {
  if (!pump_until("the page's restart to be answered", [&] {
        return contains(old.stderr_text(), ": plugin:process|restart ") || old.exited().has_value();
      })) {
    ADD_FAILURE() << old.stderr_text();
    return nullptr;
  }
  if (!contains(old.stderr_text(), ": plugin:process|restart answered null\n")) {
    ADD_FAILURE() << "the restart was not answered null\n" << old.stderr_text();
    return nullptr;
  }
  if (!pump_until("the program being restarted to end", [&] { return old.exited().has_value(); })) {
    ADD_FAILURE() << old.stderr_text();
    return nullptr;
  }
  EXPECT_TRUE(WIFEXITED(*old.exited()) && WEXITSTATUS(*old.exited()) == 0) << old.stderr_text();
  std::vector<std::unique_ptr<Adopted>> started;
  for (pid_t child : child_processes(::getpid())) {
    if (read_file("/proc/" + std::to_string(child) + "/comm").starts_with("veltrom-desktop")) {
      started.push_back(std::make_unique<Adopted>(child));
    }
  }
  if (started.size() != 1 || started.front()->exited().has_value()) {
    ADD_FAILURE() << started.size() << " instances started by the restart, none running or more than one\n"
                  << old.log() << old.stderr_text();
    return nullptr;
  }
  return std::move(started.front());
}

// Waits until the instance a restart started is set up on `old`'s app data folder, with its main
// window shown; then ends it as a session's end would, and it exits 0.
void expect_set_up_shown_and_ending_cleanly(XWindows& x, DesktopProcess& old, Adopted& instance) {
  ASSERT_TRUE(pump_until("the new program to be set up", [&] {
    return count_of(old.log(), "setup complete") == 2 || instance.exited().has_value();
  })) << old.log();
  ASSERT_FALSE(instance.exited().has_value()) << "the new program ended\n" << old.log() << old.stderr_text();
  std::optional<XWindows::Id> window;
  EXPECT_TRUE(pump_until("the new program's main window to be shown",
                         [&] { return (window = x.find("Veltrom", instance.pid())) && x.viewable(*window); }));
  ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
  ASSERT_TRUE(pump_until("the new program to exit", [&] { return instance.exited().has_value(); })) << old.log();
  ASSERT_TRUE(WIFEXITED(*instance.exited()));
  EXPECT_EQ(WEXITSTATUS(*instance.exited()), 0);
}

// The environment of a probe whose page makes `calls` (a JSON array) and then restarts.
std::vector<std::string> page_calls_then_restart(const std::string& calls) {
  return {"VELTROM_PROBE_PAGE=" + calls, "VELTROM_PROBE_RESTART=1"};
}

// The lines that the probe with process id `pid` wrote.
std::string probe_lines_of(const std::string& text, pid_t pid) {
  const std::string prefix = "probe " + std::to_string(pid) + ": ";
  std::string out;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with(prefix)) out += line.substr(prefix.size()) + "\n";
  }
  return out;
}

// An update as the page makes it, in the order the person meets it: offered by the feed, fetched,
// verified and installed over the program's file (renamed over it as it runs), then the page
// restarts the program. Exactly one program is left, running the file as it is now, the new
// version, with its main window shown; the old one ended 0.
TEST(Desktop, AnUpdateThePageInstallsRunsAfterItsRestart) {
  private_session_bus();
  XWindows x;
  ASSERT_TRUE(x.ok());
  const Subreaper subreaper;
  TempDir home;
  // The program as installed, in a folder of the test's own; the update is another build of it,
  // told apart by what it ends with.
  const auto program = home.path() / "bin" / "veltrom-desktop";
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(desktop_probe_executable(), program);
  const std::string marker = "\nveltrom-desktop test build " + std::to_string(::getpid()) + "\n";
  const std::string new_build = read_file(desktop_probe_executable()) + marker;
  std::ofstream(home / "package", std::ios::binary) << new_build;

  MinisignKey release_key;
  FakeService feed;
  const std::string target(config::update_target());
  feed.on("GET", "/releases/kesto/latest.json",
          Reply::json(200, {{"version", "0.8.96"},
                            {"platforms",
                             {{target,
                               {{"url", feed.base_url() + "/pkg"},
                                {"signature", text::base64_encode(release_key.sign(home / "package", "0.8.96"))}}}}}}));
  feed.on("GET", "/pkg", Reply::text(200, new_build, "application/octet-stream"));

  auto env = page_calls_then_restart(
      R"([{"cmd":"plugin:updater|check"},{"cmd":"plugin:updater|download","args":{"rid":"$rid"}},)"
      R"({"cmd":"plugin:updater|install","args":{"rid":"$rid"}}])");
  env.push_back("VELTROM_PROBE_UPDATE_FEED=" + feed.base_url() + "/releases/kesto/latest.json");
  env.push_back("VELTROM_PROBE_UPDATE_PUBKEY=" + release_key.public_key_base64());
  env.push_back("VELTROM_PROBE_CA_FILE=" + FakeService::ca_file().string());
  DesktopProcess old(home, {}, {}, env, ExitSignalsAtStart::kDefault, program.string());
  auto instance = instance_restarted_by(old);
  const std::string said = probe_lines_of(old.stderr_text(), old.pid());
  EXPECT_TRUE(
      contains(said, R"(plugin:updater|check answered {"rid":1,"currentVersion":"0.8.96-beta","version":"0.8.96",)"))
      << said;
  EXPECT_TRUE(contains(said, "plugin:updater|download answered null\nplugin:updater|install answered null\n")) << said;
  ASSERT_TRUE(instance);

  // The program's file is the new build, and the new instance runs it.
  EXPECT_TRUE(read_file(program).ends_with(marker));
  const std::string exe_link = "/proc/" + std::to_string(instance->pid()) + "/exe";
  EXPECT_EQ(std::filesystem::read_symlink(exe_link), std::filesystem::canonical(program));
  struct stat running = {};
  struct stat installed = {};
  ASSERT_EQ(::stat(exe_link.c_str(), &running), 0);
  ASSERT_EQ(::stat(program.c_str(), &installed), 0);
  EXPECT_EQ(std::make_pair(running.st_dev, running.st_ino), std::make_pair(installed.st_dev, installed.st_ino));
  expect_set_up_shown_and_ending_cleanly(x, old, *instance);
}

// A setting that takes effect at the next start, as the page makes it: hardware acceleration
// turned off, then the page's restart. Until then the running program still renders as it began;
// the new instance answers false to both questions, and its web views render in software.
TEST(Desktop, HardwareAccelerationThePageTurnsOffIsOffAfterItsRestart) {
  private_session_bus();
  XWindows x;
  ASSERT_TRUE(x.ok());
  const Subreaper subreaper;
  TempDir home;
  const std::string questions =
      R"([{"cmd":"app_get_hardware_acceleration"},{"cmd":"app_get_hardware_acceleration_active"}])";
  auto env = page_calls_then_restart(
      R"([{"cmd":"app_set_hardware_acceleration","args":{"enabled":false}},)"
      R"({"cmd":"app_get_hardware_acceleration"},{"cmd":"app_get_hardware_acceleration_active"}])");
  env.push_back("VELTROM_PROBE_NEXT_PAGE=" + questions);
  DesktopProcess old(home, {}, {}, env, ExitSignalsAtStart::kDefault, desktop_probe_executable());
  auto instance = instance_restarted_by(old);
  const std::string old_said = probe_lines_of(old.stderr_text(), old.pid());
  EXPECT_TRUE(contains(old_said,
                       "app_set_hardware_acceleration answered null\n"
                       "app_get_hardware_acceleration answered false\n"
                       "app_get_hardware_acceleration_active answered true\n"
                       "plugin:process|restart answered null\n"))
      << old_said;
  EXPECT_TRUE(contains(old_said, "web view acceleration ")) << old_said;
  EXPECT_FALSE(contains(old_said, "web view acceleration never")) << old_said;
  ASSERT_TRUE(instance);

  ASSERT_TRUE(pump_until("the new program's page to have its answers", [&] {
    return contains(probe_lines_of(old.stderr_text(), instance->pid()), "app_get_hardware_acceleration_active ") ||
           instance->exited().has_value();
  })) << old.stderr_text();
  EXPECT_EQ(probe_lines_of(old.stderr_text(), instance->pid()),
            "web view acceleration never\n"
            "app_get_hardware_acceleration answered false\n"
            "app_get_hardware_acceleration_active answered false\n");
  expect_set_up_shown_and_ending_cleanly(x, old, *instance);
}

// A set of signals as /proc shows it ("SigBlk:\t0000000000004003"): the `field` of each thread
// of process `pid` (a thread's mask), or of thread `tid` alone.
std::vector<unsigned long long> signal_masks(pid_t pid, const std::string& field, pid_t tid = 0) {
  std::vector<unsigned long long> out;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    if (tid != 0 && task.path().filename() != std::to_string(tid)) continue;
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + ":")) out.push_back(std::stoull(line.substr(field.size() + 1), nullptr, 16));
    }
  }
  return out;
}

constexpr unsigned long long bit(int sig) { return 1ULL << (sig - 1); }

// Sends `sig` to the process and waits until one of its threads has taken it: a second signal of
// the same kind sent while the first is still pending would merge with it.
void send_taken(pid_t pid, int sig) {
  ASSERT_EQ(::kill(pid, sig), 0);
  const auto status = "/proc/" + std::to_string(pid) + "/status";
  const auto deadline = std::chrono::steady_clock::now() + kHangBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(status);
    bool pending = false;
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("ShdPnd:")) pending = (std::stoull(line.substr(7), nullptr, 16) & bit(sig)) != 0;
    }
    if (!pending) return;
    std::this_thread::yield();
  }
  ADD_FAILURE() << "signal " << sig << " still pending";
}

// A session's end, a service manager, a terminal and `timeout` ask the program to exit with a
// signal, often two at once: it exits as the tray's quit item makes it, also when the signal comes
// while it is still starting, and whatever its launcher left of the signals' state.
TEST(Desktop, ExitSignalsExitAsTheTrayQuitItemDoes) {
  struct Case {
    const char* name;
    std::vector<int> signals;  // sent back to back, each once the one before was taken
    bool during_startup = false;
    bool stopped = false;  // sent while the program is stopped: they come at once when it goes on
    ExitSignalsAtStart start = ExitSignalsAtStart::kDefault;
  };
  const Case cases[] = {
      {"TERM", {SIGTERM}},
      {"INT", {SIGINT}},
      {"HUP", {SIGHUP}},
      {"TERM during start-up", {SIGTERM}, true},
      {"a session's end: TERM and HUP", {SIGTERM, SIGHUP}},
      {"timeout: TERM to the program and to its group", {SIGTERM, SIGTERM}},
      {"INT and TERM", {SIGINT, SIGTERM}},
      {"TERM and INT while stopped", {SIGTERM, SIGINT}, false, true},
      {"started with the signals blocked", {SIGTERM}, false, false, ExitSignalsAtStart::kBlocked},
      {"started with HUP ignored", {SIGHUP, SIGTERM}, false, false, ExitSignalsAtStart::kHupIgnored},
  };
  private_session_bus();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto runtime_dir = runtime_dir_in(home);
    DesktopProcess app(home, {}, {}, {"XDG_RUNTIME_DIR=" + runtime_dir.string()}, c.start);
    if (c.during_startup) {
      // The first line of the log: the program runs its own code, far from set up.
      ASSERT_TRUE(pump_until("the log's first line", [&] {
        return contains(app.log(), "veltrom kesto core initializing");
      })) << app.stderr_text();
    } else {
      ASSERT_TRUE(pump_until("the log to tell the set-up complete", [&] {
        return contains(app.log(), "setup complete");
      })) << app.stderr_text();
      auto folders = tray_icon_folders(runtime_dir);
      ASSERT_EQ(folders.size(), 1u);
      EXPECT_TRUE(std::filesystem::exists(folders.front() / "main-tray.png"));
      // The program's threads keep none of the three blocked from its start, whatever it was
      // started with: a thread that blocks them blocks every signal of its own accord (GLib's
      // threads do). What it was started ignoring stays ignored, the rest is caught.
      const auto exit_signals = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP);
      const auto others = bit(SIGUSR1) | bit(SIGUSR2) | bit(SIGALRM) | bit(SIGCHLD) | bit(SIGWINCH);
      const auto threads = signal_masks(app.pid(), "SigBlk");
      ASSERT_FALSE(threads.empty());
      for (auto blocked : threads) {
        if ((blocked & exit_signals) != 0) {
          EXPECT_EQ(blocked & others, others) << std::hex << blocked;
        }
      }
      // The main thread blocks every signal for a moment each time it starts a thread (the C
      // library does, so that no signal reaches the new thread before its own mask is set): such
      // a reading is taken again.
      auto main_thread = signal_masks(app.pid(), "SigBlk", app.pid());
      ASSERT_EQ(main_thread.size(), 1u);
      const auto deadline = std::chrono::steady_clock::now() + kHangBound;
      while ((main_thread.front() & exit_signals) != 0 && (main_thread.front() & others) == others &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
        main_thread = signal_masks(app.pid(), "SigBlk", app.pid());
        ASSERT_EQ(main_thread.size(), 1u);
      }
      EXPECT_EQ(main_thread.front() & exit_signals, 0u) << std::hex << main_thread.front();
      const auto ignored = c.start == ExitSignalsAtStart::kHupIgnored ? bit(SIGHUP) : 0u;
      EXPECT_EQ(signal_masks(app.pid(), "SigIgn").at(0) & exit_signals, ignored);
      EXPECT_EQ(signal_masks(app.pid(), "SigCgt").at(0) & exit_signals, exit_signals & ~ignored);
    }
    if (c.stopped) {
      ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
    }
    for (int sig : c.signals) {
      if (c.stopped) {
        ASSERT_EQ(::kill(app.pid(), sig), 0);
      } else {
        send_taken(app.pid(), sig);
      }
    }
    if (c.stopped) {
      ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);
    }
    ASSERT_TRUE(pump_until("veltrom-desktop to exit", [&] { return app.exited().has_value(); })) << app.log();
    EXPECT_TRUE(tray_icon_folders(runtime_dir).empty());
    if (!WIFEXITED(*app.exited())) {
      ADD_FAILURE() << "ended by signal " << WTERMSIG(*app.exited()) << "\n" << app.log();
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(*app.exited()), 0);
    expect_clean_exit_lines(app.log());
  }
}

// A start that fails ends as an uncaught panic whose report and log entry say where it failed.
TEST(Desktop, StartWithoutADisplayPanicsNamingTheFailingPlace) {
  TempDir home;
  DesktopProcess app(home, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(pump_until("veltrom-desktop to exit", [&] { return app.exited().has_value(); })) << app.stderr_text();
  ASSERT_TRUE(WIFEXITED(*app.exited()));
  EXPECT_EQ(WEXITSTATUS(*app.exited()), 101);
  // The file as the compiler named it, relative to the source tree when the build maps it so.
  const std::string place = R"((?:[^ \n]*/)?src/[a-z_/]+\.cpp:\d+:\d+)";
  const std::string why = "error while building kesto application: cannot open the display";
  EXPECT_TRUE(
      std::regex_search(app.stderr_text(), std::regex("thread 'main' panicked at " + place + ":\n" + why + "\n")))
      << app.stderr_text();
  EXPECT_TRUE(std::regex_search(
      app.log(), std::regex("ERROR veltrom_desktop_kesto_lib::core::logging: uncaught panic panic=panicked at " +
                            place + ":\n" + why + "\n")))
      << app.log();
}

TEST(Desktop, AutostartLaunchRefreshesAnEnabledEntryOnly) {
  struct Case {
    std::string entry;  // empty: no entry
    bool rewritten;
  };
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nName=Veltrom\nExec=\"/old/place/veltrom-desktop\" \"--autostart\"\n", true},
      {"[Desktop Entry]\nType=Application\nName=Veltrom\nExec=\"/old/place/veltrom-desktop\"\nHidden=true\n", false},
      {"", false},
  };
  private_session_bus();
  for (const auto& c : cases) {
    TempDir home;
    auto entry = home.path() / "config" / "autostart" / "Veltrom.desktop";
    if (!c.entry.empty()) {
      std::filesystem::create_directories(entry.parent_path());
      std::ofstream(entry) << c.entry;
    }
    DesktopProcess app(home, {"--autostart"});
    ASSERT_TRUE(pump_until("the log to tell the session manager ready", [&] {
      return contains(app.log(), "session manager ready");
    })) << app.stderr_text();
    EXPECT_TRUE(contains(app.log(), "setup complete \u2014 session manager ready autostart=true"));
    if (c.rewritten) {
      auto text = read_file(entry);
      EXPECT_TRUE(contains(
          text, "Exec=\"" + std::filesystem::canonical(desktop_executable()).string() + "\" \"--autostart\"\n"))
          << text;
    } else if (c.entry.empty()) {
      EXPECT_FALSE(std::filesystem::exists(entry));
    } else {
      EXPECT_EQ(read_file(entry), c.entry);
    }
  }
}

// With the start-up trace asked for, the phases of a start come with their monotonic times, in
// the order the start goes through them, up to the page's first command; the start-up event
// stays the first line.
TEST(Desktop, StartupTraceLogsThePhasesUpToThePageFirstCommand) {
  private_session_bus();
  TempDir home;
  DesktopProcess app(home, {}, {}, {"VELTROM_LOG=info,veltrom_startup=trace"});
  ASSERT_TRUE(pump_until("the log to trace the page's first command", [&] {
    return contains(app.log(), "veltrom_startup: first command");
  })) << app.stderr_text();

  auto lines = lines_of(app.log());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(contains(lines[0], "INFO veltrom_desktop_kesto_lib: veltrom kesto core initializing")) << lines[0];
  const std::regex phase_line(R"(TRACE veltrom_startup: (.+?) monotonic_us=(\d+) since_start_ms=)");
  std::vector<std::pair<std::string, long long>> phases;
  for (const auto& line : lines) {
    if (std::smatch m; std::regex_search(line, m, phase_line)) phases.emplace_back(m[1], std::stoll(m[2]));
  }
  auto at = [&](std::string_view name) {
    return std::ranges::find_if(phases, [&](const auto& p) { return p.first == name; });
  };
  // The phases of the main thread, one after the other.
  long long previous = 0;
  auto from = phases.begin();
  for (std::string_view name : {"static init", "logging", "back end", "gtk", "context", "web context", "plugins",
                                "window", "setup", "tray", "setup complete", "first command"}) {
    auto it = std::find_if(from, phases.end(), [&](const auto& p) { return p.first == name; });
    ASSERT_NE(it, phases.end()) << name << " missing or out of order\n" << app.log();
    EXPECT_GE(it->second, previous) << name;
    previous = it->second;
    from = it;
  }
  // The kernel's start comes first; the web process and the page's own request before its command.
  ASSERT_NE(at("process start"), phases.end());
  EXPECT_LE(at("process start")->second, at("static init")->second);
  EXPECT_NE(at("web process launch"), phases.end()) << app.log();
  auto page = std::ranges::find_if(lines, [](const auto& l) {
    return contains(l, "veltrom_startup: scheme request") &&
           contains(l, "uri=\"app://localhost/index.html\" status=200");
  });
  auto first = std::ranges::find_if(lines, [](const auto& l) { return contains(l, "veltrom_startup: first command"); });
  EXPECT_LT(page, first) << app.log();
}

// Whether process `pid`, a child of this one, has ended and waits to be reaped.
bool ended_unreaped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The program's process as a test holds it: one that dies by a signal the test did not send, and
// that the test never looked at, fails the test and has its standard error shown; one the test
// ended itself, when it was done with it, neither.
TEST(DesktopProcessEnding, ADeathTheTestDidNotCauseFailsTheTestAndIsShown) {
  private_session_bus();
  for (const bool dies : {true, false}) {
    SCOPED_TRACE(dies ? "ended by a signal the test did not send" : "ended by the test");
    TempDir home;
    pid_t pid = 0;
    ::testing::TestPartResultArray failures;
    ::testing::internal::CaptureStdout();
    {
      const ::testing::ScopedFakeTestPartResultReporter reporter(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
      DesktopProcess app(home);
      pid = app.pid();
      const bool set_up =
          pump_until("the log to tell the set-up complete", [&] { return contains(app.log(), "setup complete"); });
      if (set_up && dies) {
        // As a fatal critical would end it; the end is waited for without the test looking at it.
        ::kill(pid, SIGALRM);
        (void)pump_until("veltrom-desktop to end", [&] { return ended_unreaped(pid); });
      }
      if (!set_up) ADD_FAILURE() << "not set up";
    }
    const std::string output = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> messages;
    for (int i = 0; i < failures.size(); ++i) messages.emplace_back(failures.GetTestPartResult(i).message());
    const std::string named = "veltrom-desktop (pid " + std::to_string(pid) + ")";
    if (dies) {
      ASSERT_EQ(messages.size(), 1u) << output;
      EXPECT_TRUE(contains(messages[0], named + " was ended by signal 14 (Alarm clock) before the test "
                                                "ended it; its standard error is shown above"))
          << messages[0];
      EXPECT_TRUE(contains(output, "[ stderr   ] " + named + " was ended by signal 14 (Alarm clock)")) << output;
    } else {
      EXPECT_TRUE(messages.empty()) << (messages.empty() ? "" : messages[0]);
      EXPECT_EQ(output, "");
    }
  }
}

}  // namespace
}  // namespace veltrom::test
