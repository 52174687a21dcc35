/*
 * Carries out the page's commands for networked matches. Each command first requires a signed-in
 * user. Action, control and next hand then pass a step to run_step, which has with_match run it on
 * the match's runtime and turns the outcome into null or an error. Start and close work on the
 * match table themselves, taking its lock for short stretches and doing the heavier work outside
 * it. The lambdas at the end read the arguments and build the GameCommandState that the bodies
 * share.
 */
#include "commands/okey_game_cmds.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "commands/okey_transport_cmds.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/state.hpp"
#include "okey/command_args.hpp"
#include "okey/command_errors.hpp"
#include "okey_transport/game_runtime.hpp"
#include "okey_transport/peer.hpp"
#include "okey_transport/transport.hpp"
#include "session/session_manager.hpp"

namespace veltrom::commands {

namespace {

using core::CommandError;
using okey::OkeyCommandError;
using namespace okey_transport;

// Shown as it stands, without the game prefix that the errors made by game_word carry.
constexpr const char* kNoSession = "oturum gerekli";

// Looks at the record through the manager's locked access and keeps just the yes or no; the
// session may change once this has returned.
bool signed_in(session::SessionManager& sessions) {
  return sessions.locked([](const session::SessionRecord& record) { return record.user.has_value(); });
}

std::unexpected<CommandError> refused(std::string text) {
  return std::unexpected(CommandError::invalid_input(std::move(text)));
}

// Internal errors of the game keep their kind; everything else counts as a refusal of what the
// page asked for. The text comes from the same function in both cases.
std::unexpected<CommandError> game_error(const OkeyCommandError& error) {
  const bool internal = okey::is_internal(error);
  std::string text = okey::okey_game_error_text(error);
  if (internal) return std::unexpected(CommandError::internal(std::move(text)));
  return refused(std::move(text));
}

std::unexpected<CommandError> game_word(std::string_view word) {
  return refused(std::string(okey::kOkeyGamePrefix) + std::string(word));
}

// The commands that change a match answer null on success; okey_game_view is the one that returns
// the state.
dispatch::CommandResult null_answer() { return json::Value(nullptr); }

// Runs one step on the match through the one road of match work; the command's answer.
rt::Task<dispatch::CommandResult> run_step(GameCommandState state, std::string match_id, MatchStep step) {
  // The match id and the step are moved in, so the step has to bring along or safely refer to
  // whatever it needs until the await below ends.
  auto work = with_match(state.games, state.transport, std::move(match_id), std::move(step));
  auto done = co_await work;
  if (!done) co_return game_error(done.error());
  co_return null_answer();
}

}  // namespace

// Works in stages: check under the lock that the match exists and this player is its host, draw
// the seeds, read the vacant seats under the lock again, build the game, then install it. A
// failure before the install leaves the table as it was.
rt::Task<dispatch::CommandResult> okey_game_start(GameCommandState state, std::string match_id,
                                                  std::optional<okey::GameSettings> settings, RandomSource random) {
  if (!signed_in(state.sessions)) co_return refused(kNoSession);

  {
    // The guard ends with this block, so the lock is not held while seeds are drawn and the game
    // is dealt. Seat 0 is the host's; any other seat gets the not_host error.
    auto guard = co_await state.games.lock.lock();
    const auto it = state.games.matches.find(match_id);
    if (it == state.games.matches.end()) co_return game_error(OkeyCommandError::no_match());
    if (it->second.seat != 0) co_return game_error(OkeyCommandError::not_host());
  }

  // One draw serves both seeds: bytes 0 to 31 become the deal seed and bytes 32 to 63 the host
  // seed, so a single check covers them.
  std::array<std::uint8_t, 64> seeds{};
  if (!random(std::span<std::uint8_t>(seeds))) {
    co_return std::unexpected(CommandError::internal(std::string(okey::kOkeyGamePrefix) + "rng"));
  }
  okey::Hash32 deal_seed{};
  okey::Hash32 host_seed{};
  std::copy_n(seeds.begin(), 32, deal_seed.begin());
  std::copy_n(seeds.begin() + 32, 32, host_seed.begin());
  const std::uint64_t now = wall_clock_ms();

  // The match is looked up afresh because the lock was released in between and the earlier
  // iterator may no longer be valid. If the match has gone, no seat counts as vacant.
  std::array<bool, 4> vacant{};
  {
    auto guard = co_await state.games.lock.lock();
    if (const auto it = state.games.matches.find(match_id); it != state.games.matches.end()) {
      vacant = it->second.vacant;
    }
  }

  auto started = start_game(match_id, settings.value_or(okey::standard_game_settings()), deal_seed, host_seed, now);
  // Whatever made start_game fail, the page sees this one word.
  if (!started) co_return game_word("InvalidSettings");
  MatchRuntime& runtime = started->runtime;
  OutboundList outbound = std::move(started->outbound);
  // The starting player's own seat is taken by definition, whatever the old runtime recorded; left
  // as vacant, it would be passed to host_start_controls below.
  vacant[runtime.seat] = false;
  runtime.vacant = vacant;
  // Set before host_start_controls runs on the same authority. Practice games clear this value
  // instead, so their bots move at once.
  runtime.authority->bot_delay_ms = okey::kNetworkBotDelayMs;
  // With vacant = {false, false, true, false} the referee is asked for the controls of seat 2;
  // with no vacant seat the call is skipped. The new messages go behind those of the start, so the
  // start is sent first.
  if (vacant[0] || vacant[1] || vacant[2] || vacant[3]) {
    OutboundList controls = apply_host_outputs(runtime, okey::host_start_controls(*runtime.authority, vacant));
    for (auto& item : controls) outbound.push_back(std::move(item));
  }

  // Runtime and outbound messages are handed over together and must not be used here afterwards.
  auto install = install_match(state.games, state.transport, std::move(runtime), std::move(outbound));
  co_await install;
  co_return null_answer();
}

rt::Task<dispatch::CommandResult> okey_game_action(GameCommandState state, std::string match_id,
                                                   std::string client_move_id, okey::Action action) {
  if (!signed_in(state.sessions)) co_return refused(kNoSession);

  // Move id and action are captured by reference: they live in this coroutine's frame, which waits
  // below until the step is done. The step moves them out, so it can run just once.
  auto step = run_step(state, std::move(match_id), [&](MatchRuntime& runtime) -> StepResult {
    auto played = play_move(runtime, std::move(client_move_id), std::move(action));
    // The refusal is wrapped as a rejected move, so that game_error can give it its wording and
    // kind.
    if (!played) return StepResult(std::unexpect, OkeyCommandError::rejected(std::move(played.error())));
    return StepResult(std::move(*played));
  });
  co_return co_await step;
}

rt::Task<dispatch::CommandResult> okey_game_control(GameCommandState state, std::string match_id, std::string op) {
  if (!signed_in(state.sessions)) co_return refused(kNoSession);
  // Any other word is refused before the match is looked up, so the comparison below has just two
  // cases: "return" gives true, "leave" gives false.
  if (op != "leave" && op != "return") co_return game_error(OkeyCommandError::bad_request());
  const bool returning = op == "return";

  // The flag is captured by value, so this step depends on nothing in the frame.
  auto step = run_step(state, std::move(match_id),
                       [returning](MatchRuntime& runtime) -> StepResult { return control_game(runtime, returning); });
  co_return co_await step;
}

rt::Task<dispatch::CommandResult> okey_game_next_hand(GameCommandState state, std::string match_id) {
  if (!signed_in(state.sessions)) co_return refused(kNoSession);

  // There is no seat or state check here, unlike in the start; what next_hand refuses comes back
  // through run_step as a game error.
  auto step = run_step(state, std::move(match_id), [](MatchRuntime& runtime) { return next_hand(runtime); });
  co_return co_await step;
}

rt::Task<dispatch::CommandResult> okey_game_view(GameCommandState state, std::string match_id) {
  if (!signed_in(state.sessions)) co_return refused(kNoSession);
  auto read = read_game_view(state.games, match_id);
  const auto view = co_await read;
  // No view is answered with null, not with an error, so the page can ask without knowing whether
  // a game is running.
  if (!view) co_return null_answer();
  std::string text;
  write_game_view(*view, text);
  co_return dispatch::JsonText::raw(std::move(text));
}

// Takes the match apart in order: the runtime leaves the table first, then the link is removed
// from the transport, then its peers are closed. Once the runtime is out of the table, a command
// that looks the match up there no longer finds it.
rt::Task<dispatch::CommandResult> okey_transport_close(GameCommandState state, std::string match_id) {
  if (!signed_in(state.sessions)) co_return refused(kNoSession);

  std::optional<MatchRuntime> dropped;
  {
    auto guard = co_await state.games.lock.lock();
    if (auto it = state.games.matches.find(match_id); it != state.games.matches.end()) {
      // Moved out before the erase, so what is destroyed under the lock is an emptied shell and
      // the real teardown can wait.
      dropped.emplace(std::move(it->second));
      state.games.matches.erase(it);
    }
  }
  dropped.reset();  // the referee or follower goes outside the lock

  // A runtime without a link (none the page's ordered commands leave) is removed all the same;
  // the close still answers that the match was not open.
  auto remove = remove_match_link(state.transport, match_id);
  std::optional<MatchLink> link = co_await remove;
  if (!link) co_return refused(okey_transport_error_text(TransportError{TransportErrorCode::not_open, {}}));
  // The link has left the transport and belongs to this coroutine. Peers are closed one after
  // another, and each is let go only after its close has finished.
  for (auto& [seat, peer] : link->peers) {
    auto close = close_peer(peer);
    co_await close;
    peer.reset();
  }
  co_return null_answer();
}

namespace {

// The pointers are dereferenced without a check, so sessions, transport and games must be set in
// the dispatch state before one of these commands runs.
GameCommandState game_state(dispatch::Invocation& call) {
  return GameCommandState{*call.state.sessions, *call.state.transport, *call.state.games};
}

}  // namespace

void register_okey_game_commands(dispatch::CommandTable& table) {
  // The start and the close make and remove the match's runtime and link: they keep their place
  // in the order of the match's opens, closes and starts. The other commands only act on a
  // runtime there is, and take none.
  const dispatch::CallOrder by_match{std::string(kMatchOrder), "matchId"};
  table.add_async(
      "okey_game_start", "matchId settings",
      [](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
        std::string match_id = call.args.string("matchId");
        // Settings may be absent; okey_game_start then falls back to the standard ones. The seeds
        // come from the default random source.
        auto settings = call.args.read_optional("settings", okey::read_game_settings_arg);
        co_return co_await okey_game_start(game_state(call), std::move(match_id), std::move(settings));
      },
      by_match);
  // Registered without an order, as are the next three; the steps of these commands reach the
  // match through with_match, and the view through read_game_view.
  table.add_async("okey_game_action", "matchId clientMoveId action",
                  [](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
                    std::string match_id = call.args.string("matchId");
                    std::string client_move_id = call.args.string("clientMoveId");
                    auto action = call.args.read("action", okey::read_action_arg);
                    co_return co_await okey_game_action(game_state(call), std::move(match_id),
                                                        std::move(client_move_id), std::move(action));
                  });
  table.add_async("okey_game_control", "matchId op",
                  [](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
                    std::string match_id = call.args.string("matchId");
                    std::string op = call.args.string("op");
                    co_return co_await okey_game_control(game_state(call), std::move(match_id), std::move(op));
                  });
  table.add_async("okey_game_next_hand", "matchId",
                  [](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
                    std::string match_id = call.args.string("matchId");
                    co_return co_await okey_game_next_hand(game_state(call), std::move(match_id));
                  });
  table.add_async("okey_game_view", "matchId", [](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
    std::string match_id = call.args.string("matchId");
    co_return co_await okey_game_view(game_state(call), std::move(match_id));
  });
  // Uses the same order value as the start, keyed by the same argument, so a close and a start of
  // one match are kept in the order the page called them.
  table.add_async(
      "okey_transport_close", "matchId",
      [](dispatch::Invocation& call) -> rt::Task<dispatch::CommandResult> {
        std::string match_id = call.args.string("matchId");
        co_return co_await okey_transport_close(game_state(call), std::move(match_id));
      },
      by_match);
}

}  // namespace veltrom::commands
