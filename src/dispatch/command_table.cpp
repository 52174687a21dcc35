#include "dispatch/command_table.hpp"

#include <stdexcept>

namespace veltrom::dispatch {

void CommandTable::add_inline(std::string_view name, SyncBody body) {
  add(name, Command{CommandKind::inline_, std::move(body), {}});
}

void CommandTable::add_sync(std::string_view name, SyncBody body) {
  add(name, Command{CommandKind::sync, std::move(body), {}});
}

void CommandTable::add_async(std::string_view name, AsyncBody body) {
  add(name, Command{CommandKind::async, {}, std::move(body)});
}

void CommandTable::add(std::string_view name, Command command) {
  auto [it, inserted] = commands_.try_emplace(std::string(name), std::move(command));
  if (!inserted) throw std::logic_error("command registered twice: " + std::string(name));
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

namespace {
constexpr CommandKind I = CommandKind::inline_;
constexpr CommandKind S = CommandKind::sync;
constexpr CommandKind A = CommandKind::async;
}  // namespace

const std::array<CommandEntry, 52> kCommandCatalogue = {{
    {"app_get_hardware_acceleration", I, "", ""},
    {"app_get_hardware_acceleration_active", I, "", ""},
    {"app_set_hardware_acceleration", S, "enabled", ""},
    {"window_get_state", I, "", ""},
    {"window_maximize_toggle", I, "", ""},
    {"window_splash_done", I, "", ""},
    {"window_close", S, "", ""},
    {"window_minimize", S, "", ""},
    {"list_running_apps", I, "", ""},
    {"notify_silent_sound_path", I, "", ""},
    {"get_diagnostics", S, "", "core"},
    {"get_platform", S, "", ""},
    {"get_app_info", S, "", "core"},
    {"open_external_url", S, "url", ""},
    {"ptt_set_binding", S, "binding?", ""},
    {"auth_restore_session", A, "", "sessions"},
    {"auth_session_status", A, "", "sessions"},
    {"auth_login", A, "args", "sessions"},
    {"auth_verify_login_sms", A, "challengeToken code rememberMe deviceId?", "sessions"},
    {"auth_resend_login_sms", A, "challengeToken", ""},
    {"auth_register", A, "args", ""},
    {"auth_verify_email", A, "email code", ""},
    {"auth_resend_verification", A, "email", ""},
    {"auth_oauth_desktop", A, "provider deviceId?", "sessions"},
    {"auth_oauth_providers", A, "", ""},
    {"auth_legal_documents", A, "", ""},
    {"auth_logout", A, "", "sessions"},
    {"auth_socket_access_token", A, "", "sessions"},
    {"okey_transport_open", A, "args", "sessions transport guard games"},
    {"okey_transport_signal", A, "signal", "sessions transport"},
    {"okey_transport_close", A, "matchId", "sessions transport games"},
    {"okey_game_start", A, "matchId settings", "sessions transport games"},
    {"okey_game_action", A, "matchId clientMoveId action", "sessions transport games"},
    {"okey_game_control", A, "matchId op", "sessions transport games"},
    {"okey_game_next_hand", A, "matchId", "sessions transport games"},
    {"okey_game_view", A, "matchId", "sessions games"},
    {"okey_bot_start", A, "settings", "slot"},
    {"okey_bot_action", A, "action", "slot"},
    {"okey_bot_next_hand", A, "", "slot"},
    {"okey_bot_view", A, "", "slot"},
    {"server_fetch", A, "op", "sessions"},
    {"server_upload_asset", A, "args", "sessions"},
    {"profile_fetch", A, "op", "sessions"},
    {"profile_upload_asset", A, "args", "sessions"},
    {"dm_fetch", A, "op", "sessions"},
    {"group_fetch", A, "op", "sessions"},
    {"teams_fetch", A, "op", "sessions"},
    {"notification_fetch", A, "op", "sessions"},
    {"data_fetch", A, "op", "sessions"},
    {"trust_fetch", A, "op", "sessions"},
    {"media_fetch_attachment", A, "filename", "sessions"},
    {"media_upload_attachment", A, "args", "sessions"},
}};

const CommandEntry* find_entry(std::string_view name) {
  for (const auto& entry : kCommandCatalogue) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace veltrom::dispatch
