#pragma once

// Practice games against bots. The player sits at seat 0 and three bots at seats 1 to 3; the
// whole match runs locally on an ordinary referee whose bots move at once inside each step (no
// bot delay, no timers), and nothing is sent anywhere. The one practice game of the process
// lives in the managed `BotSlot`, and the page drives it with four commands:
//
//   okey_bot_start {settings?}  a new game (replacing any other), steps empty
//   okey_bot_action {action}    the player's move and the bot turns that follow
//   okey_bot_next_hand          scores the finished hand, deals the next, bots play up to seat 0
//   okey_bot_view               the current view, steps empty; null before the first game
//
// Each answers a BotView {view, match, steps}, or an error whose text is "okey bot: " and one
// word. No session is needed.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch/command.hpp"
#include "okey/authority/host.hpp"
#include "okey/command_errors.hpp"

namespace veltrom::dispatch {
class CommandTable;
}

namespace veltrom::commands {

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

// A new practice game: the referee of the practice match with seats 1 to 3 handed to bots;
// Internal when the referee refuses the settings or cannot deal. The referee's first outputs
// (key shares, snapshots, escrow) are dropped.
std::expected<BotGame, okey::OkeyCommandError> bot_slot_start(const okey::GameSettings& settings,
                                                              const okey::Hash32& deal_seed,
                                                              const okey::Hash32& host_seed, std::uint64_t now_ms);

// The player's move: NotYourTurn (counter unchanged) while another seat is to move; otherwise
// the counter is raised and the move checked as seat 0's request. Returns the player's views
// after the move and after each bot move that followed, or the referee's refusal.
std::expected<std::vector<okey::SeatView>, okey::OkeyCommandError> bot_slot_action(BotGame& game, okey::Action action);

// The views of the updates addressed to seat 0, in order; everything else is dropped.
std::vector<okey::SeatView> bot_slot_steps(okey::HostOutputs outputs);

// Fills the buffer from the system's random source; false when it cannot.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
bool os_random(std::span<std::uint8_t> out);

// The command bodies, over the slot (the registered commands read their arguments and call
// these). Each answers the BotView as JSON text, or the error.
dispatch::CommandResult okey_bot_start(BotSlot& slot, std::optional<okey::GameSettings> settings,
                                       const RandomSource& random = os_random);
dispatch::CommandResult okey_bot_action(BotSlot& slot, okey::Action action);
dispatch::CommandResult okey_bot_next_hand(BotSlot& slot);
dispatch::CommandResult okey_bot_view(BotSlot& slot);

void register_okey_bot_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
