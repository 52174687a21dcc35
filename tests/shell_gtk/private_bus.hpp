#pragma once

// A D-Bus session bus of this test process alone, so that tests running side by side do not
// meet on the bus (one tray host per bus). Made once per process, before anything connects to
// the session bus; DBUS_SESSION_BUS_ADDRESS names it for this process and its children. The bus
// and the services it starts write nothing to the test's error output: a service that outlives
// the test would otherwise hold the test runner's pipe open until the runner's time-out.

#include <glib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace veltrom::test {

inline const std::string& private_session_bus() {
  static const std::string address = [] {
    // It listens in the temporary folder (the run's own, under scripts/test-env.sh), not where the
    // system's session.conf says: a bus killed with the test leaves its socket there.
    const std::string listen = std::string("--address=unix:dir=") + g_get_tmp_dir();
    const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", listen.c_str(), nullptr};
    GPid pid = 0;
    int out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr,
                                  nullptr, &pid, nullptr, &out, nullptr, &error)) {
      std::string why = error ? error->message : "unknown";
      if (error) g_error_free(error);
      throw std::runtime_error("cannot start dbus-daemon: " + why);
    }
    std::string line;
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') line += c;
    ::close(out);
    if (line.empty()) throw std::runtime_error("dbus-daemon printed no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
    static GPid daemon = pid;
    std::atexit([] { ::kill(daemon, SIGTERM); });
    return line;
  }();
  return address;
}

}  // namespace veltrom::test
