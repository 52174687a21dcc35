#pragma once

// The state of the keyboard of the whole desktop, whichever window has the focus. Keys are
// named by Windows virtual-key codes, the codes the page binds push-to-talk with.

#include <cstdint>
#include <memory>

namespace veltrom::platform {

class KeyState {
 public:
  virtual ~KeyState() = default;
  // Reads the state of every key now; `is_down` answers from this reading until the next one.
  virtual void sample() = 0;
  // Whether the key was down at the last reading. Keys this keyboard lacks are never down.
  virtual bool is_down(std::uint8_t vk) const = 0;
};

// The X server's key map (XQueryKeymap) on the display of $DISPLAY, opened by the first
// `sample`. Without a display nothing is ever down. Use from one thread.
std::unique_ptr<KeyState> make_x11_key_state();

}  // namespace veltrom::platform
