/*
 * Checks the rules of the credential store on its in-memory form, with no keyring needed: one
 * secret per service and user, a size limit counted in UTF-16, and UTF-8 required on reading.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/credential_store.hpp"

namespace {

using veltrom::platform::CredentialError;
using veltrom::platform::MemoryCredentialStore;

// remove answers whether there was an entry, so the second call gives false and not an error.
TEST(MemoryCredentialStore, KeepsOneSecretPerServiceAndUser) {
  MemoryCredentialStore store;
  EXPECT_EQ(store.get("svc", "a").value(), std::nullopt);
  ASSERT_TRUE(store.set("svc", "a", "one"));
  ASSERT_TRUE(store.set("svc", "b", "two"));
  ASSERT_TRUE(store.set("svc", "a", "three"));  // replaces
  EXPECT_EQ(store.get("svc", "a").value(), "three");
  EXPECT_EQ(store.get("svc", "b").value(), "two");
  EXPECT_EQ(store.get("other", "a").value(), std::nullopt);
  EXPECT_EQ(store.remove("svc", "a").value(), true);
  EXPECT_EQ(store.remove("svc", "a").value(), false);
  EXPECT_EQ(store.get("svc", "a").value(), std::nullopt);
}

TEST(CredentialStore, RefusesSecretsBeyond2560BytesOfUtf16) {
  struct Case {
    std::string secret;
    bool fits;
  };
  std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 code units
  std::string e640, e641;
  // 640 emoji are 1280 units, or 2560 bytes, and just fit; one more makes 2564. The case with
  // \xC3\xA7 is 1281 bytes of UTF-8 but 1280 units, so it fits as well.
  for (int i = 0; i < 640; ++i) e640 += emoji;
  e641 = e640 + emoji;
  const Case cases[] = {
      {std::string(1280, 'a'), true},
      {std::string(1281, 'a'), false},
      {std::string(1280, 'a').replace(0, 1, "\xC3\xA7"), true},  // 2 bytes of UTF-8, one unit
      {e640, true},
      {e641, false},
  };
  for (const auto& c : cases) {
    MemoryCredentialStore store;
    auto r = store.set("svc", "u", c.secret);
    EXPECT_EQ(r.has_value(), c.fits) << c.secret.size();
    if (!c.fits) {
      EXPECT_EQ(r.error().kind, CredentialError::Kind::TooLong);
      EXPECT_EQ(r.error().description,
                "Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars");
      // A refused secret leaves no entry behind, not even a shortened one.
      EXPECT_EQ(store.get("svc", "u").value(), std::nullopt);
    }
  }
}

TEST(CredentialStore, AStoredSecretThatIsNotUtf8CannotBeRead) {
  MemoryCredentialStore store;
  // Storing succeeds; the error belongs to get.
  ASSERT_TRUE(store.set("svc", "u", "ab\xFF"));
  auto r = store.get("svc", "u");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CredentialError::Kind::BadData);
  EXPECT_EQ(r.error().description, "Data is not UTF-8 encoded");
}

}  // namespace
