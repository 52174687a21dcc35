#include "session/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/app_data.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "platform/credential_store.hpp"

namespace veltrom::session {

using core::CommandError;

namespace {

CommandError os_error(int code) { return CommandError::internal(core::os_error_text(code)); }

json::Result<PublicUser> read_public_user(const json::Value& v) {
  PublicUser u;
  json::Record r(v, "struct PublicUser");
  r.field("id", u.id)
      .optional_field("email", u.email)
      .optional_field("username", u.username)
      .optional_field("displayName", u.display_name)
      .optional_field("avatar", u.avatar)
      .optional_field("avatarPoster", u.avatar_poster);
  return r.finish(std::move(u));
}

json::Result<PublicSessionFile> read_session_file(const json::Value& v) {
  PublicSessionFile f;
  json::Record r(v, "struct PublicSessionFile");
  r.field("user", f.user, read_public_user)
      .optional_field("sessionId", f.session_id)
      .field("rememberMe", f.remember_me);
  return r.finish(std::move(f));
}

}  // namespace

std::expected<std::filesystem::path, CommandError> session_public_path() {
  std::filesystem::path folder;
  if (const char* dir = std::getenv("VELTROM_KESTO_APP_DATA")) {
    folder = dir;
  } else if (auto fallback = core::app_data_dir()) {
    folder = *fallback;
  } else {
    return std::unexpected(CommandError::internal("APPDATA missing"));
  }
  if (auto made = core::create_private_dir(folder); !made) return std::unexpected(CommandError::internal(made.error()));
  return folder / kPublicSessionFileName;
}

std::string public_session_file_text(const PublicUser& user, std::optional<std::int64_t> session_id) {
  const json::Value record = json::obj({{"user", json::obj({{"id", user.id},
                                                            {"email", user.email},
                                                            {"username", user.username},
                                                            {"displayName", user.display_name},
                                                            {"avatar", user.avatar},
                                                            {"avatarPoster", user.avatar_poster}})},
                                        {"sessionId", session_id},
                                        {"rememberMe", true}});
  return json::to_pretty(record);
}

std::expected<void, CommandError> write_public_session_file(const PublicUser& user,
                                                            std::optional<std::int64_t> session_id) {
  auto path = session_public_path();
  if (!path) return std::unexpected(path.error());
  // Written to a temporary file and renamed into place: a reader never sees half a file.
  if (auto written = core::write_file_atomic(*path, public_session_file_text(user, session_id)); !written) {
    return std::unexpected(CommandError::internal(written.error()));
  }
  return {};
}

std::expected<void, CommandError> remove_public_session_file() {
  auto path = session_public_path();
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return {};
  if (::unlink(path->c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<PublicSessionFile, std::string> parse_public_session_file(std::string_view text) {
  return json::read_text(text, read_session_file);
}

std::expected<std::optional<PublicSessionFile>, CommandError> read_public_session_file() {
  auto path = session_public_path();
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return std::optional<PublicSessionFile>();
  auto read = core::read_regular_file(*path);
  if (!read) return std::unexpected(os_error(read.error()));
  const std::string& text = *read;
  if (!json::is_valid_utf8(text)) return std::unexpected(CommandError::internal(std::string(json::kInvalidUtf8Stream)));
  auto file = parse_public_session_file(text);
  if (!file) return std::unexpected(CommandError::internal("public session corrupt: " + file.error()));
  return std::optional<PublicSessionFile>(std::move(*file));
}

namespace {

std::expected<std::optional<std::string>, CommandError> load_entry(platform::CredentialStore& store,
                                                                   std::string_view entry) {
  auto secret = store.get(kCredentialService, entry);
  if (!secret) return std::unexpected(CommandError::internal("keyring get: " + secret.error().description));
  if (!*secret || (*secret)->empty()) return std::optional<std::string>();
  return std::move(*secret);
}

std::expected<void, CommandError> store_entry(platform::CredentialStore& store, std::string_view entry,
                                              std::string_view token) {
  auto stored = store.set(kCredentialService, entry, token);
  if (!stored) return std::unexpected(CommandError::internal("keyring set: " + stored.error().description));
  return {};
}

std::expected<void, CommandError> delete_entry(platform::CredentialStore& store, std::string_view entry) {
  auto removed = store.remove(kCredentialService, entry);
  if (!removed) return std::unexpected(CommandError::internal("keyring delete: " + removed.error().description));
  return {};
}

}  // namespace

std::expected<std::optional<std::string>, CommandError> load_stored_refresh_token(platform::CredentialStore& store) {
  return load_entry(store, kRefreshTokenEntry);
}

std::expected<void, CommandError> store_refresh_token(platform::CredentialStore& store, std::string_view token) {
  if (token.empty()) return std::unexpected(CommandError::invalid_input("empty refresh"));
  return store_entry(store, kRefreshTokenEntry, token);
}

std::expected<void, CommandError> delete_stored_refresh_token(platform::CredentialStore& store) {
  return delete_entry(store, kRefreshTokenEntry);
}

std::expected<std::optional<std::string>, CommandError> load_pending_logout(platform::CredentialStore& store) {
  return load_entry(store, kPendingLogoutEntry);
}

std::expected<void, CommandError> store_pending_logout(platform::CredentialStore& store, std::string_view token) {
  if (token.empty()) return {};
  return store_entry(store, kPendingLogoutEntry, token);
}

std::expected<void, CommandError> delete_pending_logout(platform::CredentialStore& store) {
  return delete_entry(store, kPendingLogoutEntry);
}

}  // namespace veltrom::session
