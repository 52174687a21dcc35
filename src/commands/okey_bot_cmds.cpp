/*
 * Runs the local practice game behind four commands. The bot_slot functions work on a game
 * directly and report referee errors; the okey_bot functions add the slot's lock, the check that a
 * game exists and the translation into command errors, and send their views through answer. A
 * start builds its game outside the lock and swaps it in, while the other commands hold the lock
 * until their answer is built. A player's move goes from okey_bot_action through bot_slot_action
 * to the referee, and bot_slot_steps picks seat 0's views from what comes back.
 */
#include "commands/okey_bot_cmds.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <utility>

#include "dispatch/command_table.hpp"
#include "dispatch/state.hpp"
#include "okey/bot_view.hpp"
#include "okey/command_args.hpp"
#include "runtime/task.hpp"

namespace veltrom::commands {

using okey::OkeyCommandError;

// ---- the practice game's steps ----------------------------------------------------------------

std::expected<BotGame, OkeyCommandError> bot_slot_start(const okey::GameSettings& settings,
                                                        const okey::Hash32& deal_seed, const okey::Hash32& host_seed,
                                                        std::uint64_t now_ms) {
  // The referee's own reason is dropped here; okey_bot_start reports every failure of this
  // function as InvalidSettings.
  auto start = okey::host_new(kPracticeMatchId, settings, deal_seed, host_seed, now_ms);
  if (!start) return std::unexpected(OkeyCommandError::internal());
  BotGame game{std::move(start->host), 0};
  for (okey::Seat s = 1; s < 4; ++s) game.host.controls[s] = okey::Control::bot();
  // With no delay set, the bots' turns are played inside the same referee call as the player's
  // move, which is why bot_slot_action can return them all at once.
  game.host.bot_delay_ms.reset();
  return game;
}

std::expected<std::vector<okey::SeatView>, OkeyCommandError> bot_slot_action(BotGame& game, okey::Action action) {
  okey::HostAuthority& host = game.host;
  // Checked before the counter is raised, so a move out of turn uses up no number.
  if (host.round.turn != 0) return std::unexpected(OkeyCommandError::not_your_turn());
  ++game.move_counter;
  // The counter makes move ids unique within a game: "human-1", then "human-2". A move the referee
  // refuses keeps its number, so the next try has a new id. Epoch and version are copied from the
  // current state, so the request matches the position it is played on.
  okey::MoveRequest request{std::string(kPracticeMatchId),
                            0,
                            "human-" + std::to_string(game.move_counter),
                            host.epoch,
                            host.round.version,
                            std::move(action)};
  auto outputs = okey::host_check_move(host, 1, request);
  if (!outputs) return std::unexpected(OkeyCommandError::rejected(std::move(outputs.error())));
  return bot_slot_steps(std::move(*outputs));
}

std::vector<okey::SeatView> bot_slot_steps(okey::HostOutputs outputs) {
  std::vector<okey::SeatView> steps;
  for (auto& output : outputs) {
    // get_if gives null for the other kinds of output, and the null test comes before the seat is
    // read. The outputs belong to this function, so the views can be moved out.
    if (auto* update = std::get_if<okey::HostOutput::Update>(&output.value); update != nullptr && update->seat == 0) {
      steps.push_back(std::move(update->view));
    }
  }
  return steps;
}

bool os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    // May return fewer bytes than asked for, so the loop continues behind the filled part. After a
    // failure the buffer can be partly written and must not be used; an empty span succeeds
    // without a call.
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// ---- the commands -----------------------------------------------------------------------------

namespace {

// Refusals of what the player asked for, or of the state of the game, are invalid input; a
// failure of the system (randomness), a broken slot and internal errors of the referee are
// internal.
core::CommandError refused(std::string text) { return core::CommandError::invalid_input(std::move(text)); }
core::CommandError failed(std::string text) { return core::CommandError::internal(std::move(text)); }

// The kind is taken from the error itself and the wording from okey_bot_error_text, so both stay
// in step for every command that reports through here.
core::CommandError bot_error(const OkeyCommandError& error) {
  const bool internal = okey::is_internal(error);
  std::string text = okey::okey_bot_error_text(error);
  return internal ? failed(std::move(text)) : refused(std::move(text));
}

std::uint64_t now_unix_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A system clock set before 1970 gives a negative count, which the cast would turn into a huge
  // number; it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Builds the view and its JSON text from the live host, so for a game in the slot the caller must
// still hold the lock. A view that cannot be built is an internal error.
dispatch::CommandResult answer(const okey::HostAuthority& host, std::vector<okey::SeatView> steps) {
  auto view = okey::bot_view(host, std::move(steps));
  if (!view) return std::unexpected(failed(std::move(view.error())));
  std::string text;
  view->serialize(text);
  return dispatch::JsonText::raw(std::move(text));
}

}  // namespace

dispatch::CommandResult okey_bot_start(BotSlot& slot, std::optional<okey::GameSettings> settings,
                                       const RandomSource& random) {
  okey::Hash32 deal_seed{};
  okey::Hash32 host_seed{};
  // Either failure returns before the slot is touched, so the current game stays. The second seed
  // is not drawn when the first one fails.
  if (!random(deal_seed) || !random(host_seed)) return std::unexpected(failed("okey bot: rng"));
  const std::uint64_t now = now_unix_ms();
  auto game = bot_slot_start(settings.value_or(okey::standard_game_settings()), deal_seed, host_seed, now);
  if (!game) return std::unexpected(refused("okey bot: InvalidSettings"));
  // The new game's view is built before the slot is taken; the lock only swaps the game in.
  auto view = answer(game->host, {});
  // Returning here also leaves the old game in the slot.
  if (!view) return view;

  // Declared outside the block so that the replaced game is destroyed after the guard has let go
  // of the lock.
  std::optional<BotGame> replaced;
  {
    auto guard = bot_slot_lock(slot);
    if (!guard) return std::unexpected(failed(std::move(guard.error())));
    replaced = std::exchange(guard->game(), std::move(*game));
  }
  return view;
}

// The guard lives to the end of the function: move, bot turns and answer are one step, and another
// command cannot change the game in between.
dispatch::CommandResult okey_bot_action(BotSlot& slot, okey::Action action) {
  auto guard = bot_slot_lock(slot);
  if (!guard) return std::unexpected(failed(std::move(guard.error())));
  auto& game = guard->game();
  if (!game) return std::unexpected(refused("okey bot: NoMatch"));
  auto steps = bot_slot_action(*game, std::move(action));
  if (!steps) return std::unexpected(bot_error(steps.error()));
  return answer(game->host, std::move(*steps));
}

dispatch::CommandResult okey_bot_next_hand(BotSlot& slot) {
  auto guard = bot_slot_lock(slot);
  if (!guard) return std::unexpected(failed(std::move(guard.error())));
  auto& game = guard->game();
  if (!game) return std::unexpected(refused("okey bot: NoMatch"));
  // The referee decides whether the hand can be closed; its refusal is wrapped as a next_hand
  // error, and bot_error then picks the kind.
  auto outputs = okey::host_next_hand(game->host);
  if (!outputs) return std::unexpected(bot_error(OkeyCommandError::next_hand(std::move(outputs.error()))));
  return answer(game->host, bot_slot_steps(std::move(*outputs)));
}

dispatch::CommandResult okey_bot_view(BotSlot& slot) {
  auto guard = bot_slot_lock(slot);
  if (!guard) return std::unexpected(failed(std::move(guard.error())));
  const auto& game = guard->game();
  // No game yet is an ordinary state when the page opens, so it answers null where the acting
  // commands report NoMatch.
  if (!game) return json::Value(nullptr);
  return answer(game->host, {});
}

// Ties the command names to the bodies above. The second text names the arguments a command reads,
// and is empty for the two that take none.
void register_okey_bot_commands(dispatch::CommandTable& table) {
  table.add_async("okey_bot_start", "settings", [](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
    auto settings = call.args.read_optional("settings", okey::read_game_settings_arg);
    // The random source is left at its default, os_random; the parameter lets another caller
    // supply its own seeds.
    co_return okey_bot_start(*call.state.slot, std::move(settings));
  });
  table.add_async("okey_bot_action", "action", [](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
    auto action = call.args.read("action", okey::read_action_arg);
    co_return okey_bot_action(*call.state.slot, std::move(action));
  });
  table.add_async("okey_bot_next_hand", "", [](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
    co_return okey_bot_next_hand(*call.state.slot);
  });
  table.add_async("okey_bot_view", "", [](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
    co_return okey_bot_view(*call.state.slot);
  });
}

}  // namespace veltrom::commands
