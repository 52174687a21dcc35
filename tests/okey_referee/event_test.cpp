/*
 * Pins how an authority event is hashed, linked to its predecessor, verified and written as JSON.
 * One test lays out the hashed bytes by hand and compares the SHA-256 with event_hash; the others
 * build events with event_build, alter them and ask event_verify_hash for a verdict. A change to
 * field order, integer width or the action's JSON text changes the hash, and the first test then
 * fails.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <functional>
#include <string>
#include <vector>

#include "okey/labels.hpp"
#include "okey/protocol/event.hpp"

namespace veltrom::okey {
namespace {

// Gives 32 consecutive bytes, so filled(0x10) runs from 0x10 to 0x2f and a swapped or shifted byte
// is noticed.
Hash32 filled(std::uint8_t start) {
  Hash32 h{};
  for (int i = 0; i < 32; ++i) h[i] = static_cast<std::uint8_t>(start + i);
  return h;
}

// Appends eight bytes, least significant first: 42 becomes 2a followed by seven zeros.
void put_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Appends the bare characters; the caller writes the length first where the layout has one.
void put_text(std::vector<std::uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// The hashed bytes written out one by one, as the chain's byte layout lays them down.
TEST(EventHash, ByteLayoutKnownAnswer) {
  const Hash32 prev = filled(0x10);
  const Hash32 digest = filled(0xa0);
  // The event has distinct values in its text, epoch and version, so that mixing up two of these
  // fields alters the bytes.
  const Action action{Action::Lay{2, {14, 15}}};
  const EventFields fields{"m-1", "c_9", action, 0x0102030405060708ull, 42, 3};

  std::vector<std::uint8_t> bytes;
  put_text(bytes, labels::event_hash);
  bytes.insert(bytes.end(), prev.begin(), prev.end());
  // The length of "m-1". The seat further down is also 3 but takes a single byte, and the 3 after
  // it is the length of "c_9".
  put_le64(bytes, 3);
  put_text(bytes, "m-1");
  put_le64(bytes, 0x0102030405060708ull);
  put_le64(bytes, 42);
  bytes.push_back(3);
  put_le64(bytes, 3);
  put_text(bytes, "c_9");
  // The action enters the hash as its JSON text, so key order and spacing in the writer are part
  // of the hash format.
  const std::string action_json = R"({"type":"lay","table_index":2,"tiles":[14,15]})";
  put_le64(bytes, action_json.size());
  put_text(bytes, action_json);
  bytes.insert(bytes.end(), digest.begin(), digest.end());
  // The fixed part is two 32-byte hashes, five 8-byte integers and the seat byte, 105 in all,
  // which leaves 13 for the label.
  ASSERT_EQ(bytes.size(), 118u + 3 + 3 + action_json.size());

  Hash32 expected{};
  crypto_hash_sha256(expected.data(), bytes.data(), bytes.size());
  EXPECT_EQ(event_hash(prev, fields, digest), expected);

  const AuthorityEvent event = event_build(prev, fields, digest);
  // The event stores its three hashes as lower-case hex, while the hash itself is taken over raw
  // bytes.
  EXPECT_EQ(event.hash, hex_lower(expected));
  EXPECT_EQ(event.prevHash, hex_lower(prev));
  EXPECT_EQ(event.stateDigest, hex_lower(digest));
  EXPECT_EQ(event.matchId, "m-1");
  EXPECT_EQ(event.clientMoveId, "c_9");
  EXPECT_EQ(event.epoch, 0x0102030405060708ull);
  EXPECT_EQ(event.version, 42u);
  EXPECT_EQ(event.seat, 3);
  EXPECT_EQ(event.action, action);
  EXPECT_TRUE(event_verify_hash(event));
}

TEST(EventHash, LengthsSeparateTheTexts) {
  const Action action{Action::Draw{DrawSource::stock}};
  const Hash32 zero{};
  // Both pairs hold the same four letters, split three and one or two and two, and must not hash
  // alike.
  const auto a = event_hash(zero, EventFields{"abc", "d", action, 1, 1, 0}, zero);
  const auto b = event_hash(zero, EventFields{"ab", "cd", action, 1, 1, 0}, zero);
  EXPECT_NE(a, b);
  // Empty texts still contribute their zero lengths.
  const auto empty = event_hash(zero, EventFields{"", "", action, 1, 1, 0}, zero);
  EXPECT_NE(empty, event_hash(zero, EventFields{"", "x", action, 1, 1, 0}, zero));
  EXPECT_TRUE(event_verify_hash(event_build(zero, EventFields{"", "", action, 1, 1, 0}, zero)));
}

TEST(EventHash, FirstEventOfAMatchLinksToTheGenesisHead) {
  const Action action{Action::Discard{17}};
  const auto event = event_build(Hash32{}, EventFields{"m", "c1", action, 1, 1, 0}, filled(1));
  // The all-zero start value is written as 64 zero digits, not as an empty text.
  EXPECT_EQ(event.prevHash, std::string(64, '0'));
}

TEST(EventVerify, EveryFieldChangeBreaksTheHash) {
  const Action action{Action::Open{{{0, 1, 2}, {13, 26, 39}}}};
  const AuthorityEvent base = event_build(filled(3), EventFields{"match", "move-1", action, 1, 7, 2}, filled(9));
  ASSERT_TRUE(event_verify_hash(base));

  // Each entry alters one field of an otherwise valid event. The digit swaps between '0' and '1'
  // are sure to change the text and keep it valid hex, so the refusal comes from the hash and not
  // from a failed decode.
  const std::vector<std::pair<const char*, std::function<void(AuthorityEvent&)>>> changes{
      {"matchId", [](AuthorityEvent& e) { e.matchId = "matcH"; }},
      {"epoch", [](AuthorityEvent& e) { e.epoch = 2; }},
      {"version", [](AuthorityEvent& e) { e.version = 8; }},
      {"seat", [](AuthorityEvent& e) { e.seat = 1; }},
      {"clientMoveId", [](AuthorityEvent& e) { e.clientMoveId = "move-2"; }},
      {"action variant", [](AuthorityEvent& e) { e.action = Action{Action::UndoOpen{}}; }},
      {"action meld tile",
       [](AuthorityEvent& e) {
         e.action = Action{Action::Open{{{0, 1, 2}, {13, 26, 40}}}};
       }},
      {"action meld order",
       [](AuthorityEvent& e) {
         // The same two melds in the other order: the order inside the action is covered as well.
         e.action = Action{Action::Open{{{13, 26, 39}, {0, 1, 2}}}};
       }},
      {"stateDigest", [](AuthorityEvent& e) { e.stateDigest[10] = e.stateDigest[10] == '0' ? '1' : '0'; }},
      {"prevHash", [](AuthorityEvent& e) { e.prevHash[63] = e.prevHash[63] == '0' ? '1' : '0'; }},
      {"hash", [](AuthorityEvent& e) { e.hash[0] = e.hash[0] == '0' ? '1' : '0'; }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy each time keeps one change from hiding the next.
    AuthorityEvent e = base;
    change(e);
    EXPECT_FALSE(event_verify_hash(e)) << name;
  }
}

TEST(EventVerify, HexFieldForms) {
  const Action action{Action::Discard{4}};
  // These start bytes put letters into both hex texts, so upper-casing really changes them.
  const AuthorityEvent base = event_build(filled(0xa1), EventFields{"m", "c", action, 1, 1, 0}, filled(0xc3));
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  struct Case {
    const char* name;
    std::function<void(AuthorityEvent&)> change;
    bool ok;
  };
  // Verification decodes the hex fields, so their case is irrelevant, but each needs exactly 64
  // hex digits. The "0x" row keeps the length at 64 so that the 'x' is what fails.
  const std::vector<Case> cases{
      {"all upper case",
       [&](AuthorityEvent& e) {
         e.hash = upper(e.hash);
         e.prevHash = upper(e.prevHash);
         e.stateDigest = upper(e.stateDigest);
       },
       true},
      {"hash 63 chars", [](AuthorityEvent& e) { e.hash.pop_back(); }, false},
      {"prevHash 65 chars", [](AuthorityEvent& e) { e.prevHash += "0"; }, false},
      {"stateDigest with g", [](AuthorityEvent& e) { e.stateDigest[5] = 'g'; }, false},
      {"hash with 0x", [](AuthorityEvent& e) { e.hash = "0x" + e.hash.substr(2); }, false},
  };
  for (const auto& c : cases) {
    AuthorityEvent e = base;
    c.change(e);
    EXPECT_EQ(event_verify_hash(e), c.ok) << c.name;
  }
}

TEST(EventJson, WritesTheNineKeysInOrder) {
  const Action action{Action::Draw{DrawSource::discard}};
  // The quote in the match id checks that text is escaped on output.
  const AuthorityEvent e = event_build(Hash32{}, EventFields{"m\"1", "c", action, 1, 2, 3}, Hash32{});
  std::string out;
  e.serialize(out);
  const std::string zeros(64, '0');
  // The hash is taken from the event, since its value is pinned by the known-answer test; here the
  // subject is keys, order and quoting.
  EXPECT_EQ(out, R"({"matchId":"m\"1","epoch":1,"version":2,"seat":3,"clientMoveId":"c",)"
                 R"("action":{"type":"draw","source":"discard"},"stateDigest":")" +
                     zeros + R"(","prevHash":")" + zeros + R"(","hash":")" + e.hash + R"("})");
}

}  // namespace
}  // namespace veltrom::okey
