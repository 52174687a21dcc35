// The credential store against a real Secret Service (gnome-keyring on a private session bus,
// as scripts/test-env.sh provides).

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"

// POSIX leaves the declaration of environ to the program. It stands outside the unnamed namespace,
// where it would name a different variable.
extern char** environ;

namespace {

using veltrom::platform::CredentialError;
using veltrom::platform::make_secret_service_store;

// The process id keeps test runs that share a keyring apart, and keeps the entries away from the
// plain service name.
std::string test_service() { return "tr.veltrom.desktop.kesto.test-" + std::to_string(::getpid()); }

TEST(SecretServiceStore, RoundTrip) {
  auto store = make_secret_service_store();
  const std::string svc = test_service();
  // 1280 ASCII characters are 2560 bytes as UTF-16, which is the limit.
  std::string token(1280, 'r');  // the largest secret an entry takes

  // Clears what an earlier run may have left. Only success is checked, since removing an absent
  // entry also succeeds, with false.
  ASSERT_TRUE(store->remove(svc, "refresh_token_v1").has_value());
  EXPECT_EQ(store->get(svc, "refresh_token_v1").value(), std::nullopt);

  auto set = store->set(svc, "refresh_token_v1", token);
  ASSERT_TRUE(set) << set.error().description;
  // A second user under the same service, which must survive the replacing and removing of the
  // first.
  ASSERT_TRUE(store->set(svc, "pending_logout_v1", "pending"));
  EXPECT_EQ(store->get(svc, "refresh_token_v1").value(), token);

  ASSERT_TRUE(store->set(svc, "refresh_token_v1", "rotated \xC3\xA7"));  // replaces, keeps UTF-8
  EXPECT_EQ(store->get(svc, "refresh_token_v1").value(), "rotated \xC3\xA7");
  EXPECT_EQ(store->get(svc, "pending_logout_v1").value(), "pending");

  EXPECT_EQ(store->remove(svc, "refresh_token_v1").value(), true);
  EXPECT_EQ(store->remove(svc, "refresh_token_v1").value(), false);
  EXPECT_EQ(store->get(svc, "refresh_token_v1").value(), std::nullopt);
  EXPECT_EQ(store->get(svc, "pending_logout_v1").value(), "pending");
  EXPECT_EQ(store->remove(svc, "pending_logout_v1").value(), true);
}

TEST(SecretServiceStore, EmptyAndNonUtf8Secrets) {
  auto store = make_secret_service_store();
  const std::string svc = test_service();
  // An empty secret is a stored entry: get answers "" and not nullopt.
  ASSERT_TRUE(store->set(svc, "empty", ""));
  EXPECT_EQ(store->get(svc, "empty").value(), "");
  // The bytes are accepted on writing; the UTF-8 check comes on reading.
  ASSERT_TRUE(store->set(svc, "bytes", "\xFF\xFE"));
  auto r = store->get(svc, "bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description, "Data is not UTF-8 encoded");
  store->remove(svc, "empty");
  store->remove(svc, "bytes");
}

// Runs in a child process whose session bus does not exist.
TEST(SecretServiceStore, WithoutASessionBusEveryCallFails) {
  // The test starts its own program again with this variable set. The child takes this branch and
  // returns, so it does not spawn another.
  if (std::getenv("VELTROM_CHILD_NO_BUS")) {
    auto store = make_secret_service_store();
    auto get = store->get("tr.veltrom.desktop.kesto", "refresh_token_v1");
    auto set = store->set("tr.veltrom.desktop.kesto", "refresh_token_v1", "t");
    ASSERT_FALSE(get);
    ASSERT_FALSE(set);
    EXPECT_EQ(get.error().kind, CredentialError::Kind::NoAccess);
    EXPECT_EQ(set.error().kind, CredentialError::Kind::NoAccess);
    EXPECT_TRUE(get.error().description.starts_with("Couldn't access platform secure storage: "))
        << get.error().description;
    return;
  }
  std::vector<std::string> env_text = {"VELTROM_CHILD_NO_BUS=1",
                                       "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/veltrom-bus"};
  // Copies the environment without the real bus address. DISPLAY is left out too, since D-Bus can
  // find a session bus through the X display.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("DBUS_SESSION_BUS_ADDRESS=") && !v.starts_with("DISPLAY=")) env_text.emplace_back(v);
  }
  std::vector<char*> env;
  // These pointers lead into env_text, so it must be complete before this loop: a later growth
  // would move the strings.
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);
  std::string filter = "--gtest_filter=SecretServiceStore.WithoutASessionBusEveryCallFails";
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, env.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal fails here; a failed expectation in it shows as a nonzero exit
  // status below.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
