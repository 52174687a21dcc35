/*
 * Checks the key state reader against a real X display by sending it fake key events. TestKeyboard
 * presses and releases keys over its own connection, and down_codes then takes a sample and lists
 * the virtual-key codes that are down. Keys stay held from step to step, so each expected list
 * depends on the steps before it.
 */
#include <gtest/gtest.h>
// After gtest: Xlib defines None, which gtest uses as a name.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "platform/key_state.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::platform {
namespace {

// Presses and releases keys on the test display as a keyboard would (X test extension).
class TestKeyboard {
 public:
  TestKeyboard() : display_(XOpenDisplay(nullptr)) {}
  ~TestKeyboard() {
    if (display_ == nullptr) return;
    // Keys still held would stay down on the display after the test. send is used because release
    // would erase from held_ during the loop.
    for (KeySym sym : held_) send(sym, false);
    XCloseDisplay(display_);
  }
  bool ready() const {
    int event = 0, error = 0, major = 0, minor = 0;
    return display_ != nullptr && XTestQueryExtension(display_, &event, &error, &major, &minor);
  }
  void press(KeySym sym) {
    send(sym, true);
    held_.push_back(sym);
  }
  void release(KeySym sym) {
    send(sym, false);
    std::erase(held_, sym);
  }

 private:
  void send(KeySym sym, bool down) {
    XTestFakeKeyEvent(display_, XKeysymToKeycode(display_, sym), down ? True : False, CurrentTime);
    // Waits until the server has handled the event; otherwise the next sample could miss it.
    XSync(display_, False);
  }
  Display* display_;
  std::vector<KeySym> held_;
};

std::vector<int> down_codes(KeyState& keys) {
  // is_down answers from the last sample, so one is taken before the codes are read.
  keys.sample();
  std::vector<int> down;
  for (int vk = 1; vk < 255; ++vk) {
    if (keys.is_down(static_cast<std::uint8_t>(vk))) down.push_back(vk);
  }
  return down;
}

TEST(X11KeyState, ReportsTheKeysHeldOnTheDisplay) {
  TestKeyboard keyboard;
  if (!keyboard.ready()) GTEST_SKIP() << "no display with the X test extension";
  auto keys = make_x11_key_state();
  EXPECT_EQ(down_codes(*keys), std::vector<int>{});

  struct Step {
    std::vector<std::pair<KeySym, bool>> changes;  // key, pressed
    std::vector<int> down;                         // virtual-key codes down afterwards
  };
  // A modifier with sides reports two codes: left Control gives 17 and 162, right Shift 16 and
  // 161. Adding space gives 17, 32, 162, and releasing Control leaves 32.
  const std::vector<Step> steps = {
      {{{XK_Control_L, true}}, {17, 162}},
      {{{XK_space, true}}, {17, 32, 162}},
      {{{XK_Control_L, false}}, {32}},
      {{{XK_space, false}, {XK_Shift_R, true}, {XK_a, true}}, {16, 65, 161}},
      {{{XK_Shift_R, false}, {XK_a, false}, {XK_F5, true}, {XK_Super_L, true}}, {91, 116}},
      {{{XK_F5, false}, {XK_Super_L, false}, {XK_7, true}, {XK_KP_Add, true}}, {55, 107}},
      {{{XK_7, false}, {XK_KP_Add, false}}, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (auto [sym, pressed] : steps[i].changes) pressed ? keyboard.press(sym) : keyboard.release(sym);
    EXPECT_EQ(down_codes(*keys), steps[i].down) << "step " << i;
  }
}

TEST(X11KeyState, WithoutADisplayNothingIsHeld) {
  // Must come before the key state is made. Sampling twice shows that a repeated call stays empty
  // too.
  test::ScopedEnv no_display("DISPLAY", nullptr);
  auto keys = make_x11_key_state();
  EXPECT_EQ(down_codes(*keys), std::vector<int>{});
  EXPECT_EQ(down_codes(*keys), std::vector<int>{});
}

}  // namespace
}  // namespace veltrom::platform
