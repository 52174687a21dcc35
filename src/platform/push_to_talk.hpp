#pragma once

// Push-to-talk: the page binds one key plus any of Ctrl, Alt, Shift and the Windows (Super) key
// with `ptt_set_binding`; the thread "ptt-listener" polls the desktop's keyboard and sends the
// event "ptt-state" (true or false) to every window whenever the combination goes down or up.
//
//   ptt_set_binding {"binding": {"vk": 32, "ctrl": true}}   Ctrl+Space
//   ptt_set_binding {"binding": null}                       unbound (also: no `binding`)
//
// The binding is one packed word, read by the thread with single loads: bits 0-7 the key code
// (1 to 254), bit 8 ctrl, 9 alt, 10 shift, 11 meta; 0 means unbound. The thread starts with the
// first binding that is stored and then runs until the process ends, polling every 8 ms while
// bound and every 200 ms while not.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/command_error.hpp"
#include "json/read.hpp"
#include "platform/shell.hpp"

namespace veltrom::platform {

class KeyState;

struct PttBinding {
  std::uint32_t vk = 0;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
};

// {"vk": u32, "ctrl"?, "alt"?, "shift"?, "meta"?: bool}; other keys are ignored.
json::Result<PttBinding> read_ptt_binding(const json::Value& v);

// The packed word of a binding, or InvalidInput "invalid key" (vk 0 or 255 and above) or
// "modifier key cannot be bound" (vk 16, 17, 18, 91, 92, 160-165).
std::expected<std::uint32_t, core::CommandError> pack_ptt_binding(const PttBinding& binding);

// Whether the combination of a non-zero word is held as `keys` last read it: the main key down,
// then each modifier whose bit is set (Ctrl, Alt, Shift, then left or right Windows key),
// stopping at the first one that is up.
bool ptt_combination_held(std::uint32_t word, const KeyState& keys);

inline constexpr std::chrono::milliseconds kPttBoundInterval{8};
inline constexpr std::chrono::milliseconds kPttIdleInterval{200};

class PushToTalk : public std::enable_shared_from_this<PushToTalk> {
 public:
  using KeyStateFactory = std::function<std::unique_ptr<KeyState>()>;

  // `keys` makes the listener's keyboard probe, on the listener thread.
  explicit PushToTalk(KeyStateFactory keys);

  // Where the listener sends "ptt-state"; set once by the host before the first command.
  void attach_events(std::shared_ptr<PageEmitter> events);

  // The command: none unbinds (and starts nothing); a binding is checked, stored whole, and
  // starts the listener the first time. A refused binding leaves the stored one as it was.
  std::expected<void, core::CommandError> set_binding(const std::optional<PttBinding>& binding);
  // The same without starting the listener: checks and stores (or clears) the binding.
  std::expected<void, core::CommandError> store_binding(const std::optional<PttBinding>& binding);

  std::uint32_t binding_word() const { return binding_.load(); }
  bool held() const { return held_.load(); }
  bool listener_started() const { return started_.load(); }

  // One turn of the listener: reads the binding, reads the keys when bound, sends "ptt-state"
  // when the outcome differs from the last one; answers the pause before the next turn.
  std::chrono::milliseconds poll_once(KeyState& keys, PageEmitter& events);

 private:
  void start_listener();

  std::atomic<std::uint32_t> binding_{0};
  std::atomic<bool> held_{false};
  std::once_flag listener_once_;
  std::atomic<bool> started_{false};
  KeyStateFactory keys_;
  std::shared_ptr<PageEmitter> events_;
};

}  // namespace veltrom::platform
