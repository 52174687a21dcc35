/*
 * Packs a key binding into one word and has a detached thread compare that word with the keyboard,
 * telling the page whenever the combination goes from held to not held or back. set_binding checks
 * and stores the word, and the first binding stored through it starts the thread, which loops over
 * poll_once and sleeps for the pause it returns. The binding crosses between the two sides as a
 * single atomic, so a change is picked up on the next turn without a lock. attach_events has to
 * come before that first binding, because the thread takes its emitter once, as it starts.
 */
#include "platform/push_to_talk.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "platform/key_state.hpp"

namespace veltrom::platform {

namespace {

constexpr std::uint8_t kVkShift = 16, kVkCtrl = 17, kVkAlt = 18, kVkLeftWin = 91, kVkRightWin = 92;
constexpr std::uint32_t kCtrlBit = 1u << 8, kAltBit = 1u << 9, kShiftBit = 1u << 10, kMetaBit = 1u << 11;

bool is_modifier(std::uint32_t vk) {
  return vk == kVkShift || vk == kVkCtrl || vk == kVkAlt || vk == kVkLeftWin || vk == kVkRightWin ||
         (vk >= 160 && vk <= 165);
}

}  // namespace

json::Result<PttBinding> read_ptt_binding(const json::Value& v) {
  PttBinding b;
  json::Record r(v, "struct PttBinding");
  r.field("vk", b.vk)
      .default_field("ctrl", b.ctrl)
      .default_field("alt", b.alt)
      .default_field("shift", b.shift)
      .default_field("meta", b.meta);
  return r.finish(b);
}

std::expected<std::uint32_t, core::CommandError> pack_ptt_binding(const PttBinding& b) {
  if (b.vk == 0 || b.vk >= 255) return std::unexpected(core::CommandError::invalid_input("invalid key"));
  if (is_modifier(b.vk)) return std::unexpected(core::CommandError::invalid_input("modifier key cannot be bound"));
  // The range check keeps the key code within bits 0 to 7, clear of the flags, and never zero, so
  // 0 stays free to mean unbound. Key 32 with Ctrl gives 32 | 256 = 288.
  return b.vk | (b.ctrl ? kCtrlBit : 0) | (b.alt ? kAltBit : 0) | (b.shift ? kShiftBit : 0) | (b.meta ? kMetaBit : 0);
}

bool ptt_combination_held(std::uint32_t word, const KeyState& keys) {
  if (!keys.is_down(static_cast<std::uint8_t>(word & 0xFF))) return false;
  if ((word & kCtrlBit) && !keys.is_down(kVkCtrl)) return false;
  if ((word & kAltBit) && !keys.is_down(kVkAlt)) return false;
  if ((word & kShiftBit) && !keys.is_down(kVkShift)) return false;
  if ((word & kMetaBit) && !keys.is_down(kVkLeftWin) && !keys.is_down(kVkRightWin)) return false;
  return true;
}

PushToTalk::PushToTalk(KeyStateFactory keys) : keys_(std::move(keys)) {}

void PushToTalk::attach_events(std::shared_ptr<PageEmitter> events) { events_ = std::move(events); }

std::expected<void, core::CommandError> PushToTalk::store_binding(const std::optional<PttBinding>& binding) {
  if (!binding) {
    binding_.store(0);
    return {};
  }
  auto word = pack_ptt_binding(*binding);
  if (!word) return std::unexpected(std::move(word.error()));
  binding_.store(*word);
  return {};
}

std::expected<void, core::CommandError> PushToTalk::set_binding(const std::optional<PttBinding>& binding) {
  auto stored = store_binding(binding);
  if (!stored) return stored;
  if (binding) std::call_once(listener_once_, [this] { start_listener(); });
  return {};
}

std::chrono::milliseconds PushToTalk::poll_once(KeyState& keys, PageEmitter& events) {
  const std::uint32_t word = binding_.load();
  if (word == 0) {
    // Unbinding during a hold still ends it: the exchange yields true once, so one "false" goes
    // out and later idle turns stay silent.
    if (held_.exchange(false)) events.emit("ptt-state", "false");
    return kPttIdleInterval;
  }
  keys.sample();
  const bool now = ptt_combination_held(word, keys);
  if (held_.exchange(now) != now) events.emit("ptt-state", now ? "true" : "false");
  return kPttBoundInterval;
}

void PushToTalk::start_listener() {
  // A thread that cannot be started is not retried: push-to-talk then stays silent.
  try {
    // shared_from_this needs the object to be owned by a shared_ptr already. The captured
    // reference then keeps it alive for the detached thread, which nobody joins.
    std::thread listener([self = shared_from_this(), events = events_ ? events_ : std::make_shared<NullEmitter>()] {
      std::unique_ptr<KeyState> keys = self->keys_();
      for (;;) std::this_thread::sleep_for(self->poll_once(*keys, *events));
    });
    ::pthread_setname_np(listener.native_handle(), "ptt-listener");
    listener.detach();
    started_.store(true);
  } catch (const std::system_error&) {
  }
}

}  // namespace veltrom::platform
