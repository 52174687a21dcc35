/*
 * Fills a single command table by handing it to one family's registration function after another.
 * The table is owned by the caller and passed on by reference, so the rows from all these calls
 * collect in the same object. Nothing is returned and no result is checked here; a family that has
 * no call in this list adds nothing through this function.
 */
#include "app/commands.hpp"

#include "commands/auth_cmds.hpp"
#include "commands/data_cmds.hpp"
#include "commands/dm_cmds.hpp"
#include "commands/external_url.hpp"
#include "commands/group_cmds.hpp"
#include "commands/media_cmds.hpp"
#include "commands/notification_cmds.hpp"
#include "commands/okey_game_cmds.hpp"
#include "commands/okey_transport_cmds.hpp"
#include "commands/profile_cmds.hpp"
#include "commands/ptt_cmds.hpp"
#include "commands/server_ops.hpp"
#include "commands/server_upload.hpp"
#include "commands/system_cmds.hpp"
#include "commands/teams_cmds.hpp"
#include "commands/trust_cmds.hpp"
#include "commands/window_cmds.hpp"
#include "dispatch/command_table.hpp"

namespace veltrom::commands {
// Declared by hand instead of through an include. If a definition differs in name, namespace or
// parameters, this file still compiles and the mismatch only shows up when the program is linked.
void register_app_commands(dispatch::CommandTable& table);
void register_okey_bot_commands(dispatch::CommandTable& table);
void register_process_commands(dispatch::CommandTable& table);
}  // namespace veltrom::commands

namespace veltrom::app {

// Every command family whose bodies exist; each family adds its line here.
void register_all_commands(dispatch::CommandTable& table) {
  // The calls run from top to bottom on the calling thread.
  commands::register_app_commands(table);
  commands::register_window_commands(table);
  commands::register_system_commands(table);
  commands::register_ptt_commands(table);
  commands::register_process_commands(table);
  commands::register_auth_commands(table);
  commands::register_okey_bot_commands(table);
  commands::register_okey_transport_commands(table);
  commands::register_external_url_command(table);
  commands::register_okey_game_commands(table);
  commands::register_profile_commands(table);
  commands::register_notification_commands(table);
  commands::register_dm_commands(table);
  commands::register_group_commands(table);
  commands::register_teams_commands(table);
  commands::register_server_commands(table);
  commands::register_server_upload_command(table);
  commands::register_data_commands(table);
  commands::register_trust_commands(table);
  commands::register_media_commands(table);
}

}  // namespace veltrom::app
