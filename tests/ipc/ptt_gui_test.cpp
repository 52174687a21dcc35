#include <gtest/gtest.h>
// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/deadlines.hpp"
#include "support/ipc_process.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::test {
namespace {

// Push-to-talk of veltrom-ipc on the test display: keys pressed through the X test extension
// reach the page as "ptt-state" events.
TEST(PushToTalkIpc, HeldCombinationIsReportedOncePerChange) {
  Display* display = XOpenDisplay(nullptr);
  int event = 0, error = 0, major = 0, minor = 0;
  if (display == nullptr || !XTestQueryExtension(display, &event, &error, &major, &minor)) {
    GTEST_SKIP() << "no display with the X test extension";
  }
  auto key = [&](KeySym sym, bool down) {
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down ? True : False, CurrentTime);
    XSync(display, False);
  };

  TempDir appdata;
  IpcProcess ipc({.env = {{"APPDATA", appdata.path().string()}}});
  ASSERT_EQ(json::to_compact(ipc.call(1, "ptt_set_binding", R"({"binding":{"vk":32,"ctrl":true}})")),
            R"({"id":1,"ok":null})");
  auto next_event = [&] {
    auto line = ipc.read_line(kHangBound);
    return line.value_or("(none)");
  };

  key(XK_space, true);  // Space alone is not the combination
  key(XK_Control_L, true);
  EXPECT_EQ(next_event(), R"({"event":"ptt-state","payload":true})");
  key(XK_Control_L, false);  // Ctrl released first
  EXPECT_EQ(next_event(), R"({"event":"ptt-state","payload":false})");
  key(XK_space, false);

  key(XK_Control_R, true);
  key(XK_space, true);
  EXPECT_EQ(next_event(), R"({"event":"ptt-state","payload":true})");
  // Clearing the binding while the keys are held reports the release.
  ipc.send(R"({"id":2,"cmd":"ptt_set_binding","args":{"binding":null}})");
  std::vector<std::string> lines = {next_event(), next_event()};
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"event":"ptt-state","payload":false})", R"({"id":2,"ok":null})"}));
  key(XK_space, false);
  key(XK_Control_R, false);
  XCloseDisplay(display);

  ipc.close_stdin();
  EXPECT_EQ(ipc.read_line(kHangBound), std::nullopt);  // no further event
  EXPECT_EQ(ipc.wait(), 0);
}

}  // namespace
}  // namespace veltrom::test
