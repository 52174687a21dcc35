#pragma once

// Secrets kept by the desktop's credential store, one per (service, user name) pair.
//
// Two stores exist: the Secret Service of the user's session (through libsecret), which the
// application uses, and an in-memory store for tests and `veltrom-ipc --credential-store memory`.
// Neither ever falls back to anything else: a missing Secret Service is an error.

#include <cstddef>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace veltrom::platform {

struct CredentialError {
  enum class Kind {
    NoAccess,  // the store cannot be reached or used in this session
    Failure,   // the store answered with an error
    BadData,   // the stored secret is not UTF-8 text
    TooLong,   // the secret exceeds the size limit of an entry
  };
  Kind kind;
  std::string description;  // the store's own account of the failure; never holds the secret
};

class CredentialStore {
 public:
  // Secrets are limited to what fits 2,560 bytes in UTF-16 (1,280 code units).
  static constexpr std::size_t kMaxSecretUtf16Bytes = 2560;

  virtual ~CredentialStore() = default;

  // The secret as text, or none when no entry exists.
  std::expected<std::optional<std::string>, CredentialError> get(std::string_view service, std::string_view user);
  // Creates or replaces the entry.
  std::expected<void, CredentialError> set(std::string_view service, std::string_view user, std::string_view secret);
  // True when an entry was deleted, false when there was none.
  std::expected<bool, CredentialError> remove(std::string_view service, std::string_view user);

 protected:
  virtual std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                          std::string_view user) = 0;
  virtual std::expected<void, CredentialError> write(std::string_view service, std::string_view user,
                                                     std::string_view secret) = 0;
  virtual std::expected<bool, CredentialError> erase(std::string_view service, std::string_view user) = 0;
};

// Entries in the default collection of the Secret Service on the session bus.
std::unique_ptr<CredentialStore> make_secret_service_store();

class MemoryCredentialStore : public CredentialStore {
 protected:
  std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                  std::string_view user) override;
  std::expected<void, CredentialError> write(std::string_view service, std::string_view user,
                                             std::string_view secret) override;
  std::expected<bool, CredentialError> erase(std::string_view service, std::string_view user) override;

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

}  // namespace veltrom::platform
