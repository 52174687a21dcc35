#pragma once

// The session commands of the page (`auth_` family): password sign-in with its SMS step,
// registration and e-mail verification, restore, status and sign-out, the socket token and the
// sign-in catalogues. Desktop OAuth sign-in is in oauth_desktop.hpp.
//
// Objects these commands assemble (request bodies, results) are maps: written with their keys in
// byte order. `AuthSnapshot` is a record and keeps its member order.

#include <memory>
#include <optional>
#include <string>

#include "dispatch/command.hpp"
#include "dispatch/command_table.hpp"
#include "json/read.hpp"
#include "runtime/task.hpp"

namespace veltrom::session {
class SessionManager;
}

namespace veltrom::commands {

inline constexpr std::string_view kAuthLogTarget = "veltrom_desktop_kesto_lib::commands::auth_cmds";

inline constexpr std::size_t kMaxLoginPasswordBytes = 256;
inline constexpr std::size_t kMinRegisterPasswordBytes = 8;
inline constexpr std::size_t kMaxCaptchaTokenBytes = 4096;

// `args` of auth_login, from an object or an array of its values in this order.
struct LoginArgs {
  std::string email;
  std::string password;
  bool remember_me = false;
  std::optional<std::string> device_id;
  std::optional<std::string> captcha_token;
};
json::Result<LoginArgs> read_login_args(const json::Value& v);

// `args` of auth_register, from an object or an array of its values in this order.
struct RegisterArgs {
  std::string username;
  std::string email;
  std::string password;
  std::optional<std::string> display_name;
  bool legal_accepted = false;
  std::optional<std::string> device_id;
};
json::Result<RegisterArgs> read_register_args(const json::Value& v);

rt::Task<dispatch::CommandResult> auth_login(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> auth_verify_login_sms(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> auth_resend_login_sms(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> auth_register(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> auth_verify_email(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> auth_resend_verification(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> auth_restore_session(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> auth_session_status(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> auth_logout(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> auth_oauth_providers(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> auth_legal_documents(dispatch::Invocation& call);

// {"accessToken": token}: the access token the page needs for its socket connection, refreshed
// when it has 60 seconds or less to live.
rt::Task<dispatch::CommandResult> auth_socket_access_token(dispatch::Invocation& call);

// Sends the sign-out that the service did not confirm earlier (`pending_logout_v1`) once more,
// and forgets it when the service answers below 500. One attempt; reports nothing.
rt::Task<void> retry_pending_logout(std::shared_ptr<session::SessionManager> sessions);

void register_auth_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
