#include "app/command_table.hpp"
#include "app/window_cmds.hpp"
#include "commands/auth_cmds.hpp"
#include "commands/okey_game_cmds.hpp"
#include "commands/okey_transport_cmds.hpp"
#include "commands/dm_cmds.hpp"
#include "commands/group_cmds.hpp"
#include "commands/notification_cmds.hpp"
#include "commands/profile_cmds.hpp"
#include "commands/teams_cmds.hpp"
#include "commands/server_ops.hpp"
#include "commands/external_url.hpp"

namespace veltrom::commands {
void register_okey_bot_commands(app::CommandTable& table);
void register_process_commands(app::CommandTable& table);
}

namespace veltrom::app {

void register_app_commands(CommandTable& table);
void register_system_commands(CommandTable& table);
void register_ptt_commands(CommandTable& table);

namespace {

void register_window_commands(CommandTable& table) {
  auto wrap = [](WindowCommandResult (*body)(platform::Shell*)) {
    return [body](Invocation& call) -> CommandResult {
      auto r = body(call.shell);
      if (!r) return std::unexpected(std::move(r.error()));
      return JsonText::raw(std::move(*r));
    };
  };
  table.add_inline("window_get_state", wrap(window_get_state));
  table.add_inline("window_maximize_toggle", wrap(window_maximize_toggle));
  table.add_inline("window_splash_done", wrap(window_splash_done));
  table.add_sync("window_close", wrap(window_close));
  table.add_sync("window_minimize", wrap(window_minimize));
}

}  // namespace

// Every command family whose bodies exist; each family adds its line here.
void register_all_commands(CommandTable& table) {
  register_app_commands(table);
  register_window_commands(table);
  register_system_commands(table);
  register_ptt_commands(table);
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
}

}  // namespace veltrom::app
