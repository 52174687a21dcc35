/*
 * Checks how a session is rebuilt at start-up from two places: the public JSON file and the
 * refresh token in the credential store. When both are there and the file says to remember the
 * user, the record becomes an expired session that holds a refresh token; otherwise what is left
 * over is cleared. The tests plant the file and token, run the restore, then compare the snapshot,
 * the full record and both stores. Hooks on the store's get simulate a session change that lands
 * while the restore is reading. The same store object is shared by the fixture and the session
 * manager, so planted failures and hooks reach the code under test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "session/restore.hpp"
#include "session/store.hpp"
#include "support/flaky_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace {

using veltrom::core::CommandError;
using veltrom::session::AuthState;
using veltrom::session::PublicUser;
using veltrom::session::SessionManager;
using veltrom::session::SessionRecord;
using veltrom::test::FlakyCredentialStore;
namespace s = veltrom::session;

class Restore : public ::testing::Test {
 protected:
  // Declaration order matters: env and file are both built from dir, and members are destroyed in
  // reverse, so the variable is put back before the directory object goes.
  veltrom::test::TempDir dir;
  veltrom::test::ScopedEnv env{"VELTROM_KESTO_APP_DATA", dir.path().c_str()};
  std::shared_ptr<FlakyCredentialStore> store = std::make_shared<FlakyCredentialStore>();
  SessionManager sessions{store};
  std::filesystem::path file = dir / "session_public.json";

  // The unnamed stream is closed at the end of the statement, so the bytes are on disk before a
  // restore reads them.
  void stored_file(const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
  // The assertion returns from this helper only; a failure is recorded but the calling test runs
  // on.
  void stored_token(const std::string& token) { ASSERT_TRUE(s::store_refresh_token(*store, token)); }
  // The lambda returns by value, so the caller gets a copy taken under the lock and can inspect it
  // freely afterwards.
  SessionRecord record() {
    return sessions.locked([](const SessionRecord& r) { return r; });
  }
};

TEST_F(Restore, WhatTheStoresHoldDecidesTheSession) {
  const std::string remembered = R"({"user":{"id":42,"username":"ayse"},"sessionId":7,"rememberMe":true})";
  const std::string forgotten = R"({"user":{"id":42},"sessionId":7,"rememberMe":false})";
  struct Case {
    std::string name;
    std::optional<std::string> file;
    std::optional<std::string> token;
    bool adopted;
  };
  // Adoption needs all three: a file, a token and rememberMe true. Each of the other rows lacks at
  // least one of them.
  const Case cases[] = {
      {"nothing", std::nullopt, std::nullopt, false}, {"token only", std::nullopt, "r1", false},
      {"file only", remembered, std::nullopt, false}, {"not remembered", forgotten, "r1", false},
      {"remembered", remembered, "r1", true},
  };
  for (const auto& c : cases) {
    s::clear_session(sessions);
    if (c.file) stored_file(*c.file);
    if (c.token) stored_token(*c.token);
    // Read after clear_session, which raises the generation itself; the expectations below count
    // from here.
    auto before = record().generation;

    auto snap = s::restore_session_from_disk(sessions);
    ASSERT_TRUE(snap) << c.name << ": " << snap.error().text();
    auto r = record();
    if (c.adopted) {
      // Adoption keeps the generation as it was. The state is expired, not authenticated, because
      // the stores hold a refresh token but no access token.
      EXPECT_EQ(s::serialize_auth_snapshot(*snap),
                R"({"state":"expired","authenticated":false,"user":{"id":42,"email":null,"username":"ayse",)"
                R"("displayName":null,"avatar":null,"avatarPoster":null},"rememberMe":true,"sessionId":7,)"
                R"("generation":)" +
                    std::to_string(before) + R"(,"hasRefresh":true})");
      EXPECT_EQ(r.refresh_token, "r1");
      EXPECT_EQ(r.access_token, std::nullopt);
      EXPECT_TRUE(std::filesystem::exists(file));
    } else {
      EXPECT_EQ(snap->state, AuthState::Unauthenticated) << c.name;
      EXPECT_EQ(snap->generation, before + 1) << c.name;  // through clear_session
      EXPECT_FALSE(snap->has_refresh);
      // Both stores end up empty even when only one of them held something, so a lone file or
      // token does not linger.
      EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
      EXPECT_EQ(store->peek("refresh_token_v1"), std::nullopt) << c.name;
    }
  }
}

TEST_F(Restore, AFileWithoutSessionIdRestoresNone) {
  stored_file(R"({"user":{"id":1},"rememberMe":true})");
  stored_token("r1");
  auto snap = s::restore_session_from_disk(sessions);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->state, AuthState::Expired);
  EXPECT_EQ(snap->session_id, std::nullopt);
}

TEST_F(Restore, ALiveSessionIsLeftAloneWithoutReadingTheDisk) {
  stored_file("");  // would fail the restore if it were read
  // The setups run on one record in turn, so the third still has access token "a" from the second.
  // An expired record with an access token is otherwise open to a restore, so here the refresh in
  // flight is what makes it live.
  const std::function<void(SessionRecord&)> live[] = {
      [](SessionRecord& r) {
        r.state = AuthState::Authenticated;
        r.access_token = "a";
      },
      [](SessionRecord& r) {
        r.state = AuthState::Refreshing;
        r.access_token = "a";
      },
      [](SessionRecord& r) {
        r.state = AuthState::Expired;
        r.refresh_in_flight = true;
      },
  };
  for (const auto& setup : live) {
    sessions.locked(setup);
    auto before = s::auth_snapshot(sessions);
    auto snap = s::restore_session_from_disk(sessions);
    ASSERT_TRUE(snap);
    EXPECT_EQ(*snap, before);
  }
  EXPECT_EQ(store->calls(FlakyCredentialStore::Op::get), 0u);
}

TEST_F(Restore, FailuresLeaveEverythingAsItWas) {
  struct Case {
    std::string file;
    bool store_fails;
    CommandError error;
  };
  const Case cases[] = {
      {"", false, CommandError::internal("public session corrupt: EOF while parsing a value at line 1 column 0")},
      {" \n\t", false, CommandError::internal("public session corrupt: EOF while parsing a value at line 2 column 1")},
      {R"({"user":{},"rememberMe":true})", false,
       CommandError::internal("public session corrupt: missing field `id` at line 1 column 10")},
      {R"({"user":{"id":1},"rememberMe":true})", true,
       CommandError::internal("keyring get: Couldn't access platform secure storage: no bus")},
  };
  for (const auto& c : cases) {
    store->heal();
    stored_file(c.file);
    stored_token("r1");
    // Set only after the token is planted. The get then fails although the entry exists, which
    // must not be taken for a missing token.
    if (c.store_fails)
      store->fail_always(FlakyCredentialStore::Op::get, "Couldn't access platform secure storage: no bus");
    auto before = s::auth_snapshot(sessions);
    auto snap = s::restore_session_from_disk(sessions);
    ASSERT_FALSE(snap);
    EXPECT_EQ(snap.error(), c.error);
    // A failed read differs from an empty store: nothing is cleared, so the file and token are
    // still there for another attempt.
    EXPECT_EQ(s::auth_snapshot(sessions), before);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(store->peek("refresh_token_v1"), "r1");
  }
}

TEST_F(Restore, ASignInThatFinishesDuringTheReadWins) {
  const std::string remembered = R"({"user":{"id":42},"sessionId":7,"rememberMe":true})";
  // Without the sign-in, the first round would adopt user 42 and the second would clear the
  // session for want of a file. Both outcomes have to give way to user 43.
  for (bool with_file : {true, false}) {
    s::clear_session(sessions);
    if (with_file) stored_file(remembered);
    stored_token("old");
    // Runs just before the token is read, so the record changes after the restore has started and
    // before it can write its result.
    store->before(FlakyCredentialStore::Op::get, [&] {
      sessions.locked([](SessionRecord& r) {
        r.state = AuthState::Authenticated;
        r.access_token = "new-a";
        r.refresh_token = "new-r";
        r.user = PublicUser{.id = 43};
        ++r.generation;
      });
    });
    auto snap = s::restore_session_from_disk(sessions);
    // Taken off so that a get in the next round's setup cannot replay the sign-in.
    store->before(FlakyCredentialStore::Op::get, nullptr);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->state, AuthState::Authenticated);
    EXPECT_EQ(snap->user, PublicUser{.id = 43});
    EXPECT_EQ(record().refresh_token, "new-r");
  }
}

TEST_F(Restore, TheStoredSessionIsAdoptedUnlessASessionChangeCameDuringTheRead) {
  using Step = std::function<void(SessionRecord&)>;
  struct Case {
    std::string name;
    Step before;  // the record as the restore starts
    Step during;  // a change while the stores are read
    bool adopted;
  };
  const Step failed_sign_in = [](SessionRecord& r) {
    r.state = AuthState::Authenticating;  // an earlier session's tokens stay after a refused sign-in
    r.access_token = "a0";
    r.refresh_token = "r0";
    r.user = PublicUser{.id = 41};
  };
  const Step nothing = [](SessionRecord&) {};
  // A state of Authenticating alone does not block adoption, before or during the read. A raised
  // generation does, and so does a refresh that has begun, even though it leaves the generation
  // alone.
  const Case cases[] = {
      {"tokens left by a failed sign-in", failed_sign_in, nothing, true},
      {"expired with an access token",
       [](SessionRecord& r) {
         r.state = AuthState::Expired;
         r.access_token = "a0";
       },
       nothing, true},
      {"a sign-in starts meanwhile", nothing, [](SessionRecord& r) { r.state = AuthState::Authenticating; }, true},
      {"a sign-out starts meanwhile", failed_sign_in, [](SessionRecord& r) { ++r.generation; }, false},
      {"a refresh starts meanwhile", failed_sign_in,
       [](SessionRecord& r) {
         r.state = AuthState::Refreshing;
         r.refresh_in_flight = true;
       },
       false},
  };
  for (const auto& c : cases) {
    s::clear_session(sessions);
    stored_file(R"({"user":{"id":42},"sessionId":7,"rememberMe":true})");
    stored_token("r1");
    // Comes after clear_session, which would wipe this starting record.
    sessions.locked(c.before);
    store->before(FlakyCredentialStore::Op::get, [&] { sessions.locked(c.during); });
    auto snap = s::restore_session_from_disk(sessions);
    store->before(FlakyCredentialStore::Op::get, nullptr);
    ASSERT_TRUE(snap) << c.name;
    auto r = record();
    if (c.adopted) {
      // The stored values replace the leftovers: r1 takes the place of r0, and user 42 that of
      // user 41.
      EXPECT_EQ(r.state, AuthState::Expired) << c.name;
      EXPECT_EQ(r.refresh_token, "r1") << c.name;
      EXPECT_EQ(r.user, PublicUser{.id = 42}) << c.name;
      EXPECT_EQ(r.session_id, 7) << c.name;
      EXPECT_TRUE(r.remember_me) << c.name;
    } else {
      // The outdated restore neither adopts nor clears: r0 and user 41 from before the read are
      // still in the record.
      EXPECT_NE(r.state, AuthState::Expired) << c.name;
      EXPECT_EQ(r.refresh_token, "r0") << c.name;
      EXPECT_EQ(r.user, PublicUser{.id = 41}) << c.name;
    }
  }
}

}  // namespace
