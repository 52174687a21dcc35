#pragma once

// The commands with which the page plays a networked okey match and closes its link:
//
//   okey_game_start      {matchId, settings?}           null    seat 0 deals and hosts the match
//   okey_game_action     {matchId, clientMoveId, action} null    a move: refereed here on the host,
//                                                               sent to the host elsewhere
//   okey_game_control    {matchId, op}                  null    "leave" the seat to a bot, "return"
//   okey_game_next_hand  {matchId}                      null    the host deals the next hand
//   okey_game_view       {matchId}                      {matchId, epoch, version, view, match,
//                                                                bots}, or null
//   okey_transport_close {matchId}                      null    forgets the match and closes its
//                                                               peer connections
//
// Every command first needs a signed-in user ("oturum gerekli"). Other failures are
// "okey game: " and one word (NoMatch, NotHost, rng, InvalidSettings, BadRequest, a rule's name,
// HandNotFinished, MatchFinished, Internal), or "okey transport: not_open". What a command
// changes is sent to the other seats and shown to the page ("okey-seat-view") before it answers.

#include <optional>
#include <string>

#include "commands/okey_bot_cmds.hpp"
#include "dispatch/command.hpp"
#include "okey/action.hpp"
#include "okey/settings.hpp"
#include "runtime/task.hpp"

namespace veltrom::dispatch {
class CommandTable;
}
namespace veltrom::session {
class SessionManager;
}
namespace veltrom::okey_transport {
class Transport;
struct GameRegistry;
}  // namespace veltrom::okey_transport

namespace veltrom::commands {

// The managed state the game commands work on.
struct GameCommandState {
  session::SessionManager& sessions;
  okey_transport::Transport& transport;
  okey_transport::GameRegistry& games;
};

// The command bodies, after their arguments have been read.
rt::Task<dispatch::CommandResult> okey_game_start(GameCommandState state, std::string match_id,
                                                  std::optional<okey::GameSettings> settings,
                                                  RandomSource random = os_random);
rt::Task<dispatch::CommandResult> okey_game_action(GameCommandState state, std::string match_id,
                                                   std::string client_move_id, okey::Action action);
rt::Task<dispatch::CommandResult> okey_game_control(GameCommandState state, std::string match_id, std::string op);
rt::Task<dispatch::CommandResult> okey_game_next_hand(GameCommandState state, std::string match_id);
rt::Task<dispatch::CommandResult> okey_game_view(GameCommandState state, std::string match_id);
rt::Task<dispatch::CommandResult> okey_transport_close(GameCommandState state, std::string match_id);

void register_okey_game_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
