// The session's credential entries on a real Secret Service (gnome-keyring on the private session
// bus of scripts/test-env.sh).

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/credential_store.hpp"
#include "session/store.hpp"

namespace {

namespace s = veltrom::session;
using veltrom::core::CommandError;

TEST(SessionEntriesOnTheSecretService, RefreshTokenAndPendingLogoutRoundTrip) {
  // These are the application's own entries: only touch them in the private test keyring.
  if (!std::getenv("VELTROM_TEST_HOME")) GTEST_SKIP() << "run under scripts/test-env.sh";
  auto store = veltrom::platform::make_secret_service_store();
  ASSERT_TRUE(s::delete_stored_refresh_token(*store));
  ASSERT_TRUE(s::delete_pending_logout(*store));

  ASSERT_TRUE(s::store_refresh_token(*store, "refresh-1"));
  ASSERT_TRUE(s::store_refresh_token(*store, "refresh-2"));  // replaces
  ASSERT_TRUE(s::store_pending_logout(*store, "pending-1"));
  EXPECT_EQ(s::load_stored_refresh_token(*store).value(), "refresh-2");
  EXPECT_EQ(s::load_pending_logout(*store).value(), "pending-1");
  // Found by the service name and the entry name, as any Secret Service client sees them.
  EXPECT_EQ(store->get("tr.veltrom.desktop.kesto", "refresh_token_v1").value(), "refresh-2");

  EXPECT_EQ(s::store_refresh_token(*store, std::string(1281, 'x')).error(),
            CommandError::internal(
                "keyring set: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"));
  EXPECT_EQ(s::load_stored_refresh_token(*store).value(), "refresh-2");

  ASSERT_TRUE(s::delete_stored_refresh_token(*store));
  ASSERT_TRUE(s::delete_stored_refresh_token(*store));
  EXPECT_EQ(s::load_stored_refresh_token(*store).value(), std::nullopt);
  EXPECT_EQ(s::load_pending_logout(*store).value(), "pending-1");
  ASSERT_TRUE(s::delete_pending_logout(*store));
  EXPECT_EQ(s::load_pending_logout(*store).value(), std::nullopt);
}

}  // namespace
