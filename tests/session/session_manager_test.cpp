/*
 * Exercises the in-memory session record and the calls that change it: establishing a session,
 * clearing it, taking in a server's answer and finding the current refresh token. Establishing
 * updates the record, then stores the refresh token, then writes the public file; where it fails
 * decides whether the new session is kept or rolled back. The generation counter ties this
 * together, since it moves with session changes and lets a slow call notice that another one came
 * in between. Tests reach the record through locked, and a store that can fail or run a hook
 * creates the faults and overlaps. The JSON helpers for users and error bodies are checked on
 * their own.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/write.hpp"
#include "session/session_manager.hpp"
#include "session/store.hpp"
#include "support/fake_service.hpp"
#include "support/flaky_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using veltrom::core::CommandError;
using veltrom::session::AuthState;
using veltrom::session::PublicUser;
using veltrom::session::SessionManager;
using veltrom::session::SessionRecord;
using veltrom::test::as_tree;
using veltrom::test::FlakyCredentialStore;
namespace s = veltrom::session;

// Gives each test a fresh manager, credential store and data folder. The environment variable
// points the public file into the temporary directory, so dir has to be declared before env.
class Session : public ::testing::Test {
 protected:
  veltrom::test::TempDir dir;
  veltrom::test::ScopedEnv env{"VELTROM_KESTO_APP_DATA", dir.path().c_str()};
  std::shared_ptr<FlakyCredentialStore> store = std::make_shared<FlakyCredentialStore>();
  SessionManager sessions{store};

  std::string snapshot() { return s::serialize_auth_snapshot(s::auth_snapshot(sessions)); }
  bool file_exists() { return std::filesystem::exists(dir / "session_public.json"); }
  SessionRecord record() {
    // Returns a copy made under the lock, so later changes to the session do not alter what a test
    // has saved.
    return sessions.locked([](const SessionRecord& r) { return r; });
  }
  std::uint64_t generation() { return record().generation; }
};

TEST_F(Session, ANewSessionSerialisesInRecordOrder) {
  // Compared as text, not as parsed JSON, so the order of the keys is part of what is fixed here.
  EXPECT_EQ(snapshot(),
            R"({"state":"unauthenticated","authenticated":false,"user":null,"rememberMe":false,"sessionId":null,)"
            R"("generation":0,"hasRefresh":false})");
}

TEST_F(Session, EstablishSetsAndPersistsThenClearForgets) {
  ASSERT_TRUE(s::establish_session(sessions, "a1", "r1", PublicUser{.id = 42, .username = "ayse"}, std::nullopt));
  // The call takes no remember flag; establishing sets rememberMe to true by itself and moves the
  // generation from 0 to 1.
  EXPECT_EQ(snapshot(),
            R"({"state":"authenticated","authenticated":true,"user":{"id":42,"email":null,"username":"ayse",)"
            R"("displayName":null,"avatar":null,"avatarPoster":null},"rememberMe":true,"sessionId":null,)"
            R"("generation":1,"hasRefresh":true})");
  EXPECT_EQ(store->peek("refresh_token_v1"), "r1");
  auto file = s::read_public_session_file();
  // The outer check is for a read that succeeded, the inner one for a file that was there.
  ASSERT_TRUE(file && *file);
  EXPECT_EQ((*file)->user.username, "ayse");

  s::clear_session(sessions);
  // Clearing an already empty session succeeds and still counts: generation 1 from establishing
  // plus two clears gives 3.
  s::clear_session(sessions);
  EXPECT_EQ(snapshot(),
            R"({"state":"unauthenticated","authenticated":false,"user":null,"rememberMe":false,"sessionId":null,)"
            R"("generation":3,"hasRefresh":false})");
  EXPECT_EQ(store->peek("refresh_token_v1"), std::nullopt);
  EXPECT_FALSE(file_exists());
  sessions.locked([](const SessionRecord& r) { EXPECT_FALSE(r.refresh_in_flight); });
}

TEST_F(Session, AuthenticatedNeedsTheStateAndAnAccessToken) {
  struct Case {
    AuthState state;
    std::optional<std::string> access;
    bool authenticated;
  };
  // Only Refreshing and Authenticated can count as authenticated, and only with an access token
  // present. Presence is what matters, not content: an empty string passes while nullopt does not.
  const Case cases[] = {
      {AuthState::Refreshing, std::nullopt, false},
      {AuthState::Refreshing, "a", true},
      {AuthState::Authenticated, "", true},
      {AuthState::Authenticated, std::nullopt, false},
      {AuthState::Expired, "a", false},
      {AuthState::LoggingOut, "a", false},
  };
  for (const auto& c : cases) {
    sessions.locked([&](SessionRecord& r) {
      r.state = c.state;
      r.access_token = c.access;
    });
    EXPECT_EQ(s::auth_snapshot(sessions).authenticated, c.authenticated) << s::auth_state_name(c.state);
  }
}

TEST_F(Session, StateTexts) {
  const std::pair<AuthState, const char*> cases[] = {
      {AuthState::Unauthenticated, "unauthenticated"},
      {AuthState::Authenticating, "authenticating"},
      {AuthState::Authenticated, "authenticated"},
      {AuthState::Refreshing, "refreshing"},
      {AuthState::Expired, "expired"},
      {AuthState::Revoked, "revoked"},
      {AuthState::LoggingOut, "loggingOut"},
  };
  for (const auto& [state, text] : cases) {
    s::AuthSnapshot snap;
    snap.state = state;
    EXPECT_EQ(json::parse(s::serialize_auth_snapshot(snap))["state"], text);
  }
  // The name function and the JSON text differ: "LoggingOut" here, "loggingOut" in the snapshot.
  EXPECT_EQ(s::auth_state_name(AuthState::LoggingOut), "LoggingOut");
}

TEST_F(Session, EstablishTakesTheSessionOnOnlyOnceItsRefreshTokenIsStored) {
  const PublicUser old_user{.id = 1}, new_user{.id = 2};
  struct Case {
    std::string name;
    bool signed_in_before;
    std::string refresh;
    bool store_fails;
    bool file_blocked;  // a folder where session_public.json belongs
    std::string error;
    bool adopted;
  };
  // The refresh token decides. If it is empty or cannot be stored, the earlier session comes back;
  // if only the file write fails, the token is already stored and the new session stays, though
  // the call still reports the error.
  const Case cases[] = {
      {"empty refresh token, signed out", false, "", false, false, "invalid input: empty refresh", false},
      {"empty refresh token, signed in", true, "", false, false, "invalid input: empty refresh", false},
      {"store fails, signed out", false, "r2", true, false,
       "internal: keyring set: Couldn't access platform secure storage: no bus", false},
      {"store fails, signed in", true, "r2", true, false,
       "internal: keyring set: Couldn't access platform secure storage: no bus", false},
      {"only the file fails", true, "r2", false, true, "internal: Is a directory (os error 21)", true},
  };
  for (const auto& c : cases) {
    store->heal();
    s::clear_session(sessions);
    // Also removes a folder left under this name by a blocked case, so the rows do not depend on
    // their order.
    std::filesystem::remove_all(dir / "session_public.json");
    if (c.signed_in_before) {
      // Puts r1 in the store and user 1 in the file, so the checks below can tell whether a failed
      // attempt disturbed them.
      ASSERT_TRUE(s::establish_session(sessions, "a1", "r1", old_user, 5));
      sessions.locked([](SessionRecord& r) { r.state = AuthState::Authenticating; });  // as a new sign-in leaves it
    }
    const SessionRecord before = sessions.locked([](const SessionRecord& r) { return r; });
    if (c.store_fails) {
      // Planted only now, because the sign-in that prepares the case has to store its own token.
      store->fail_always(FlakyCredentialStore::Op::set, "Couldn't access platform secure storage: no bus");
    }
    if (c.file_blocked) {
      // The file has to go first, as a directory cannot be created where a regular file exists.
      std::filesystem::remove(dir / "session_public.json");
      std::filesystem::create_directories(dir / "session_public.json");
    }

    auto established = s::establish_session(sessions, "a2", c.refresh, new_user, 6);
    ASSERT_FALSE(established) << c.name;
    EXPECT_EQ(established.error().text(), c.error) << c.name;
    const SessionRecord after = sessions.locked([](const SessionRecord& r) { return r; });
    if (c.adopted) {
      EXPECT_EQ(after.state, AuthState::Authenticated) << c.name;
      EXPECT_EQ(after.access_token, "a2") << c.name;
      EXPECT_EQ(after.user, new_user) << c.name;
      // One step for taking the session on, with no rollback after it.
      EXPECT_EQ(after.generation, before.generation + 1) << c.name;
      EXPECT_EQ(store->peek("refresh_token_v1"), c.refresh) << c.name;
      continue;
    }
    // The record is back as it was; the generation moved on past the dropped session.
    EXPECT_EQ(after.state, before.state) << c.name;
    EXPECT_EQ(after.access_token, before.access_token) << c.name;
    EXPECT_EQ(after.refresh_token, before.refresh_token) << c.name;
    EXPECT_EQ(after.user, before.user) << c.name;
    EXPECT_EQ(after.session_id, before.session_id) << c.name;
    EXPECT_EQ(after.remember_me, before.remember_me) << c.name;
    // One step for taking the new session on and one for dropping it. In the first row the clear
    // gives 1, so the failed attempt ends at 3; a caller that saw 2 cannot mistake the restored
    // record for its own session.
    EXPECT_EQ(after.generation, before.generation + 2) << c.name;
    // The old access token is back, but the state before the attempt was Authenticating or
    // Unauthenticated, and neither counts as authenticated.
    EXPECT_FALSE(s::auth_snapshot(sessions).authenticated) << c.name;
    EXPECT_EQ(store->peek("refresh_token_v1"), c.signed_in_before ? std::optional<std::string>("r1") : std::nullopt)
        << c.name;
    auto file = s::read_public_session_file();
    ASSERT_TRUE(file) << c.name;
    // The public file still describes the earlier user, or is absent if there was none: a refused
    // token means the new user is never left on disk.
    EXPECT_EQ(file->has_value(), c.signed_in_before) << c.name;
    if (*file) {
      EXPECT_EQ((*file)->user, old_user) << c.name;
    }
  }
}

TEST_F(Session, AFailedEstablishLeavesASessionChangeThatCameMeanwhile) {
  store->fail_always(FlakyCredentialStore::Op::set, "Couldn't access platform secure storage: no bus");
  // Fires after the record has taken on user 2 and before the store refuses the token, which is
  // the moment when a rollback could overwrite someone else's change.
  store->before(FlakyCredentialStore::Op::set, [&] {
    sessions.locked([](SessionRecord& r) {  // another sign-in took its place
      r.access_token = "a3";
      r.user = PublicUser{.id = 3};
      ++r.generation;
    });
  });
  ASSERT_FALSE(s::establish_session(sessions, "a2", "r2", PublicUser{.id = 2}, 6));
  EXPECT_EQ(record().access_token, "a3");
  EXPECT_EQ(record().user, PublicUser{.id = 3});
  // Establishing made it 1 and the other sign-in 2. The rollback sees a generation that is not its
  // own and leaves the record alone, without a further step.
  EXPECT_EQ(generation(), 2u);
}

TEST_F(Session, ApplyAuthResponseReadsTheAnswerOrLeavesTheRecordAlone) {
  struct Case {
    json body;
    std::string error;  // empty: established
    std::optional<std::int64_t> session_id = std::nullopt;
  };
  const json user = {{"id", 7}};
  // Fields are checked in the order accessToken, refreshToken, user, user.id, and the first fault
  // is reported. An empty access token counts as missing. The id must be an integer that fits 64
  // signed bits, so 9223372036854775808, one above the maximum, is refused. An unusable sessionId
  // is milder: "12", 12.0 and the oversized number just give no session id, while -3 is kept.
  const Case cases[] = {
      {json::array(), "missing accessToken"},
      {{{"accessToken", 1}, {"refreshToken", "r"}, {"user", user}}, "missing accessToken"},
      {{{"accessToken", "a"}, {"user", user}}, "missing refreshToken"},
      {{{"accessToken", "a"}, {"refreshToken", "r"}}, "missing user"},
      {{{"accessToken", "a"}, {"refreshToken", "r"}, {"user", nullptr}}, "user.id missing"},
      {{{"accessToken", "a"}, {"refreshToken", "r"}, {"user", {{"id", 7.5}}}}, "user.id missing"},
      {{{"accessToken", "a"}, {"refreshToken", "r"}, {"user", {{"id", "7"}}}}, "user.id missing"},
      {{{"accessToken", "a"}, {"refreshToken", "r"}, {"user", {{"id", 9223372036854775808ull}}}}, "user.id missing"},
      {{{"accessToken", ""}, {"refreshToken", "r"}, {"user", user}, {"sessionId", 12}}, "missing accessToken"},
      {{{"accessToken", "a"}, {"refreshToken", "r"}, {"user", user}, {"sessionId", 12}}, "", 12},
      {{{"accessToken", "a"}, {"refreshToken", "r"}, {"user", user}, {"sessionId", "12"}}, ""},
      {{{"accessToken", "a"}, {"refreshToken", "r"}, {"user", user}, {"sessionId", 12.0}}, ""},
      {{{"accessToken", "a"}, {"refreshToken", "r"}, {"user", user}, {"sessionId", 9223372036854775808ull}}, ""},
      {{{"accessToken", "a"}, {"refreshToken", "r"}, {"user", user}, {"sessionId", -3}}, "", -3},
  };
  for (const auto& c : cases) {
    auto before = generation();
    auto r = s::apply_auth_response(sessions, as_tree(c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body.dump();
      EXPECT_EQ(generation(), before + 1);
      EXPECT_EQ(s::auth_snapshot(sessions).session_id, c.session_id) << c.body.dump();
    } else {
      ASSERT_FALSE(r) << c.body.dump();
      EXPECT_EQ(r.error(), CommandError::invalid_input(c.error)) << c.body.dump();
      // A rejected answer is turned down before anything is established, so the generation does
      // not move at all, unlike a failed store, which costs two steps.
      EXPECT_EQ(generation(), before);
    }
  }
}

TEST(PublicUserJson, ReadsTextsLooselyAndWritesEveryKey) {
  // Only the id is strict, and it may be negative. A text field of the wrong type, such as
  // username 5, or null reads as none, an empty text stays empty, and unknown keys are ignored.
  auto u = s::public_user_from_json(as_tree(
      {{"id", -4}, {"email", ""}, {"username", 5}, {"displayName", nullptr}, {"avatar", "a"}, {"other", true}}));
  ASSERT_TRUE(u);
  // The extra parentheses are needed because the preprocessor would split the macro's arguments at
  // the commas inside the braces.
  EXPECT_EQ(*u, (PublicUser{.id = -4, .email = "", .avatar = "a"}));
  // The generic value writes its keys alphabetically, unlike the session snapshot, which keeps the
  // record's order.
  EXPECT_EQ(veltrom::json::to_compact(s::public_user_to_value(*u)),
            R"({"avatar":"a","avatarPoster":null,"displayName":null,"email":"","id":-4,"username":null})");
  EXPECT_EQ(s::public_user_to_value(std::nullopt), veltrom::json::Value(nullptr));
  EXPECT_EQ(s::public_user_from_json(as_tree(json::array({1}))).error(),
            CommandError::invalid_input("user.id missing"));
}

TEST(AuthErrorBody, TakesStringMessageAndCodeOnly) {
  auto text = [](std::uint16_t status, const json& body) {
    return veltrom::json::to_compact(s::auth_error_body(status, as_tree(body)));
  };
  // A body that is no object, or a message that is no string, gives the default "auth failed"; an
  // empty string message is kept as it is. A code that is no string becomes null.
  EXPECT_EQ(text(429, json::array({1})), R"({"code":null,"message":"auth failed","ok":false,"status":429})");
  EXPECT_EQ(text(400, {{"message", ""}, {"code", "E1"}}), R"({"code":"E1","message":"","ok":false,"status":400})");
  EXPECT_EQ(text(401, {{"message", 3}, {"code", 4}}),
            R"({"code":null,"message":"auth failed","ok":false,"status":401})");
}

TEST_F(Session, CurrentRefreshTokenFallsBackToTheStore) {
  EXPECT_EQ(s::current_refresh_token(sessions), std::nullopt);
  ASSERT_TRUE(s::store_refresh_token(*store, "stored"));
  sessions.locked([](SessionRecord& r) { r.refresh_token = ""; });  // empty counts as none
  EXPECT_EQ(s::current_refresh_token(sessions), "stored");
  sessions.locked([](SessionRecord& r) { r.refresh_token = "held"; });
  // The store still holds "stored", so this shows that a token in the record takes precedence.
  EXPECT_EQ(s::current_refresh_token(sessions), "held");
  sessions.locked([](SessionRecord& r) { r.refresh_token.reset(); });
  store->fail_always(FlakyCredentialStore::Op::get, "Couldn't access platform secure storage: no bus");
  // A failing store is reported as no token, not as an error, so a caller cannot tell the two
  // apart from this result.
  EXPECT_EQ(s::current_refresh_token(sessions), std::nullopt);
}

}  // namespace
