// Every registered command has the kind and the argument keys (in reading order, "?" marking an
// optional one) of the application's command table below; commands of the table that are not
// built yet are simply not registered.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "dispatch/command_table.hpp"

namespace veltrom::app {
namespace {

using dispatch::CommandKind;

struct Row {
  CommandKind kind;
  std::string_view keys;
};

constexpr CommandKind I = CommandKind::inline_;
constexpr CommandKind S = CommandKind::sync;
constexpr CommandKind A = CommandKind::async;

const std::map<std::string_view, Row> kCommandTable = {
    {"app_get_hardware_acceleration", {I, ""}},
    {"app_get_hardware_acceleration_active", {I, ""}},
    {"app_set_hardware_acceleration", {S, "enabled"}},
    {"window_get_state", {I, ""}},
    {"window_maximize_toggle", {I, ""}},
    {"window_splash_done", {I, ""}},
    {"window_close", {S, ""}},
    {"window_minimize", {S, ""}},
    {"list_running_apps", {I, ""}},
    {"notify_silent_sound_path", {I, ""}},
    {"get_diagnostics", {S, ""}},
    {"get_platform", {S, ""}},
    {"get_app_info", {S, ""}},
    {"open_external_url", {S, "url"}},
    {"ptt_set_binding", {S, "binding?"}},
    {"auth_restore_session", {A, ""}},
    {"auth_session_status", {A, ""}},
    {"auth_login", {A, "args"}},
    {"auth_verify_login_sms", {A, "challengeToken code rememberMe deviceId?"}},
    {"auth_resend_login_sms", {A, "challengeToken"}},
    {"auth_register", {A, "args"}},
    {"auth_verify_email", {A, "email code"}},
    {"auth_resend_verification", {A, "email"}},
    {"auth_oauth_desktop", {A, "provider deviceId?"}},
    {"auth_oauth_providers", {A, ""}},
    {"auth_legal_documents", {A, ""}},
    {"auth_logout", {A, ""}},
    {"auth_socket_access_token", {A, ""}},
    {"okey_transport_open", {A, "args"}},
    {"okey_transport_signal", {A, "signal"}},
    {"okey_transport_close", {A, "matchId"}},
    {"okey_game_start", {A, "matchId settings"}},
    {"okey_game_action", {A, "matchId clientMoveId action"}},
    {"okey_game_control", {A, "matchId op"}},
    {"okey_game_next_hand", {A, "matchId"}},
    {"okey_game_view", {A, "matchId"}},
    {"okey_bot_start", {A, "settings"}},
    {"okey_bot_action", {A, "action"}},
    {"okey_bot_next_hand", {A, ""}},
    {"okey_bot_view", {A, ""}},
    {"server_fetch", {A, "op"}},
    {"server_upload_asset", {A, "args"}},
    {"profile_fetch", {A, "op"}},
    {"profile_upload_asset", {A, "args"}},
    {"dm_fetch", {A, "op"}},
    {"group_fetch", {A, "op"}},
    {"teams_fetch", {A, "op"}},
    {"notification_fetch", {A, "op"}},
    {"data_fetch", {A, "op"}},
    {"trust_fetch", {A, "op"}},
    {"media_fetch_attachment", {A, "filename"}},
    {"media_upload_attachment", {A, "args"}},
};

TEST(CommandRegistration, EveryRegisteredCommandHasTheKindAndArgumentKeysOfTheTable) {
  dispatch::CommandTable table;
  register_all_commands(table);
  EXPECT_GT(table.size(), 0u);
  table.for_each([](std::string_view name, const dispatch::Command& command) {
    const auto row = kCommandTable.find(name);
    ASSERT_NE(row, kCommandTable.end()) << name << " is not a command of the table";
    EXPECT_EQ(command.kind, row->second.kind) << name;
    EXPECT_EQ(dispatch::key_list_text(command.keys), row->second.keys) << name;
  });
}

}  // namespace
}  // namespace veltrom::app
