/*
 * Pins down what the session keeps on disk: the exact bytes, file mode and location of the public
 * JSON file, and the refresh token and pending logout entries in the credential store. File tests
 * either write through the session functions and inspect the result, or place raw text with the
 * fixture and check what the reader makes of it. A missing file or entry is a normal empty answer,
 * whereas a damaged file or failing store is an error whose full text is compared. The path comes
 * from environment variables, which the tests replace for their own scope.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/credential_store.hpp"
#include "session/store.hpp"
#include "support/flaky_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using veltrom::core::CommandError;
using veltrom::session::PublicSessionFile;
using veltrom::session::PublicUser;
namespace s = veltrom::session;
using Op = veltrom::test::FlakyCredentialStore::Op;

class SessionFile : public ::testing::Test {
 protected:
  veltrom::test::TempDir dir;
  // Two levels that do not exist yet, so the tests can see the session code create them. It is
  // declared before env and file, which are built from it.
  std::filesystem::path folder = dir / "app" / "data";
  veltrom::test::ScopedEnv env{"VELTROM_KESTO_APP_DATA", folder.c_str()};
  std::filesystem::path file = folder / "session_public.json";

  void put(const std::string& text) {
    // Needed because raw text may be placed before any session call has created the folder.
    std::filesystem::create_directories(folder);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  }
  std::string corrupt(const std::string& text) {
    put(text);
    auto r = s::read_public_session_file();
    EXPECT_FALSE(r) << text;
    // Returns early because there is no error to read from a successful result; a fatal assertion
    // cannot be used in a function that returns a value.
    if (r) return "";
    EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
    // The text without its kind, so without the "internal: " that the full text of such an error
    // begins with.
    return r.error().inner();
  }
};

TEST_F(SessionFile, WrittenBytesForUser42Session7) {
  ASSERT_TRUE(s::write_public_session_file(PublicUser{.id = 42}, 7));
  // Two-space indent, keys in record order, absent values written as null and no newline at the
  // end. rememberMe is true although the caller passes no such value.
  EXPECT_EQ(veltrom::test::read_file(file),
            "{\n"
            "  \"user\": {\n"
            "    \"id\": 42,\n"
            "    \"email\": null,\n"
            "    \"username\": null,\n"
            "    \"displayName\": null,\n"
            "    \"avatar\": null,\n"
            "    \"avatarPoster\": null\n"
            "  },\n"
            "  \"sessionId\": 7,\n"
            "  \"rememberMe\": true\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits only: the owner may read and write, and nobody else has
  // access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);  // no temporary left
}

TEST_F(SessionFile, WritesTextsEscapedAndReadsThemBack) {
  // Mixes what could get lost on the way: a negative id, quotes, a backslash, a two-byte UTF-8
  // character and a newline. The empty display name next to an absent avatar shows that empty and
  // none stay distinct.
  PublicUser user{.id = -5,
                  .email = "a@b.c",
                  .username = "\"quoted\" \\ \xC3\xA7",
                  .display_name = "",
                  .avatar = std::nullopt,
                  .avatar_poster = "line\nbreak"};
  ASSERT_TRUE(s::write_public_session_file(user, std::nullopt));
  std::string text = veltrom::test::read_file(file);
  EXPECT_NE(text.find("\"id\": -5,"), std::string::npos);
  EXPECT_NE(text.find("\"sessionId\": null,"), std::string::npos);
  auto back = s::read_public_session_file();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, (PublicSessionFile{user, std::nullopt, true}));
}

TEST_F(SessionFile, ReaderAcceptsWhatTheRecordRulesAllow) {
  struct Case {
    std::string text;
    PublicSessionFile file;
  };
  // Key order is free, unknown keys are skipped at both levels, and a missing sessionId or user
  // text reads as none. The last row is the positional form: six user values in the order the
  // writer uses, then the session id and the remember flag.
  const Case cases[] = {
      {R"({"rememberMe":false,"extra":[1,{"x":2}],"user":{"avatar":"a","id":9,"more":null},"sessionId":3})",
       {PublicUser{.id = 9, .avatar = "a"}, 3, false}},
      {R"( {"user":{"id":1,"email":null},"rememberMe":true} )", {PublicUser{.id = 1}, std::nullopt, true}},
      {R"([[4,"e",null,"d",null,null],null,true])",
       {PublicUser{.id = 4, .email = "e", .display_name = "d"}, std::nullopt, true}},
  };
  for (const auto& c : cases) {
    put(c.text);
    auto r = s::read_public_session_file();
    ASSERT_TRUE(r && *r) << c.text << (r ? "" : r.error().inner());
    EXPECT_EQ(**r, c.file) << c.text;
  }
}

TEST_F(SessionFile, ReaderFaultTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Positions count from column 1. A missing field is reported at the brace that closes its
  // object, 19 for `user`; the duplicate at the end of the second key, 47; a wrong type at the end
  // of the value. Invalid UTF-8 fails for the text as a whole, without the "public session
  // corrupt" lead, even inside a key that would otherwise be skipped.
  const Case cases[] = {
      {"", "public session corrupt: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "public session corrupt: EOF while parsing a value at line 2 column 1"},
      {R"({"rememberMe":true})", "public session corrupt: missing field `user` at line 1 column 19"},
      {R"({"user":{},"rememberMe":true})", "public session corrupt: missing field `id` at line 1 column 10"},
      {R"({"user":{"id":1}})", "public session corrupt: missing field `rememberMe` at line 1 column 17"},
      {R"({"user":{"id":1},"rememberMe":true,"rememberMe":true})",
       "public session corrupt: duplicate field `rememberMe` at line 1 column 47"},
      {R"({"user":{"id":1},"rememberMe":true} x)", "public session corrupt: trailing characters at line 1 column 37"},
      {"x", "public session corrupt: expected value at line 1 column 1"},
      {R"({"user":{"id":1},"rememberMe":"yes"})",
       "public session corrupt: invalid type: string \"yes\", expected a boolean at line 1 column 35"},
      {R"({"user":{"id":1.0},"rememberMe":true})",
       "public session corrupt: invalid type: floating point `1.0`, expected i64 at line 1 column 17"},
      {"{\"user\":{\"id\":1},\"rememberMe\":true,\"x\":\"\xFF\"}", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corrupt(c.text), c.error) << c.text;
    EXPECT_TRUE(std::filesystem::exists(file));  // a corrupt file stays
  }
}

TEST_F(SessionFile, MissingFileReadsAsNoneAndRemovingItSucceeds) {
  ASSERT_FALSE(std::filesystem::exists(folder));
  auto r = s::read_public_session_file();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(folder));  // resolving the path creates the folder
  // The file was never written, so removal treats its absence as success.
  EXPECT_TRUE(s::remove_public_session_file());
  ASSERT_TRUE(s::write_public_session_file(PublicUser{.id = 1}, 2));
  EXPECT_TRUE(s::remove_public_session_file());
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(SessionFile, UnreadableFileFailsWithTheSystemText) {
  std::filesystem::create_directories(file);  // a folder where the file should be
  auto r = s::read_public_session_file();
  ASSERT_FALSE(r);
  // The system's own text comes through without the "public session corrupt" lead, which is kept
  // for content that was read but not understood.
  EXPECT_EQ(r.error(), CommandError::internal("Is a directory (os error 21)"));
}

TEST(SessionFilePath, FollowsTheAppDataVariables) {
  veltrom::test::TempDir dir;
  {
    veltrom::test::ScopedEnv own("VELTROM_KESTO_APP_DATA", nullptr);
    veltrom::test::ScopedEnv appdata("APPDATA", dir.path().c_str());
    auto p = s::session_public_path();
    ASSERT_TRUE(p);
    // Under APPDATA the application's own folder name is added, whereas VELTROM_KESTO_APP_DATA
    // names the data folder itself.
    EXPECT_EQ(*p, dir / "tr.veltrom.desktop.kesto" / "session_public.json");
  }
  {
    veltrom::test::ScopedEnv own("VELTROM_KESTO_APP_DATA", nullptr);
    veltrom::test::ScopedEnv appdata("APPDATA", nullptr);
    // XDG_CONFIG_HOME and HOME are taken away as well, so that no base folder can be derived from
    // them; the error names APPDATA all the same.
    veltrom::test::ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    veltrom::test::ScopedEnv home("HOME", nullptr);
    const auto missing = CommandError::internal("APPDATA missing");
    EXPECT_EQ(s::session_public_path().error(), missing);
    EXPECT_EQ(s::read_public_session_file().error(), missing);
    EXPECT_EQ(s::write_public_session_file(PublicUser{.id = 1}, std::nullopt).error(), missing);
    EXPECT_EQ(s::remove_public_session_file().error(), missing);
  }
}

TEST(CredentialEntries, RefreshTokenAndPendingLogout) {
  veltrom::platform::MemoryCredentialStore store;
  // The two entries treat empty text differently: an empty refresh token is refused, an empty
  // pending logout is accepted without leaving anything to load.
  EXPECT_EQ(s::store_refresh_token(store, "").error(), CommandError::invalid_input("empty refresh"));
  EXPECT_TRUE(s::store_pending_logout(store, ""));  // nothing to keep
  EXPECT_EQ(s::load_stored_refresh_token(store).value(), std::nullopt);
  EXPECT_EQ(s::load_pending_logout(store).value(), std::nullopt);

  ASSERT_TRUE(s::store_refresh_token(store, "r1"));
  ASSERT_TRUE(s::store_pending_logout(store, "p1"));
  EXPECT_EQ(s::load_stored_refresh_token(store).value(), "r1");
  EXPECT_EQ(s::load_pending_logout(store).value(), "p1");
  // Reads the entry by its literal service and entry names. Changing either would leave tokens
  // that are already stored unfound.
  EXPECT_EQ(store.get("tr.veltrom.desktop.kesto", "refresh_token_v1").value(), "r1");

  ASSERT_TRUE(s::delete_stored_refresh_token(store));
  ASSERT_TRUE(s::delete_stored_refresh_token(store));  // a missing entry is no error
  EXPECT_EQ(s::load_stored_refresh_token(store).value(), std::nullopt);
  // Deleting the refresh token leaves the pending logout in place, as the entries are independent.
  EXPECT_EQ(s::load_pending_logout(store).value(), "p1");
  ASSERT_TRUE(s::delete_pending_logout(store));

  // Written straight to the store, since store_refresh_token refuses an empty token.
  ASSERT_TRUE(store.set("tr.veltrom.desktop.kesto", "refresh_token_v1", ""));
  EXPECT_EQ(s::load_stored_refresh_token(store).value(), std::nullopt);  // an empty secret is none

  // The limit is on UTF-16 bytes: 1281 ASCII characters take 2562 bytes, just over 2560, so 1280
  // is the longest such token that fits.
  EXPECT_EQ(s::store_refresh_token(store, std::string(1281, 't')).error(),
            CommandError::internal(
                "keyring set: Attribute 'password encoded as UTF-16' is longer than platform limit of 2560 chars"));
}

TEST(CredentialEntries, StoreFailuresCarryTheStoresText) {
  veltrom::test::FlakyCredentialStore store;
  // Each operation fails with its own text, so a mix-up between them would show. The session code
  // puts "keyring get", "keyring set" or "keyring delete" in front and passes the store's words on
  // unchanged.
  store.fail_always(Op::get, "Couldn't access platform secure storage: no bus");
  store.fail_always(Op::set, "Platform secure storage failure: locked");
  store.fail_always(Op::remove, "Platform secure storage failure: gone");
  EXPECT_EQ(s::load_stored_refresh_token(store).error(),
            CommandError::internal("keyring get: Couldn't access platform secure storage: no bus"));
  EXPECT_EQ(s::store_refresh_token(store, "t").error(),
            CommandError::internal("keyring set: Platform secure storage failure: locked"));
  EXPECT_EQ(s::delete_pending_logout(store).error(),
            CommandError::internal("keyring delete: Platform secure storage failure: gone"));
}

}  // namespace
