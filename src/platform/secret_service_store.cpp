// The credential store on the Secret Service of the user's session (gnome-keyring, KWallet's
// Secret Service, ...), through libsecret. Entries are items of the default collection found by
// two attributes, "service" and "username".

#include <libsecret/secret.h>

#include "platform/credential_store.hpp"

namespace veltrom::platform {

namespace {

const SecretSchema* schema() {
  // Static, so the pointer handed out stays valid for every call. The flag makes lookups and
  // removals match on the two attributes alone, not on the schema name, and the null entry ends
  // the attribute list.
  static const SecretSchema instance = {
      "tr.veltrom.desktop.kesto.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &instance;
}

// The Secret Service is unreachable (no session bus, no service on it, or the collection is
// locked) versus a failure reported by a reachable service.
CredentialError to_error(GError* error) {
  bool no_access = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                   (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  CredentialError out{
      no_access ? CredentialError::Kind::NoAccess : CredentialError::Kind::Failure,
      std::string(no_access ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ") +
          (error->message ? error->message : "unknown error")};
  // Takes ownership of the error: its message has been copied into the result by now, and callers
  // must not use the pointer afterwards.
  g_error_free(error);
  return out;
}

// Holds no state of its own. The calls are synchronous and pass no cancellable, so each blocks its
// thread until the service has answered.
class SecretServiceStore final : public CredentialStore {
 protected:
  std::expected<std::optional<std::string>, CredentialError> read(std::string_view service,
                                                                  std::string_view user) override {
    // A string_view need not end in a zero byte, while libsecret reads C strings, hence the
    // copies.
    std::string s(service), u(user);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", s.c_str(), "username",
                                                            u.c_str(), nullptr);
    if (error) return std::unexpected(to_error(error));
    // No value and no error means that no item matches, which is an empty result and not a
    // failure.
    if (!value) return std::optional<std::string>();
    gsize len = 0;
    const gchar* data = secret_value_get(value, &len);
    // Copied before the unref, since the bytes belong to the value, and by length, so a secret
    // holding zero bytes comes back whole.
    std::string secret(data ? data : "", data ? len : 0);
    secret_value_unref(value);
    return std::optional<std::string>(std::move(secret));
  }

  std::expected<void, CredentialError> write(std::string_view service, std::string_view user,
                                             std::string_view secret) override {
    std::string s(service), u(user);
    // Only a display name: user "bob" and service "app" give "bob.app", while lookups go by the
    // attributes.
    std::string label = u + "." + s;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GError* error = nullptr;
    // An item already stored under the same two attributes is updated, so writing again replaces
    // the secret.
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                    &error, "service", s.c_str(), "username", u.c_str(), nullptr);
    secret_value_unref(value);
    if (error) return std::unexpected(to_error(error));
    // A refusal that sets no error would otherwise be reported as success.
    if (!ok) {
      return std::unexpected(
          CredentialError{CredentialError::Kind::Failure, "Platform secure storage failure: the item was not stored"});
    }
    return {};
  }

  std::expected<bool, CredentialError> erase(std::string_view service, std::string_view user) override {
    std::string s(service), u(user);
    GError* error = nullptr;
    gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "username", u.c_str(), nullptr);
    if (error) return std::unexpected(to_error(error));
    // False without an error means there was nothing to remove, which callers can tell from a
    // failure.
    return removed != FALSE;
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace veltrom::platform
