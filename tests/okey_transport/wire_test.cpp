/*
 * These tests pin the JSON form of the wire messages from both sides: the exact text the writer
 * produces, and which texts the reader takes or refuses, with the error text. Helpers parse a text
 * and hand the value to the reader, so a case exercises parser and reader together. One sample of
 * each message kind, listed in tag order, feeds the round-trip, missing-field and golden tests.
 * Seat control and reject reason are nested records whose readers can be called directly, so they
 * have tables of their own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "okey_transport/wire.hpp"

namespace ot = veltrom::okey_transport;
namespace okey = veltrom::okey;
namespace json = veltrom::json;
using ot::WireMessage;

namespace {

std::string write(const WireMessage& m) {
  std::string out;
  ot::write_wire_message(m, out);
  return out;
}

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  // EXPECT is used because ASSERT's bare return does not compile in a function that returns a
  // value. Text that does not parse marks the test failed, and a default Value goes on to the
  // reader.
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Duplicate members have to survive parsing, since the refusal of a repeated field is expected
// from the reader.
json::Result<WireMessage> read(const std::string& text) { return ot::read_wire_message(parse(text)); }

std::string error_of(const std::string& text) {
  auto r = read(text);
  // A text that reads after all gives "<read>", which equals none of the expected messages, so the
  // comparison fails.
  return r ? "<read>" : r.error().text;
}

// The array form of a written object: the member values in order, tag first.
std::string as_array(const std::string& object_text) {
  json::Value object = parse(object_text);
  json::Value array = json::Value::array();
  // Only the top level loses its names; a nested action or view stays an object.
  // {"t":"ping","matchId":"m"} becomes ["ping","m"]. The tag leads because the writer puts it
  // first.
  for (const auto& m : object.as_object()) array.push_back(m.value);
  return json::to_compact(array);
}

okey::Share share_of(std::uint8_t x) {
  okey::Share s;
  s.x = x;
  // Gives 32 different bytes, from 0 up to 31 * 8 = 248, so a lost or reordered element shows. The
  // key_share golden text spells these values out and has to change with them.
  for (std::size_t i = 0; i < 32; ++i) s.y[i] = static_cast<std::uint8_t>(i * 8);
  return s;
}

// The parts agree with each other: viewer 2 holds three tiles, and handCounts has 3 at index 2.
// The update golden text relies on viewer 2 and version 7.
okey::SeatView sample_view() {
  okey::SeatView v;
  v.viewer = 2;
  v.version = 7;
  v.ownHand = {1, 2, 105};
  v.handCounts = {14, 14, 3, 14};
  v.stockCount = 40;
  return v;
}

// The order matters: entry i must hold variant alternative i and match kWireTags[i], which the
// round-trip test asserts. The golden test also picks entries by position, so a kind added in the
// middle shifts those numbers.
std::vector<WireMessage> one_of_each_kind() {
  const std::string id = "0123456789abcdef0123456789abcdef";
  WireMessage::Move move;
  move.matchId = id;
  move.seat = 1;
  move.clientMoveId = "c-1";
  move.epoch = 1;
  move.baseVersion = 4;
  move.action = okey::Action::Lay{2, {7, 8}};

  okey::AuthorityEvent event;
  event.matchId = id;
  event.epoch = 1;
  event.version = 5;
  event.seat = 1;
  event.clientMoveId = "c-1";
  event.action = okey::Action::Discard{9};
  // Each digest repeats its own letter, so swapped fields do not compare equal. The refusal test
  // also depends on the length of 64 when it cuts the hash out.
  event.stateDigest = std::string(64, 'a');
  event.prevHash = std::string(64, 'b');
  event.hash = std::string(64, 'c');

  WireMessage::Escrow escrow;
  escrow.epoch = 1;
  escrow.version = 5;
  escrow.chainHead = std::string(64, 'c');
  escrow.ct = "00ff";
  WireMessage::KeyShare key_share;
  // The share data lives in the Share base, so only that part is assigned, through a reference to
  // the base.
  static_cast<okey::Share&>(key_share) = share_of(1);
  WireMessage::ShareReply share_reply;
  static_cast<okey::Share&>(share_reply) = share_of(4);
  WireMessage::Claim claim;
  claim.matchId = id;
  claim.epoch = 2;
  claim.seat = 3;
  claim.baseVersion = 9;
  claim.baseHash = std::string(64, 'd');

  // Some values sit at the edge of their type: requester 255 is the largest u8, and the heartbeat
  // ends in the largest u64, which a detour through double would round up to 2^64.
  return {
      move,
      WireMessage::Update{event, sample_view()},
      WireMessage::Snapshot{1, std::string(64, 'e'), sample_view()},
      escrow,
      key_share,
      share_reply,
      WireMessage::ShareRequest{id, 1, 255},
      WireMessage::Control{2, okey::Control::bot(std::nullopt, 3)},
      WireMessage::Penalty{2, -100.0},
      WireMessage::Handover{3},
      WireMessage::MatchInfo{id, 1, okey::MatchParts{}},
      WireMessage::Ack{id, "c-1", 5},
      WireMessage::Reject{id, "c-2", okey::RejectReason::rule_violation("NotYourTurn")},
      WireMessage::Ping{id},
      WireMessage::Leave{id},
      WireMessage::Rejoin{id},
      WireMessage::Confirm{id},
      claim,
      WireMessage::Vote{id, 1, 2, true},
      WireMessage::Heartbeat{id, 1, 0, std::numeric_limits<std::uint64_t>::max()},
  };
}

}  // namespace

TEST(WireMessage, EveryKindRoundTripsInObjectAndArrayForm) {
  const auto messages = one_of_each_kind();
  // The loop indexes kWireTags by sample position, so the test must stop here if the lengths
  // differ. It also catches a tag that has no sample.
  ASSERT_EQ(messages.size(), std::size(ot::kWireTags));
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const WireMessage& m = messages[i];
    ASSERT_EQ(m.value.index(), i);
    const std::string text = write(m);
    // The closing quote is part of the prefix, so a longer tag that merely begins the same way
    // does not pass.
    EXPECT_TRUE(text.starts_with("{\"t\":\"" + std::string(ot::kWireTags[i]) + "\"")) << text;
    auto back = read(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().text;
    EXPECT_EQ(*back, m) << text;
    EXPECT_EQ(write(*back), text);

    const std::string array = as_array(text);
    // Values are matched by position alone here, so this fails if reader and writer disagree on
    // field order.
    auto from_array = read(array);
    ASSERT_TRUE(from_array.has_value()) << array << ": " << from_array.error().text;
    EXPECT_EQ(*from_array, m) << array;
  }
}

// Reader and writer come from one field list per kind: every member written is one the reader
// requires, and every reason kind of a refusal comes back as it went out.
TEST(WireMessage, EveryWrittenFieldIsOneTheReaderRequires) {
  for (const WireMessage& m : one_of_each_kind()) {
    const json::Value object = parse(write(m));
    for (const json::Member& left_out : object.as_object()) {
      // The tag selects the field list, so its absence is a case of its own, covered in
      // ReaderRefusals.
      if (left_out.key == "t") continue;
      json::Value without = json::Value::object();
      for (const json::Member& kept : object.as_object()) {
        // Removes one top-level member at a time. Nested members are left alone, as some of them
        // may be absent, such as offered and handback in a bot control.
        if (kept.key != left_out.key) without.add(kept.key, kept.value);
      }
      auto r = ot::read_wire_message(without);
      ASSERT_FALSE(r.has_value()) << m.tag() << " without " << left_out.key;
      EXPECT_EQ(r.error().text, "missing field `" + left_out.key + "`") << m.tag();
    }
  }
  const okey::RejectReason reasons[] = {okey::RejectReason::stale_epoch(3), okey::RejectReason::version_mismatch(4),
                                        okey::RejectReason::not_host(), okey::RejectReason::rule_violation("x"),
                                        okey::RejectReason::bad_request("y")};
  // The samples contain just the rule_violation reason, so the other kinds get their round trip
  // here.
  for (const auto& reason : reasons) {
    const WireMessage m = WireMessage::Reject{"m", "c", reason};
    auto back = read(write(m));
    ASSERT_TRUE(back.has_value()) << write(m) << ": " << back.error().text;
    EXPECT_EQ(*back, m) << write(m);
  }
}

TEST(WireMessage, WriterGoldenTexts) {
  const std::pair<WireMessage, std::string> cases[] = {
      {WireMessage::Penalty{2, -100.0}, R"({"t":"penalty","seat":2,"points":-100.0})"},
      {WireMessage::Penalty{0, 1e16}, R"({"t":"penalty","seat":0,"points":1e+16})"},
      {WireMessage::Penalty{0, 1.5e-7}, R"({"t":"penalty","seat":0,"points":1.5e-7})"},
      {WireMessage::Penalty{0, 0.00001}, R"({"t":"penalty","seat":0,"points":0.00001})"},
      {WireMessage::Penalty{0, 12.5}, R"({"t":"penalty","seat":0,"points":12.5})"},
      {WireMessage::Penalty{0, -0.0}, R"({"t":"penalty","seat":0,"points":-0.0})"},
      {WireMessage::Penalty{0, std::nan("")}, R"({"t":"penalty","seat":0,"points":null})"},
      {WireMessage::Penalty{0, -std::numeric_limits<double>::infinity()}, R"({"t":"penalty","seat":0,"points":null})"},
      {WireMessage::Control{1, okey::Control::bot()},
       R"({"t":"control","seat":1,"control":{"kind":"bot","offered":null,"handback":null}})"},
      {WireMessage::Control{0, okey::Control::human(1)},
       R"({"t":"control","seat":0,"control":{"kind":"human","conn":1}})"},
      {WireMessage::Reject{"m", "c", okey::RejectReason::stale_epoch(3)},
       R"({"t":"reject","matchId":"m","clientMoveId":"c","reason":{"reason":"stale_epoch","currentEpoch":3}})"},
      {WireMessage::Reject{"m", "c", okey::RejectReason::version_mismatch(18446744073709551615u)},
       R"({"t":"reject","matchId":"m","clientMoveId":"c","reason":{"reason":"version_mismatch","expected":18446744073709551615}})"},
      {WireMessage::Reject{"m", "c", okey::RejectReason::not_host()},
       R"({"t":"reject","matchId":"m","clientMoveId":"c","reason":{"reason":"not_host"}})"},
      {WireMessage::Reject{"m", "c", okey::RejectReason::rule_violation("NotYourTurn")},
       R"({"t":"reject","matchId":"m","clientMoveId":"c","reason":{"reason":"rule_violation","detail":"NotYourTurn"}})"},
      {WireMessage::Reject{"m", "c", okey::RejectReason::bad_request("koltuk \"x\"\\\n\x01")},
       R"({"t":"reject","matchId":"m","clientMoveId":"c","reason":{"reason":"bad_request","detail":"koltuk \"x\"\\\n\u0001"}})"},
      {WireMessage::Ping{"a\"b\\c\nd/é"}, R"({"t":"ping","matchId":"a\"b\\c\nd/é"})"},
      {WireMessage::Ack{"m", "c", 0}, R"({"t":"ack","matchId":"m","clientMoveId":"c","version":0})"},
      {WireMessage::Vote{"m", 1, 2, false}, R"({"t":"vote","matchId":"m","epoch":1,"seat":2,"granted":false})"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(write(message), text);

  // The indexes follow one_of_each_kind: 0 move, 1 update, 3 escrow, 4 key_share, 5 share_reply,
  // 17 claim. Member spelling is not uniform, with matchId in the message but table_index in the
  // lay action, and both are fixed here.
  auto all = one_of_each_kind();
  EXPECT_EQ(
      write(all[0]),
      R"({"t":"move","matchId":"0123456789abcdef0123456789abcdef","seat":1,"clientMoveId":"c-1","epoch":1,"baseVersion":4,"action":{"type":"lay","table_index":2,"tiles":[7,8]}})");
  EXPECT_EQ(write(all[3]),
            R"({"t":"escrow","epoch":1,"version":5,"chainHead":")" + std::string(64, 'c') + R"(","ct":"00ff"})");
  EXPECT_EQ(
      write(all[4]),
      R"({"t":"key_share","x":1,"y":[0,8,16,24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,200,208,216,224,232,240,248]})");
  EXPECT_EQ(write(all[5]).substr(0, 27), R"({"t":"share_reply","x":4,"y)");
  EXPECT_EQ(
      write(all[17]),
      R"({"t":"claim","matchId":"0123456789abcdef0123456789abcdef","epoch":2,"seat":3,"baseVersion":9,"baseHash":")" +
          std::string(64, 'd') + R"("})");
  const std::string update = write(all[1]);
  EXPECT_TRUE(update.starts_with(
      R"({"t":"update","event":{"matchId":"0123456789abcdef0123456789abcdef","epoch":1,"version":5,"seat":1,"clientMoveId":"c-1","action":{"type":"discard","tile":9},"stateDigest":")"))
      << update;
  // The leading brace closes the event, so this shows that view is its sibling and opens with
  // viewer and version.
  EXPECT_NE(update.find(R"(},"view":{"viewer":2,"version":7,)"), std::string::npos) << update;
}

TEST(WireMessage, ReaderAcceptsLooseForms) {
  struct Case {
    const char* text;
    WireMessage expected;
  };
  const Case cases[] = {
      {R"({"matchId":"m","t":"ping"})", WireMessage::Ping{"m"}},
      {R"({"matchId":"m","x":[1,{"y":null}],"t":"leave","z":"w"})", WireMessage::Leave{"m"}},
      {R"(["ping","m"])", WireMessage::Ping{"m"}},
      {R"({"t":"penalty","seat":2,"points":5})", WireMessage::Penalty{2, 5.0}},
      {R"(["penalty",2,-100])", WireMessage::Penalty{2, -100.0}},
      {R"({"t":"control","seat":7,"control":{"conn":2,"kind":"human","x":[1]}})",
       WireMessage::Control{7, okey::Control::human(2)}},
      {R"({"t":"handover","epoch":18446744073709551615})", WireMessage::Handover{18446744073709551615u}},
      {R"(["handover",1])", WireMessage::Handover{1}},
      {R"({"t":"share_request","matchId":"m","epoch":0,"requester":255})", WireMessage::ShareRequest{"m", 0, 255}},
      {"{\"t\":\"p\\u0069ng\",\"matchId\":\"m\"}", WireMessage::Ping{"m"}},
  };
  for (const auto& c : cases) {
    auto r = read(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(WireMessage, ReaderRefusals) {
  // Written out by hand instead of built from kWireTags, so a renamed or moved tag shows up as a
  // changed message.
  const std::string all_tags =
      "`move`, `update`, `snapshot`, `escrow`, `key_share`, `share_reply`, `share_request`, "
      "`control`, `penalty`, `handover`, `match_info`, `ack`, `reject`, `ping`, `leave`, "
      "`rejoin`, `confirm`, `claim`, `vote`, `heartbeat`";
  // Builds an array of n ones whose last element is replaced by value. bytes(32, 256) has the
  // right length and fails on that element, while bytes(31) and bytes(33) fail on length.
  auto bytes = [](int n, int value = 1) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i == n - 1 ? value : 1);
    return s + "]";
  };
  // Too few array elements and too many have different wordings, and the tag is not counted:
  // ["ack","m"] has length 1. When several members are missing, the first in field order is named,
  // so a move with matchId and clientMoveId reports seat. Integers are not taken from
  // floating-point spellings such as 2.0 or 1e0. The message tag must be a string, but a nested
  // reason may be a number, so 5 gives an index error there and not a type error.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"t":"ping","t":"ping","matchId":"m"})", "duplicate field `t`"},
      {R"({"matchId":"m","t":"ping","matchId":"n"})", "duplicate field `matchId`"},
      {R"({"t":"pong","matchId":"m"})", "unknown variant `pong`, expected one of " + all_tags},
      {R"({"t":"Move"})", "unknown variant `Move`, expected one of " + all_tags},
      {R"({"t":"MOVE"})", "unknown variant `MOVE`, expected one of " + all_tags},
      {R"({"t":0,"matchId":"m"})", "invalid type: integer `0`, expected a string tag"},
      {R"({"matchId":"m"})", "missing field `t`"},
      {R"([])", "missing field `t`"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum WireMessage"},
      {R"(["ping"])", "invalid length 0, expected struct variant WireMessage::Ping with 1 element"},
      {R"(["ping","m","n"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["handover"])", "invalid length 0, expected struct variant WireMessage::Handover with 1 element"},
      {R"(["handover",1,2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["ack","m"])", "invalid length 1, expected struct variant WireMessage::Ack with 3 elements"},
      {R"(["escrow",1,2,"h","c",5])", "invalid length 5, expected 4 elements in sequence"},
      {R"({"t":"move"})", "missing field `matchId`"},
      {R"({"t":"move","clientMoveId":"c","matchId":"m"})", "missing field `seat`"},
      {R"({"t":"control","seat":256,"control":{"kind":"bot"}})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"control","seat":-1,"control":{"kind":"bot"}})", "invalid value: integer `-1`, expected u8"},
      {R"({"t":"control","seat":2.0,"control":{"kind":"bot"}})", "invalid type: floating point `2.0`, expected u8"},
      {R"({"t":"control","seat":"2","control":{"kind":"bot"}})", "invalid type: string \"2\", expected u8"},
      {R"({"t":"handover","epoch":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"t":"handover","epoch":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"t":"handover","epoch":1e0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"t":"share_request","matchId":"m","epoch":0,"requester":256})", "invalid value: integer `256`, expected u8"},
      {R"({"t":"key_share","x":1,"y":)" + bytes(31) + "}", "invalid length 31, expected an array of length 32"},
      {R"({"t":"key_share","x":1,"y":)" + bytes(33) + "}", "invalid length 33, expected 32 elements in sequence"},
      {R"({"t":"key_share","x":1,"y":)" + bytes(32, 256) + "}", "invalid value: integer `256`, expected u8"},
      {R"({"t":"key_share","x":1,"y":"00"})", "invalid type: string \"00\", expected an array of length 32"},
      {R"({"t":"penalty","seat":1,"points":null})", "invalid type: null, expected f64"},
      {R"({"t":"vote","matchId":"m","epoch":1,"seat":1,"granted":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"reject","matchId":"m","clientMoveId":"c","reason":{"reason":"nope"}})",
       "unknown variant `nope`, expected one of `stale_epoch`, `version_mismatch`, `not_host`, "
       "`rule_violation`, `bad_request`"},
      {R"({"t":"reject","matchId":"m","clientMoveId":"c","reason":{"reason":5}})",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      {R"({"t":"move","matchId":"m","seat":1,"clientMoveId":"c","epoch":1,"baseVersion":0,"action":{"type":"fly"}})",
       "unknown variant `fly`, expected one of `draw`, `discard`, `go_out`, `open`, `lay`, "
       "`undo_open`, `return_side`, `swap_joker`, `timeout`"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(error_of(text), message) << text;

  // An update whose event lacks its hash does not read at all.
  std::string update = write(one_of_each_kind()[1]);
  // The comma and quote in the search text keep it from matching prevHash. It is 8 characters long
  // and the value is 64 plus two quotes, so the erase removes the whole member with its comma and
  // leaves valid JSON.
  const auto hash_at = update.find(",\"hash\":");
  update.erase(hash_at, 8 + 66);
  EXPECT_EQ(error_of(update), "missing field `hash`");
}

TEST(SeatControl, ReaderTable) {
  using okey::Control;
  // The kind may be a name or a number, 0 for human and 1 for bot. A bot object may leave out
  // offered and handback, which then read as empty. The largest conn is 4294967295, the u32 limit.
  const std::pair<std::string, Control> accepted[] = {
      {R"({"kind":"bot"})", Control::bot()},
      {R"({"kind":"bot","offered":null,"handback":4})", Control::bot(std::nullopt, 4)},
      {R"({"conn":3,"kind":"human"})", Control::human(3)},
      {R"({"kind":0,"conn":1})", Control::human(1)},
      {R"({"kind":1})", Control::bot()},
      {R"({"kind":"human","conn":4294967295})", Control::human(4294967295u)},
      {R"(["bot",null,3])", Control::bot(std::nullopt, 3)},
      {R"(["human",2])", Control::human(2)},
      {R"({"kind":"human","conn":2,"extra":[1,2]})", Control::human(2)},
  };
  for (const auto& [text, control] : accepted) {
    auto r = ot::read_control(parse(text));
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text;
    EXPECT_EQ(*r, control) << text;
  }
  // The array form is stricter than the object form: {"kind":"bot"} reads, but ["bot",null] is
  // refused because both positions have to be filled. Names are case-sensitive, so Human is
  // unknown.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"kind":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind":"Human","conn":1})", "unknown variant `Human`, expected `human` or `bot`"},
      {R"({"kind":"human"})", "missing field `conn`"},
      {R"({"kind":"human","conn":null})", "invalid type: null, expected u32"},
      {R"({"kind":"human","conn":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind":"human","conn":1,"conn":2})", "duplicate field `conn`"},
      {R"({"kind":"bot","kind":"bot"})", "duplicate field `kind`"},
      {R"({"conn":1})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"(["bot",null])", "invalid length 1, expected struct variant Control::Bot with 2 elements"},
      {R"(["bot",null,3,4])", "invalid length 3, expected 2 elements in sequence"},
      {R"("human")", "invalid type: string \"human\", expected internally tagged enum Control"},
  };
  for (const auto& [text, message] : refused) {
    auto r = ot::read_control(parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, message) << text;
  }
}

TEST(RejectReasonRecord, ReaderTable) {
  using okey::RejectReason;
  // not_host carries no data. Its object form ignores an extra member, while its array form
  // refuses an extra element, as the refusals below show. The number 1 selects version_mismatch,
  // counting from 0.
  const std::pair<std::string, RejectReason> accepted[] = {
      {R"({"reason":"not_host","detail":"x"})", RejectReason::not_host()},
      {R"(["not_host"])", RejectReason::not_host()},
      {R"({"currentEpoch":18446744073709551615,"reason":"stale_epoch"})",
       RejectReason::stale_epoch(18446744073709551615u)},
      {R"({"reason":1,"expected":4})", RejectReason::version_mismatch(4)},
      {R"(["rule_violation","NotYourTurn"])", RejectReason::rule_violation("NotYourTurn")},
      {"{\"reason\":\"bad_request\",\"detail\":\"a\\\"b\\\\c\\u0001\"}", RejectReason::bad_request("a\"b\\c\x01")},
  };
  for (const auto& [text, reason] : accepted) {
    auto r = ot::read_reject_reason(parse(text));
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().text;
    EXPECT_EQ(*r, reason) << text;
    // What is written reads back the same.
    std::string out;
    ot::write_reject_reason(reason, out);
    EXPECT_EQ(ot::read_reject_reason(parse(out)).value(), reason) << out;
  }
  // Array lengths leave out the kind here too, so ["not_host","x"] counts as 1 where 0 is
  // expected.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"reason":"stale_epoch","currentEpoch":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"reason":"stale_epoch"})", "missing field `currentEpoch`"},
      {R"({"reason":"rule_violation","detail":5})", "invalid type: integer `5`, expected a string"},
      {R"(["not_host","x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["version_mismatch"])",
       "invalid length 0, expected struct variant RejectReason::VersionMismatch with 1 element"},
  };
  for (const auto& [text, message] : refused) {
    auto r = ot::read_reject_reason(parse(text));
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().text, message) << text;
  }
}
