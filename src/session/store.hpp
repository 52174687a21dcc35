#pragma once

// The two stores a sign-in outlives the process in: the credential store (the refresh token, and
// a refresh token whose sign-out the service has not confirmed) and the public session file
// session_public.json in the app data directory (user, session id, remember flag; no token).
//
// Every operation runs to its end on the calling thread (blocking file and credential-store
// calls) and logs nothing.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "session/session_manager.hpp"

namespace veltrom::platform {
class CredentialStore;
}

namespace veltrom::session {

// The service name of both credential entries: the application identifier.
inline constexpr std::string_view kCredentialService = "tr.veltrom.desktop.kesto";
inline constexpr std::string_view kRefreshTokenEntry = "refresh_token_v1";
inline constexpr std::string_view kPendingLogoutEntry = "pending_logout_v1";
inline constexpr std::string_view kPublicSessionFileName = "session_public.json";

struct PublicSessionFile {
  PublicUser user;
  std::optional<std::int64_t> session_id;
  bool remember_me = false;

  friend bool operator==(const PublicSessionFile&, const PublicSessionFile&) = default;
};

// The folder named by VELTROM_KESTO_APP_DATA, else the app data directory, created when missing,
// joined with session_public.json. Internal "APPDATA missing" when no folder can be named.
std::expected<std::filesystem::path, core::CommandError> session_public_path();

// The file's text: two-space indented, `rememberMe` true, no newline after the final brace.
std::string public_session_file_text(const PublicUser& user, std::optional<std::int64_t> session_id);

std::expected<void, core::CommandError> write_public_session_file(const PublicUser& user,
                                                                  std::optional<std::int64_t> session_id);
std::expected<void, core::CommandError> remove_public_session_file();
// None when there is no file; Internal "public session corrupt: ..." when it does not parse.
std::expected<std::optional<PublicSessionFile>, core::CommandError> read_public_session_file();
// The reader of the file's text (also the error text after "public session corrupt: ").
std::expected<PublicSessionFile, std::string> parse_public_session_file(std::string_view text);

std::expected<std::optional<std::string>, core::CommandError> load_stored_refresh_token(
    platform::CredentialStore& store);
std::expected<void, core::CommandError> store_refresh_token(platform::CredentialStore& store, std::string_view token);
std::expected<void, core::CommandError> delete_stored_refresh_token(platform::CredentialStore& store);

std::expected<std::optional<std::string>, core::CommandError> load_pending_logout(platform::CredentialStore& store);
std::expected<void, core::CommandError> store_pending_logout(platform::CredentialStore& store, std::string_view token);
std::expected<void, core::CommandError> delete_pending_logout(platform::CredentialStore& store);

}  // namespace veltrom::session
