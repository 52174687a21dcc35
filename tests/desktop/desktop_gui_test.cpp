// veltrom-desktop as a user meets it: started as a process on the X display, its main window
// shown and closed, its tray icon used through a notification-area host on the session bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../shell_gtk/private_bus.hpp"
#include "../shell_gtk/tray_host.hpp"
#include "support/temp_dir.hpp"

// Xlib last: its macros clash with names in the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace veltrom::test {
namespace {

using namespace std::chrono_literals;

const std::string kExecutable = std::string(VELTROM_BINARY_DIR) + "/src/veltrom-desktop";

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The application as a child process with its own app data and configuration folders.
class Desktop {
 public:
  Desktop(const TempDir& home, std::vector<std::string> args = {}) : home_(home) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("APPDATA=") || v.starts_with("XDG_CONFIG_HOME=") || v.starts_with("VELTROM_LOG=")) continue;
      env.emplace_back(v);
    }
    env.push_back("APPDATA=" + (home.path() / "appdata").string());
    env.push_back("XDG_CONFIG_HOME=" + (home.path() / "config").string());
    env.push_back("NO_AT_BRIDGE=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), kExecutable);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = (home.path() / "stdout.txt").string();
    std::string err = (home.path() / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, kExecutable.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Desktop() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status once the process has ended.
  std::optional<int> exited() {
    if (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
    }
    return status_;
  }

  std::string log() const { return read_file(home_.path() / "appdata" / "tr.veltrom.desktop.kesto" / "veltrom.log"); }
  std::string stdout_text() const { return read_file(home_.path() / "stdout.txt"); }
  std::string stderr_text() const { return read_file(home_.path() / "stderr.txt"); }
  pid_t pid() const { return pid_; }

 private:
  const TempDir& home_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// The X server's view of the application's top-level windows.
class XDisplay {
 public:
  XDisplay() {
    // The server resets when its last client leaves; it takes new ones again soon after.
    for (int i = 0; i < 100 && display_ == nullptr; ++i) {
      display_ = XOpenDisplay(nullptr);
      if (display_ == nullptr) std::this_thread::sleep_for(50ms);
    }
    // Windows of other clients can go away while we look at them.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  ~XDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  bool ok() const { return display_ != nullptr; }

  // The top-level window of process `pid` with this title, if any.
  std::optional<Window> find(const std::string& title, pid_t pid) {
    Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
    unsigned int n = 0;
    std::optional<Window> found;
    if (!XQueryTree(display_, root, &root, &parent, &children, &n)) return found;
    for (unsigned int i = 0; i < n && !found; ++i) {
      char* name = nullptr;
      if (XFetchName(display_, children[i], &name) && name != nullptr) {
        if (title == name && pid_of(children[i]) == pid) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  long pid_of(Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    long pid = -1;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1) {
      pid = *reinterpret_cast<long*>(data);
    }
    if (data != nullptr) XFree(data);
    return pid;
  }

  bool viewable(Window w) {
    XWindowAttributes a;
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }

  std::pair<int, int> size(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(display_, w, &a);
    return {a.width, a.height};
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &e);
    XFlush(display_);
  }

 private:
  Display* display_ = nullptr;
};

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

TEST(Desktop, StartsShowsHidesOnCloseAndQuitsFromTheTray) {
  private_session_bus();
  XDisplay x;
  ASSERT_TRUE(x.ok());
  TrayHost host;
  TempDir home;
  Desktop app(home);

  // The main window comes up, 520 x 360.
  std::optional<Window> window;
  ASSERT_TRUE(pump_until([&] { return (window = x.find("Veltrom", app.pid())) && x.viewable(*window); }))
      << app.stderr_text();
  EXPECT_EQ(x.size(*window), (std::pair<int, int>{520, 360}));
  ASSERT_TRUE(pump_until([&] { return contains(app.log(), "setup complete \u2014 session manager ready"); }));

  auto lines = lines_of(app.log());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].ends_with(
      "  INFO veltrom_desktop_kesto_lib: veltrom kesto core initializing app_id=\"tr.veltrom.desktop.kesto\" "
      "phase=\"1.3\""))
      << lines[0];
  EXPECT_TRUE(contains(app.log(), "INFO veltrom_desktop_kesto_lib: app data directory path=\"" +
                                      (home.path() / "appdata" / "tr.veltrom.desktop.kesto").string() + "\""));
  EXPECT_TRUE(contains(app.log(), "setup complete \u2014 session manager ready autostart=false"));

  // Closing the window hides it; the process stays.
  x.request_close(*window);
  ASSERT_TRUE(pump_until([&] { return !x.viewable(*window); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(app.exited().has_value());

  // The tray brings it back and ends the application.
  ASSERT_TRUE(pump_until([&] { return !host.items().empty(); }));
  auto item = host.items().front();
  EXPECT_EQ(host.string_property(item, "Id"), "main-tray");
  ASSERT_TRUE(host.click(item, "Veltrom'i aç"));
  ASSERT_TRUE(pump_until([&] { return x.viewable(*window); }));
  ASSERT_TRUE(host.click(item, "Çıkış"));
  ASSERT_TRUE(pump_until([&] { return app.exited().has_value(); }));
  ASSERT_TRUE(WIFEXITED(*app.exited()));
  EXPECT_EQ(WEXITSTATUS(*app.exited()), 0);

  auto log = app.log();
  auto shutdown = log.find("INFO veltrom_desktop_kesto_lib::core::lifecycle: graceful shutdown started\n");
  auto exited = log.find("INFO veltrom_desktop_kesto_lib: application exited cleanly uptime_ms=");
  EXPECT_NE(shutdown, std::string::npos) << log;
  EXPECT_NE(exited, std::string::npos) << log;
  EXPECT_LT(shutdown, exited);
  // Every log line also went to standard output.
  EXPECT_TRUE(contains(app.stdout_text(), "application exited cleanly uptime_ms="));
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
    Desktop app(home, {"--autostart"});
    ASSERT_TRUE(pump_until([&] { return contains(app.log(), "session manager ready"); })) << app.stderr_text();
    EXPECT_TRUE(contains(app.log(), "setup complete \u2014 session manager ready autostart=true"));
    if (c.rewritten) {
      auto text = read_file(entry);
      EXPECT_TRUE(contains(text, "Exec=\"" + std::filesystem::canonical(kExecutable).string() + "\" \"--autostart\"\n"))
          << text;
    } else if (c.entry.empty()) {
      EXPECT_FALSE(std::filesystem::exists(entry));
    } else {
      EXPECT_EQ(read_file(entry), c.entry);
    }
  }
}

}  // namespace
}  // namespace veltrom::test
