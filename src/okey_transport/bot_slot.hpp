#pragma once

// The slot of the one practice game against bots that the process holds. The commands that drive
// the game live above; the slot sits beside the match runtime, where the managed state names it.

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "okey/authority/host.hpp"

namespace veltrom::okey_transport {

// The match id of every practice game: 32 zeros.
inline constexpr std::string_view kPracticeMatchId = "00000000000000000000000000000000";

// The practice game held in the slot.
struct BotGame {
  okey::HostAuthority host;
  // The player's move attempts that reached the referee; numbers the move ids ("human-1", ...).
  std::uint64_t move_counter = 0;
};

// The slot of the practice game: a blocking lock around an optional game. A command that ends
// abnormally (a broken invariant of the engine) while holding the lock marks it broken for good:
// from then on every practice command fails with "okey bot: kilit".
class BotSlot {
 public:
  // Exclusive access to the slot's game; releases the lock when it ends, marking it broken when
  // an exception is leaving the locked region.
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

    std::optional<BotGame>& game() { return slot_->game_; }

   private:
    friend class BotSlot;
    explicit Guard(BotSlot& slot);
    BotSlot* slot_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  BotSlot() = default;
  BotSlot(const BotSlot&) = delete;
  BotSlot& operator=(const BotSlot&) = delete;

  // Waits for the lock; "okey bot: kilit" (lock released again) when it is marked broken.
  std::expected<Guard, std::string> lock();

 private:
  std::mutex mu_;
  bool broken_ = false;  // under mu_; never cleared
  std::optional<BotGame> game_;
};

inline std::expected<BotSlot::Guard, std::string> bot_slot_lock(BotSlot& slot) { return slot.lock(); }

}  // namespace veltrom::okey_transport
