/*
 * Gives out locked access to the bot game and refuses it for good once an exception has left a
 * locked region.
 */
#include "okey_transport/bot_slot.hpp"

#include <exception>
#include <utility>

namespace veltrom::okey_transport {

BotSlot::Guard::Guard(BotSlot& slot)
    : slot_(&slot), lock_(slot.mu_), exceptions_at_entry_(std::uncaught_exceptions()) {}

BotSlot::Guard::Guard(Guard&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)),
      lock_(std::move(other.lock_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

BotSlot::Guard::~Guard() {
  // Comparing counts keeps a Guard created during an earlier unwinding from marking the slot. The
  // destructor body runs before lock_ is destroyed, so the flag is written under the mutex.
  if (slot_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
    slot_->broken_ = true;
  }
}

std::expected<BotSlot::Guard, std::string> BotSlot::lock() {
  Guard guard(*this);
  if (broken_) return std::unexpected("okey bot: kilit");
  return guard;
}

}  // namespace veltrom::okey_transport
