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
#include "okey_transport/bot_slot.hpp"

namespace veltrom::dispatch {
class CommandTable;
}

namespace veltrom::commands {

using okey_transport::bot_slot_lock;
using okey_transport::BotGame;
using okey_transport::BotSlot;
using okey_transport::kPracticeMatchId;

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
