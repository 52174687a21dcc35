/*
 * Exercises grant verification end to end: a payload is built as JSON text, signed with a test key
 * and passed to verify_grant together with a match id, a user id, a nonce guard and a fixed time.
 * Rows that break two rules at once pin the order of the checks: key, match id, signature, payload
 * format, then version and times. The nonce comes last, since refused grants leave it unspent. The
 * guard is the only state carried between calls, so tests sharing one give each grant its own
 * nonce, and the others make a new guard per case. The helpers for hex, keys, match ids, error
 * codes and the guard are also tested alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "okey_transport/nonce_guard.hpp"
#include "okey_transport/roster.hpp"
#include "support/grant_signer.hpp"

namespace ot = veltrom::okey_transport;
using ot::RosterError;

namespace {

// The time is passed to verify_grant as an argument, so every limit below can be hit to the second
// without a real clock.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::int64_t kUser = 42;
const std::string kMatch = "0123456789abcdef0123456789abcdef";

// The fields of a payload as the test writes them; `seats` is spliced in as JSON text.
struct Payload {
  // Numbers are kept as text so that a case can write what a typed field could not hold, such as
  // 1.0, -1 or 9223372036854775808.
  std::string v = "1";
  std::string matchId = kMatch;
  std::string userId = "42";
  // Must agree with seats and userId: entry 1 of [7,42,null,8] is 42, which is also kUser.
  // Changing one of them alone turns the default payload into a refused one.
  std::string seat = "1";
  std::string serverId = "9";
  std::string seats = "[7,42,null,8]";
  std::string started = "false";
  std::string issuedAt = std::to_string(kNow - 10);
  // With issuedAt ten seconds back, the default lifetime is 40 seconds, inside the 60 that the
  // refusal table shows to be the limit.
  std::string expiresAt = std::to_string(kNow + 30);
  std::string nonce = "n-1";

  // Only matchId and nonce are put in quotes, and nothing is escaped, so a quote or backslash in
  // either would break the JSON. The nonce must stay last because PayloadShapes cuts the text
  // there.
  std::string text() const {
    return "{\"v\":" + v + ",\"matchId\":\"" + matchId + "\",\"userId\":" + userId + ",\"seat\":" + seat +
           ",\"serverId\":" + serverId + ",\"seats\":" + seats + ",\"started\":" + started +
           ",\"issuedAt\":" + issuedAt + ",\"expiresAt\":" + expiresAt + ",\"nonce\":\"" + nonce + "\"}";
  }
};

// GoogleTest builds a new fixture for each test, so the guard starts empty every time but
// remembers nonces across all verify calls within one test.
class GrantCheck : public ::testing::Test {
 protected:
  veltrom::test::GrantSigner signer;
  // Initialised from signer, so signer has to stay declared above it.
  std::optional<ot::VerifyingKey> key = ot::parse_verifying_key(signer.public_key_hex());
  ot::NonceGuard guard;

  // The signature covers the exact bytes of the payload. Any edit must be made before this call,
  // or the result is roster_signature instead of the error under test.
  ot::SignedGrant signed_grant(const std::string& payload) const { return {payload, signer.sign_hex(payload)}; }
  std::expected<ot::VerifiedGrant, RosterError> verify(const ot::SignedGrant& grant, std::uint64_t now = kNow,
                                                       const std::string& match = kMatch) {
    return ot::verify_grant(grant, match, kUser, key, guard, now);
  }
};

}  // namespace

TEST(RosterText, CodesInOrderWithPrefix) {
  const char* codes[] = {"roster_unverified", "roster_format",        "roster_signature", "roster_version",
                         "roster_expired",    "roster_not_yet_valid", "roster_lifetime",  "match_id",
                         "user_mismatch",     "seat_mismatch",        "roster_replay"};
  // The index is cast to the enum, so the array must follow the enum's order, and a new error code
  // needs both a new entry and a higher bound here.
  for (int i = 0; i < 11; ++i) {
    EXPECT_EQ(ot::roster_error_code(static_cast<RosterError>(i)), codes[i]);
  }
  EXPECT_EQ(ot::roster_error_text(RosterError::roster_replay), "okey roster: roster_replay");
}

TEST(DecodeHex, Forms) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> bytes;
  };
  // A plus sign may stand only in the first place of a pair, where it counts as zero: "+F+0" gives
  // 0x0f, 0x00, while "f+" fails. Empty text succeeds with no bytes, which differs from nullopt.
  // The last row is two bytes long, so its length is even and its digits are what fail.
  const Case cases[] = {
      {"", std::vector<std::uint8_t>{}},
      {"00ff7A", std::vector<std::uint8_t>{0x00, 0xff, 0x7a}},
      {"+f", std::vector<std::uint8_t>{0x0f}},
      {"+F+0", std::vector<std::uint8_t>{0x0f, 0x00}},
      {"abc", std::nullopt},
      {"0g", std::nullopt},
      {"f+", std::nullopt},
      {"++", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"\xc3\xa7", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ot::decode_hex(c.text), c.bytes) << c.text;
}

// Stricter than decode_hex, which takes capitals: here one upper-case letter is enough for
// refusal, as is a length of 31 or 33.
TEST(MatchId, ExactlyThirtyTwoLowercaseHexDigits) {
  EXPECT_TRUE(ot::is_valid_match_id(kMatch));
  EXPECT_FALSE(ot::is_valid_match_id("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(ot::is_valid_match_id(kMatch.substr(1)));
  EXPECT_FALSE(ot::is_valid_match_id(kMatch + "0"));
  EXPECT_FALSE(ot::is_valid_match_id("0123456789abcdeg0123456789abcdef"));
  EXPECT_FALSE(ot::is_valid_match_id(""));
}

TEST(VerifyingKey, OnlyThirtyTwoBytesOnTheCurve) {
  veltrom::test::GrantSigner signer;
  std::string hex = signer.public_key_hex();
  EXPECT_TRUE(ot::parse_verifying_key(hex).has_value());
  EXPECT_FALSE(ot::parse_verifying_key("").has_value());
  EXPECT_FALSE(ot::parse_verifying_key(hex.substr(2)).has_value());
  EXPECT_FALSE(ot::parse_verifying_key(hex + "00").has_value());
  // The length is right at 64 characters, so this row fails on the digit and not on the size.
  EXPECT_FALSE(ot::parse_verifying_key(std::string(63, '0') + "x").has_value());
  // y = 2 has no x on the curve.
  EXPECT_FALSE(ot::parse_verifying_key("02" + std::string(62, '0')).has_value());
}

TEST(VerifyingKey, NoBuiltInKeyFailsClosed) {
  // The default build carries no key, so every grant is refused before anything is looked at.
  if (ot::roster_verifying_key()) GTEST_SKIP() << "this build carries a verifying key";
  ot::NonceGuard guard;
  // The payload lacks every field and the signature is too short, yet the error is
  // roster_unverified, which shows that the missing key is noticed first.
  auto result = ot::verify_grant({"{}", ""}, kMatch, kUser, ot::roster_verifying_key(), guard, kNow);
  EXPECT_EQ(result.error(), RosterError::roster_unverified);
}

TEST_F(GrantCheck, AcceptsAndDescribesTheSeats) {
  struct Case {
    std::string seat, seats, started;
    // Indexes of the occupied seats other than the grant's own, in rising order.
    std::vector<std::uint8_t> peers;
    std::array<bool, 4> vacant;
  };
  // An empty seat is reported as vacant only once started is true: the first two rows differ in
  // that flag alone, and seat 2 changes from false to true. The last row shows that user ids may
  // repeat, even the user's own: seat 3 holds 42, and seat 0, also 42, is still listed as a peer.
  const Case cases[] = {
      {"1", "[7,42,null,8]", "false", {0, 3}, {false, false, false, false}},
      {"1", "[7,42,null,8]", "true", {0, 3}, {false, false, true, false}},
      {"0", "[42,null,null,null]", "true", {}, {false, true, true, true}},
      {"3", "[42,5,5,42]", "true", {0, 1, 2}, {false, false, false, false}},
  };
  int n = 0;
  for (const auto& c : cases) {
    Payload p;
    p.seat = c.seat;
    p.seats = c.seats;
    p.started = c.started;
    // All rows share the fixture's guard, so a repeated nonce would make the second row fail as a
    // replay.
    p.nonce = "accept-" + std::to_string(n++);
    auto result = verify(signed_grant(p.text()));
    ASSERT_TRUE(result.has_value()) << p.text();
    EXPECT_EQ(result->match_id, kMatch);
    EXPECT_EQ(result->user_id, kUser);
    EXPECT_EQ(result->seat, std::stoi(c.seat));
    EXPECT_EQ(result->peer_seats, c.peers) << p.text();
    EXPECT_EQ(result->vacant_seats, c.vacant) << p.text();
  }
}

// Each row edits one valid payload and names the error that must win. A value that does not fit
// its field is roster_format, while one that reads well but breaks a rule gets its own error: seat
// 256 is one past what eight bits hold and fails as format, seat 4 reads and fails as
// seat_mismatch.
TEST_F(GrantCheck, RefusalTable) {
  struct Case {
    const char* name;
    std::function<void(Payload&)> edit;
    std::uint64_t now;
    std::optional<RosterError> expected;  // none: accepted
  };
  auto at = [](std::uint64_t t) { return std::to_string(t); };
  // Expiry is inclusive: a grant with expiresAt equal to now still passes, and one second later it
  // is refused.
  const Case cases[] = {
      {"expires now", [&](Payload& p) { p.expiresAt = at(kNow); }, kNow, std::nullopt},
      {"expired a second ago", [&](Payload& p) { p.expiresAt = at(kNow); }, kNow + 1, RosterError::roster_expired},
      {"issued five seconds ahead",
       [&](Payload& p) {
         // An issue time up to five seconds ahead of now is tolerated. The lifetime here is 55
         // seconds, and 54 in the next row, so only the lead over now decides between them.
         p.issuedAt = at(kNow + 5);
         p.expiresAt = at(kNow + 60);
       },
       kNow, std::nullopt},
      {"issued six seconds ahead",
       [&](Payload& p) {
         p.issuedAt = at(kNow + 6);
         p.expiresAt = at(kNow + 60);
       },
       kNow, RosterError::roster_not_yet_valid},
      {"lifetime 60",
       [&](Payload& p) {
         p.issuedAt = at(kNow - 30);
         p.expiresAt = at(kNow + 30);
       },
       kNow, std::nullopt},
      {"lifetime 61",
       [&](Payload& p) {
         // From kNow - 31 to kNow + 30 is 61 seconds, one over the limit. Neither the expiry nor
         // the issue time is at fault by itself.
         p.issuedAt = at(kNow - 31);
         p.expiresAt = at(kNow + 30);
       },
       kNow, RosterError::roster_lifetime},
      {"expiry before issue counts as no lifetime",
       [&](Payload& p) {
         // Expiry lies two seconds before issue. An unsigned subtraction would wrap to a huge
         // lifetime and refuse the grant; the expected pass requires such a pair to count as
         // within the limit.
         p.issuedAt = at(kNow + 3);
         p.expiresAt = at(kNow + 1);
       },
       kNow, std::nullopt},
      {"expiry before issue, issued too late",
       [&](Payload& p) {
         // The expiry has not passed yet, so the issue time 500 seconds ahead is what refuses this
         // one.
         p.issuedAt = at(kNow + 500);
         p.expiresAt = at(kNow + 1);
       },
       kNow, RosterError::roster_not_yet_valid},
      {"version 2", [](Payload& p) { p.v = "2"; }, kNow, RosterError::roster_version},
      {"version before lifetime",
       [&](Payload& p) {
         // The lifetime is 130 seconds and would be refused too, so the result shows that the
         // version is tested before it.
         p.v = "0";
         p.issuedAt = at(kNow - 100);
       },
       kNow, RosterError::roster_version},
      {"three seats", [](Payload& p) { p.seats = "[7,42,null]"; }, kNow, RosterError::roster_format},
      {"three seats, expired",
       [&](Payload& p) {
         // A wrong number of seats is also roster_format, but it is noticed only after the time
         // checks. Expiry therefore wins here, unlike for a field of the wrong type, which fails
         // while the payload is read.
         p.seats = "[7,42,null]";
         p.expiresAt = at(kNow - 1);
       },
       kNow, RosterError::roster_expired},
      {"five seats", [](Payload& p) { p.seats = "[7,42,null,8,9]"; }, kNow, RosterError::roster_format},
      {"other match", [](Payload& p) { p.matchId = std::string(32, 'a'); }, kNow, RosterError::match_id},
      {"other user", [](Payload& p) { p.userId = "43"; }, kNow, RosterError::user_mismatch},
      {"negative user id reads and is compared", [](Payload& p) { p.userId = "-42"; }, kNow,
       RosterError::user_mismatch},
      {"seat 4", [](Payload& p) { p.seat = "4"; }, kNow, RosterError::seat_mismatch},
      {"seat 256", [](Payload& p) { p.seat = "256"; }, kNow, RosterError::roster_format},
      {"own seat empty", [](Payload& p) { p.seats = "[7,null,42,8]"; }, kNow, RosterError::seat_mismatch},
      {"own seat another user", [](Payload& p) { p.seats = "[42,7,null,8]"; }, kNow, RosterError::seat_mismatch},
      {"negative issue time", [](Payload& p) { p.issuedAt = "-1"; }, kNow, RosterError::roster_format},
      {"fractional version", [](Payload& p) { p.v = "1.0"; }, kNow, RosterError::roster_format},
      {"user id beyond i64", [](Payload& p) { p.userId = "9223372036854775808"; }, kNow, RosterError::roster_format},
      {"seat entry not a number", [](Payload& p) { p.seats = "[7,\"42\",null,8]"; }, kNow, RosterError::roster_format},
      {"started as number", [](Payload& p) { p.started = "0"; }, kNow, RosterError::roster_format},
  };
  int n = 0;
  for (const auto& c : cases) {
    Payload p;
    p.nonce = "table-" + std::to_string(n++);
    // Runs before signing, so the edited text carries a valid signature and the refusal comes from
    // the edit itself.
    c.edit(p);
    auto result = verify(signed_grant(p.text()), c.now);
    if (c.expected) {
      // ASSERT leaves the test at once, so error() is not read from a grant that was accepted.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      // The message is evaluated only when the expectation fails, so error() is not called on an
      // accepted result.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << ot::roster_error_code(result.error());
    }
  }
}

TEST_F(GrantCheck, PayloadShapes) {
  const std::string base = Payload{}.text();
  struct Case {
    const char* name;
    std::string payload;
    std::optional<RosterError> expected;
  };
  // The array form has no names, so its values must stand in the order in which text() writes the
  // fields.
  std::string array_form = "[1,\"" + kMatch + "\",42,1,9,[7,42,null,8],false," + std::to_string(kNow - 10) + "," +
                           std::to_string(kNow + 30) + ",\"arr\"]";
  std::string with_unknown = base;
  // Position 1 is just behind the opening brace, so the nested value comes before every known
  // field and must be skipped whole for the rest to be read.
  with_unknown.insert(1, "\"extra\":{\"deep\":[1,2,{\"x\":null}]},");
  std::string duplicate = base;
  // The repeated key has the same value as the original, so it is the repetition that is refused
  // and not a conflict.
  duplicate.insert(1, "\"seat\":1,");
  // Cuts from the comma before the nonce to the end, then closes the object again, leaving valid
  // JSON with one field missing.
  std::string missing_nonce = base.substr(0, base.find(",\"nonce\"")) + "}";
  const Case cases[] = {
      {"array form", array_form, std::nullopt},
      {"unknown key skipped", with_unknown, std::nullopt},
      {"white space around", " \n\t" + base + "\r\n ", std::nullopt},
      {"duplicate key", duplicate, RosterError::roster_format},
      {"trailing text", base + "x", RosterError::roster_format},
      {"two values", base + " {}", RosterError::roster_format},
      {"missing field", missing_nonce, RosterError::roster_format},
      {"short array", "[1,\"" + kMatch + "\",42]", RosterError::roster_format},
      {"not JSON", "grant", RosterError::roster_format},
      {"string value", "\"grant\"", RosterError::roster_format},
  };
  for (const auto& c : cases) {
    // Most of these payloads carry the default nonce, so a shared guard would turn the later
    // accepted rows into replays.
    ot::NonceGuard fresh;
    auto result = ot::verify_grant(signed_grant(c.payload), kMatch, kUser, key, fresh, kNow);
    if (c.expected) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << ot::roster_error_code(result.error());
    }
  }
}

TEST_F(GrantCheck, KeyMatchIdAndSignatureComeFirst) {
  const std::string payload = Payload{}.text();
  const std::string good = signer.sign_hex(payload);
  std::string flipped = good;
  // Swaps one hex digit for another, keeping the length and the alphabet valid. The signature
  // still decodes and fails only when it is checked.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // A pair "0d" may also be written "+d".
  std::string plus_form = good;
  // Steps by two to look only at the first digit of each pair, the one place where a plus sign is
  // allowed. One replacement is enough.
  for (std::size_t i = 0; i < plus_form.size(); i += 2) {
    if (plus_form[i] == '0') {
      plus_form[i] = '+';
      break;
    }
  }
  // Without a replaced digit the plus-sign row would merely repeat the good signature and prove
  // nothing.
  ASSERT_NE(plus_form, good) << "the test signature has no byte below 16";

  struct Case {
    const char* name;
    ot::SignedGrant grant;
    std::string match;
    bool with_key;
    std::optional<RosterError> expected;
  };
  // Several rows carry two faults to fix the order: "zz" is no signature, yet a bad match id is
  // reported before it, and a missing key before both. Text that is not JSON gives
  // roster_signature, so nothing is parsed until the signature holds. The added space would be
  // harmless JSON, but it changes the signed bytes.
  const Case cases[] = {
      {"no key", {payload, good}, kMatch, false, RosterError::roster_unverified},
      {"no key, bad match id", {payload, "zz"}, "X", false, RosterError::roster_unverified},
      {"upper-case match id", {payload, "zz"}, "0123456789ABCDEF0123456789abcdef", true, RosterError::match_id},
      {"31-character match id", {payload, good}, kMatch.substr(1), true, RosterError::match_id},
      {"33-character match id", {payload, good}, kMatch + "0", true, RosterError::match_id},
      {"upper-case signature", {payload, upper}, kMatch, true, std::nullopt},
      {"plus-sign pair", {payload, plus_form}, kMatch, true, std::nullopt},
      {"126 digits", {payload, good.substr(2)}, kMatch, true, RosterError::roster_format},
      {"130 digits", {payload, good + "00"}, kMatch, true, RosterError::roster_format},
      {"odd count", {payload, good.substr(1)}, kMatch, true, RosterError::roster_format},
      {"non-hex digit", {payload, "g" + good.substr(1)}, kMatch, true, RosterError::roster_format},
      {"wrong signature", {payload, flipped}, kMatch, true, RosterError::roster_signature},
      {"payload changed after signing", {payload + " ", good}, kMatch, true, RosterError::roster_signature},
      {"bad signature over text that is not JSON", {"not json", good}, kMatch, true, RosterError::roster_signature},
  };
  for (const auto& c : cases) {
    ot::NonceGuard fresh;
    auto result = ot::verify_grant(c.grant, c.match, kUser, c.with_key ? key : std::nullopt, fresh, kNow);
    if (c.expected) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name;
      // A refusal at these early steps must leave no nonce behind.
      EXPECT_EQ(fresh.size(), 0u) << c.name;
    } else {
      EXPECT_TRUE(result.has_value()) << c.name;
    }
  }
}

TEST_F(GrantCheck, SignedByAnotherKeyIsRefused) {
  veltrom::test::GrantSigner other(9);
  std::string payload = Payload{}.text();
  // The signature is well formed and matches the payload, but it is checked against the fixture's
  // key, hence roster_signature and not roster_format.
  auto result = verify({payload, other.sign_hex(payload)});
  EXPECT_EQ(result.error(), RosterError::roster_signature);
}

TEST_F(GrantCheck, NonceIsSpentOnlyByAFullPass) {
  Payload p;
  p.nonce = "spend";
  // A grant refused by an earlier step spends nothing: the same nonce still works afterwards.
  Payload wrong_user = p;
  wrong_user.userId = "43";
  EXPECT_EQ(verify(signed_grant(wrong_user.text())).error(), RosterError::user_mismatch);
  EXPECT_EQ(guard.size(), 0u);

  auto grant = signed_grant(p.text());
  ASSERT_TRUE(verify(grant).has_value());
  // Whatever the caller does after a pass (say its open fails later), the grant is spent.
  EXPECT_EQ(verify(grant).error(), RosterError::roster_replay);
  // Another grant carrying the same nonce is a replay too.
  Payload same_nonce = p;
  // Seat 0 holding 42 makes this a valid grant in its own right, with a different payload and
  // signature, so the nonce is all that can refuse it.
  same_nonce.seat = "0";
  same_nonce.seats = "[42,null,null,null]";
  EXPECT_EQ(verify(signed_grant(same_nonce.text())).error(), RosterError::roster_replay);
  // Once expired, the time check refuses it before the guard is asked.
  EXPECT_EQ(verify(grant, kNow + 31).error(), RosterError::roster_expired);
}

TEST_F(GrantCheck, TwoThreadsRacingOneGrantGetOneAcceptance) {
  auto grant = signed_grant(Payload{}.text());
  for (int round = 0; round < 20; ++round) {
    // Every round presents the same grant, so each needs an empty guard. Both threads use it by
    // reference and must be joined before the round ends.
    ot::NonceGuard shared;
    std::atomic<int> accepted{0}, replayed{0};
    std::atomic<bool> go{false};
    auto run = [&] {
      // Both threads spin here until go is set, so that their calls overlap as closely as
      // possible.
      while (!go.load()) {
      }
      auto result = ot::verify_grant(grant, kMatch, kUser, key, shared, kNow);
      if (result)
        ++accepted;
      else if (result.error() == RosterError::roster_replay)
        ++replayed;
    };
    std::thread a(run), b(run);
    go = true;
    a.join();
    b.join();
    EXPECT_EQ(accepted.load(), 1);
    // Any other error is counted nowhere, so requiring exactly one of each also rules out a thread
    // failing for a different reason.
    EXPECT_EQ(replayed.load(), 1);
  }
}

TEST(NonceGuard, PrunesBeforeTheCapacityTest) {
  ot::NonceGuard guard;
  for (std::size_t i = 0; i < ot::NonceGuard::kCapacity; ++i) {
    // The arguments are nonce, expiry and current time. Only n0 expires at 100 and the rest at
    // 200, so moving the clock just past 100 frees a single place.
    ASSERT_TRUE(guard.check(std::string("n").append(std::to_string(i)), i == 0 ? 100 : 200, 50));
  }
  // Full: a new nonce is refused, and so is a known one.
  EXPECT_FALSE(guard.check("fresh", 300, 100));
  EXPECT_FALSE(guard.check("n5", 300, 100));
  // An entry expiring exactly now still counts; one second later it is pruned and room is made.
  EXPECT_FALSE(guard.check("fresh", 300, 100));
  // At 101 n0 is dropped before the size is compared with the capacity, and the new entry takes
  // its place, so the guard is full again straight away.
  EXPECT_TRUE(guard.check("fresh", 300, 101));
  EXPECT_EQ(guard.size(), ot::NonceGuard::kCapacity);
  EXPECT_FALSE(guard.check("n0-again", 300, 101));
  // After every expiry the guard is empty again but for the newest.
  EXPECT_TRUE(guard.check("n0", 300, 201));
  // The two left are "fresh", which runs until 300, and the newly recorded n0; all entries
  // expiring at 200 went at 201.
  EXPECT_EQ(guard.size(), 2u);
  // An expired nonce may be recorded again.
  EXPECT_TRUE(guard.check("n1", 400, 301));
}
