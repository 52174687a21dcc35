// veltrom-desktop's tray icon on a desktop with workspaces: what it shows comes to the person.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../shell_gtk/private_bus.hpp"
#include "../shell_gtk/tray_host.hpp"
#include "../shell_gtk/waits.hpp"
#include "support/desktop_process.hpp"
#include "support/openbox_display.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

// The person goes to another workspace, leaving the main window open where it was; a left click
// on the tray icon (the host's Activate) and the menu's "Veltrom'i aç" each bring it to the
// workspace the person is on, shown and focused, as a second launch does: a window manager would
// only mark it as asking for attention where it was.
TEST(DesktopTray, TheTrayBringsTheWindowToThePersonsWorkspace) {
  private_session_bus();
  OpenboxDisplay screen;
  ASSERT_TRUE(screen.ok()) << "Xvfb and openbox (scripts/install-deps.sh installs them) did not start";
  const auto x = screen.windows_when_managed();
  ASSERT_TRUE(x) << "openbox did not manage the display with workspaces";
  const auto root = x->root();

  TrayHost host;
  TempDir home;
  DesktopProcess app(home, {}, {}, {"DISPLAY=" + screen.name()});
  std::optional<XWindows::Id> window;
  ASSERT_TRUE(pump_until("the main window to be shown on a workspace", [&] {
    return (window = x->find("Veltrom", app.pid())) && x->viewable(*window) &&
           x->number_property(*window, "_NET_WM_DESKTOP").has_value();
  })) << app.stderr_text();
  ASSERT_TRUE(pump_until("the tray icon to register with the host", [&] { return !host.items().empty(); }))
      << app.log();
  const auto item = host.items().front();

  struct Way {
    const char* what;
    std::function<bool()> click;
  };
  const Way ways[] = {
      {"a left click on the icon", [&] { return host.click_icon(item, "Activate"); }},
      {"the menu's \"Veltrom'i aç\"", [&] { return host.click(item, "Veltrom'i aç"); }},
  };
  long person = x->number_property(root, "_NET_CURRENT_DESKTOP").value_or(0);
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    person = person == 0 ? 1 : 0;
    x->ask_window_manager(root, "_NET_CURRENT_DESKTOP", {person, 0});
    ASSERT_TRUE(becomes(
        "the person's workspace", [&] { return x->number_property(root, "_NET_CURRENT_DESKTOP"); },
        std::optional<long>(person)));
    ASSERT_TRUE(pump_until("the window to be left on the other workspace", [&] { return !x->viewable(*window); }));
    ASSERT_NE(x->number_property(*window, "_NET_WM_DESKTOP"), std::optional<long>(person));

    ASSERT_TRUE(way.click());
    ASSERT_TRUE(becomes(
        "the window's workspace", [&] { return x->number_property(*window, "_NET_WM_DESKTOP"); },
        std::optional<long>(person)));
    EXPECT_TRUE(pump_until("the window to be shown", [&] { return x->viewable(*window); }));
    EXPECT_TRUE(becomes(
        "the active window", [&] { return x->number_property(root, "_NET_ACTIVE_WINDOW"); },
        std::optional<long>(static_cast<long>(*window))));
    // The person stays where they are.
    EXPECT_EQ(x->number_property(root, "_NET_CURRENT_DESKTOP"), std::optional<long>(person));
  }
  EXPECT_FALSE(app.exited().has_value()) << app.log();
}

}  // namespace
}  // namespace veltrom::test
