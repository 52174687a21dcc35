/*
 * Exercises the frame envelope: writing and reading its JSON, checking it against what a sender
 * has already sent, and sealing and opening frames between two ends. Reader cases are built as raw
 * text by `frame_text`, while check cases start from a typed envelope, so a fault in one half does
 * not hide in the other. The check keeps a `SenderState` with the last seq and the recent message
 * ids, so frames of one sender must be checked in the order they come. `FrameState` adds the end's
 * own seq and a sender state per channel.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "okey_transport/envelope.hpp"

namespace ot = veltrom::okey_transport;
using ot::EnvelopeError;
namespace okey = veltrom::okey;
using ot::WireMessage;

namespace {

const std::string kMatch = "0123456789abcdef0123456789abcdef";

// The numbers are passed as text and pasted in unquoted, which lets a case write values no C++
// integer of the right type could hold, such as 256 for a seat. The ids are quoted but not
// escaped, so they must hold no quote or backslash.
std::string frame_text(const std::string& v, const std::string& from, const std::string& msg_id, const std::string& seq,
                       const std::string& epoch, const std::string& body = R"({"t":"ping","matchId":"m"})",
                       const std::string& match = kMatch) {
  return R"({"v":)" + v + R"(,"matchId":")" + match + R"(","from":)" + from + R"(,"msgId":")" + msg_id + R"(","seq":)" +
         seq + R"(,"epoch":)" + epoch + R"(,"body":)" + body + "}";
}

// Gives an envelope that passes the check for its own seat at epoch 1, provided the id and seq are
// new. The cases then spoil one part at a time.
ot::Envelope envelope(std::uint8_t from, std::string msg_id, std::uint64_t seq, std::uint64_t epoch = 1,
                      WireMessage body = WireMessage::Ping{kMatch}) {
  ot::Envelope e;
  e.v = 1;
  e.matchId = kMatch;
  e.from = from;
  e.msgId = std::move(msg_id);
  e.seq = seq;
  e.epoch = epoch;
  e.body = std::move(body);
  return e;
}

// Seat and match are the parts the check compares with the envelope, so they can be varied. The
// action and base version are fillers, as no referee looks at the move here.
WireMessage move_of(std::uint8_t seat, std::string match = kMatch) {
  WireMessage::Move m;
  m.matchId = std::move(match);
  m.seat = seat;
  m.clientMoveId = "c1";
  m.epoch = 1;
  m.baseVersion = 0;
  m.action = okey::Action::Draw{okey::DrawSource::stock};
  return m;
}

}  // namespace

TEST(Envelope, WriterGoldenText) {
  // The literal fixes member order, the absence of white space and the escaping of the quote. The
  // ping names another match than its envelope, which the writer lets through.
  auto text = ot::write_envelope(envelope(2, "2-1", 1, 1, WireMessage::Ping{"m\"1"}));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"v":1,"matchId":")" + kMatch +
                       R"(","from":2,"msgId":"2-1","seq":1,"epoch":1,"body":{"t":"ping","matchId":"m\"1"}})");
}

TEST(Envelope, SizeLimitHoldsBothWays) {
  const std::string base = frame_text("1", "1", "1-1", "1", "1");
  // Spaces after the closing brace are legal JSON white space, so the frame grows to exactly 65536
  // bytes and still reads.
  std::string exact = base + std::string(ot::kMaxFrameBytes - base.size(), ' ');
  ASSERT_EQ(exact.size(), 65536u);
  EXPECT_TRUE(ot::parse_envelope(exact).has_value());
  EXPECT_EQ(ot::parse_envelope(exact + " ").error(), EnvelopeError::size());
  // Refused before reading: not even valid JSON gives Size.
  EXPECT_EQ(ot::parse_envelope(std::string(65537, '{')).error(), EnvelopeError::size());

  // The writer refuses a frame one byte too long and takes one of exactly the limit.
  const std::string empty_frame = *ot::write_envelope(envelope(0, "0-1", 1, 1, WireMessage::Ping{""}));
  // A letter `a` needs no escape and adds one byte, so a match id of `room` letters fills the
  // frame to the last byte and one more letter breaks the limit.
  const std::size_t room = ot::kMaxFrameBytes - empty_frame.size();
  auto fits = ot::write_envelope(envelope(0, "0-1", 1, 1, WireMessage::Ping{std::string(room, 'a')}));
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), ot::kMaxFrameBytes);
  EXPECT_EQ(ot::write_envelope(envelope(0, "0-1", 1, 1, WireMessage::Ping{std::string(room + 1, 'a')})).error(),
            EnvelopeError::size());
}

TEST(Envelope, ReaderForms) {
  struct Case {
    const char* name;
    std::string frame;
    bool reads;
  };
  std::string array_form = R"([1,")" + kMatch + R"(",1,"1-1",1,1,["ping","m"]])";
  std::string without_body = frame_text("1", "1", "1-1", "1", "1");
  // Cuts the text from the comma before the body and puts the closing brace back, leaving valid
  // JSON that lacks just this member.
  without_body = without_body.substr(0, without_body.find(",\"body\"")) + "}";
  // 18446744073709551616 is 2 to the power of 64, one past the largest unsigned 64-bit number.
  // Version 2 reads here because judging the version is left to the check, whereas 70000 does not
  // read at all.
  const Case cases[] = {
      {"object form", frame_text("1", "1", "1-1", "1", "1"), true},
      {"array form", array_form, true},
      {"members in any order, unknown ones skipped",
       R"({"body":{"matchId":"m","t":"ping"},"x":[1,{}],"epoch":1,"seq":1,"msgId":"1-1","from":1,"matchId":")" +
           kMatch + R"(","v":1})",
       true},
      {"white space around", " \r\n\t" + frame_text("1", "1", "1-1", "1", "1") + "\n ", true},
      {"v 2 reads (the check refuses it)", frame_text("2", "1", "1-1", "1", "1"), true},
      {"v 70000", frame_text("70000", "1", "1-1", "1", "1"), false},
      {"from 256", frame_text("1", "256", "1-1", "1", "1"), false},
      {"negative seq", frame_text("1", "1", "1-1", "-1", "1"), false},
      {"seq beyond 64 bits", frame_text("1", "1", "1-1", "18446744073709551616", "1"), false},
      {"missing body", without_body, false},
      {"null body", frame_text("1", "1", "1-1", "1", "1", "null"), false},
      {"unknown tag", frame_text("1", "1", "1-1", "1", "1", R"({"t":"pong","matchId":"m"})"), false},
      {"body with a bad field", frame_text("1", "1", "1-1", "1", "1", R"({"t":"ping","matchId":1})"), false},
      {"trailing character", frame_text("1", "1", "1-1", "1", "1") + "x", false},
      {"two frames", frame_text("1", "1", "1-1", "1", "1") + frame_text("1", "1", "1-2", "2", "1"), false},
      {"duplicate key", R"({"v":1,"v":1})", false},
      {"short array", R"([1,")" + kMatch + R"(",1,"1-1",1,1])", false},
      {"long array", R"([1,")" + kMatch + R"(",1,"1-1",1,1,["ping","m"],0])", false},
      {"empty text", "", false},
  };
  for (const auto& c : cases) {
    auto result = ot::parse_envelope(c.frame);
    EXPECT_EQ(result.has_value(), c.reads) << c.name;
    if (!result) {
      // Pins the kind as well, so that a refusal for length cannot pass for one of form.
      EXPECT_TRUE(result.error().kind == EnvelopeError::Kind::Malformed) << c.name;
    }
  }
  // Nesting: the frame's own object is the first of 127 levels.
  auto nested = [](int levels_in_body) {
    // The frame object is level 1 and the body object level 2, so 125 arrays inside the body reach
    // level 127 and still read. With 126 the depth is 128 and the frame is refused.
    std::string deep = std::string(levels_in_body, '[') + std::string(levels_in_body, ']');
    return frame_text("1", "1", "1-1", "1", "1", R"({"t":"ping","matchId":"m","x":)" + deep + "}");
  };
  EXPECT_TRUE(ot::parse_envelope(nested(125)).has_value());
  EXPECT_FALSE(ot::parse_envelope(nested(126)).has_value());
}

TEST(Envelope, MalformedCarriesThePosition) {
  auto result = ot::parse_envelope(frame_text("1", "1", "1-1", "1", "1", "null"));
  ASSERT_FALSE(result.has_value());
  const auto& text = result.error().text;
  // Compares the start only, which leaves the column open and keeps the test independent of how
  // long the members before the body are.
  EXPECT_TRUE(text.starts_with("invalid type: null, expected internally tagged enum WireMessage at line 1 column "))
      << text;
  // On the second line the quoted key takes columns 1 to 9 and the space column 10, so the digit
  // found in place of the colon stands at column 11.
  result = ot::parse_envelope("{\"v\":1,\n\"matchId\" 2}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "expected `:` at line 2 column 11");
}

TEST(Envelope, CheckTable) {
  struct Case {
    const char* name;
    ot::Envelope envelope;
    std::uint8_t channel_seat;
    std::optional<ot::EnvelopeError> expected;  // none: accepted
  };
  // Takes its envelope by value and returns the edited copy, so that a changed envelope can be
  // written inside the table's initialiser.
  auto with = [](ot::Envelope e, const std::function<void(ot::Envelope&)>& edit) {
    edit(e);
    return e;
  };
  // The sender has already been accepted up to seq 5 with msgId "1-5".
  const Case cases[] = {
      {"next frame", envelope(1, "1-6", 6), 1, std::nullopt},
      {"gap in seq", envelope(1, "1-9", 9), 1, std::nullopt},
      {"higher epoch", envelope(1, "1-6", 6, 7), 1, std::nullopt},
      {"64-byte msgId", envelope(1, std::string(64, 'a'), 6), 1, std::nullopt},
      {"msgId of every allowed class", envelope(1, "Az09-_", 6), 1, std::nullopt},
      {"version 2", with(envelope(1, "1-6", 6), [](auto& e) { e.v = 2; }), 1, EnvelopeError::version(2)},
      {"version before match",
       with(envelope(1, "1-6", 6),
            [](auto& e) {
              e.v = 0;
              e.matchId = "x";
            }),
       1, EnvelopeError::version(0)},
      {"other match", with(envelope(1, "1-6", 6), [](auto& e) { e.matchId[0] = '1'; }), 1,
       EnvelopeError::match_mismatch()},
      {"claims another seat", envelope(2, "2-6", 6), 1, EnvelopeError::sender_mismatch(1, 2)},
      {"empty msgId", envelope(1, "", 6), 1, EnvelopeError::bad_msg_id()},
      {"65-byte msgId", envelope(1, std::string(65, 'a'), 6), 1, EnvelopeError::bad_msg_id()},
      {"msgId with a full stop", envelope(1, "1.6", 6), 1, EnvelopeError::bad_msg_id()},
      {"msgId with a space", envelope(1, "1 6", 6), 1, EnvelopeError::bad_msg_id()},
      {"replay", envelope(1, "1-5", 5), 1, EnvelopeError::replay()},
      {"replay with a newer seq", envelope(1, "1-5", 9), 1, EnvelopeError::replay()},
      {"same seq, new msgId", envelope(1, "1-5b", 5), 1, EnvelopeError::out_of_order(5, 5)},
      {"older seq", envelope(1, "1-4", 4), 1, EnvelopeError::out_of_order(5, 4)},
      {"stale epoch", envelope(1, "1-6", 6, 0), 1, EnvelopeError::stale_epoch(1, 0)},
      {"own move", envelope(1, "1-6", 6, 1, move_of(1)), 1, std::nullopt},
      {"move for another seat", envelope(1, "1-6", 6, 1, move_of(3)), 1, EnvelopeError::move_spoof(1, 3)},
      {"move naming another match", envelope(1, "1-6", 6, 1, move_of(1, "other")), 1, EnvelopeError::match_mismatch()},
  };
  // Several cases break two rules and so pin the order of the tests: a wrong version wins over a
  // wrong match, and a known message id wins over a seq that is not newer. With seq 5 accepted,
  // "1-5" at 5 is a replay, while "1-5b" at 5 is out of order.
  for (const auto& c : cases) {
    ot::SenderState sender;
    // Brings a fresh sender to seq 5 for this case, so no case depends on what an earlier one left
    // behind.
    ASSERT_TRUE(ot::check_envelope(envelope(1, "1-5", 5), kMatch, 1, sender, 1).has_value());
    // A refused frame must leave the state as it was. Otherwise a bad frame could move the seq
    // forward and make the sender's next good frame look old.
    const ot::SenderState before = sender;
    auto result = ot::check_envelope(c.envelope, kMatch, c.channel_seat, sender, 1);
    if (c.expected) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), *c.expected) << c.name << ": " << ot::envelope_error_text(result.error());
      EXPECT_EQ(sender, before) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << ot::envelope_error_text(result.error());
      EXPECT_EQ(sender.last_seq, c.envelope.seq) << c.name;
      EXPECT_EQ(sender.recent_ids.back(), c.envelope.msgId) << c.name;
    }
  }
}

TEST(Envelope, FirstFrameOfASeatIsAcceptedWhateverItsSeq) {
  ot::SenderState sender;
  // Seq 0 passes here although a fresh state also shows 0 as its last seq, so a first frame must
  // be told apart from one that follows seq 0. The second frame with seq 0 is then refused.
  EXPECT_TRUE(ot::check_envelope(envelope(3, "3-0", 0), kMatch, 3, sender, 1).has_value());
  EXPECT_EQ(sender.last_seq, 0u);
  EXPECT_EQ(ot::check_envelope(envelope(3, "3-x", 0), kMatch, 3, sender, 1).error(), EnvelopeError::out_of_order(0, 0));
}

TEST(Envelope, OnlyTheNewest256MsgIdsAreRemembered) {
  ot::SenderState sender;
  // After 300 accepted frames the 256 newest ids are 45 to 300, so "1-45" stands at the front and
  // "1-44" has just dropped out.
  for (std::uint64_t seq = 1; seq <= 300; ++seq) {
    ASSERT_TRUE(ot::check_envelope(envelope(1, "1-" + std::to_string(seq), seq), kMatch, 1, sender, 1));
  }
  EXPECT_EQ(sender.recent_ids.size(), 256u);
  EXPECT_EQ(sender.recent_ids.front(), "1-45");
  // Forgotten id: passes the replay test, still fails the order test.
  EXPECT_EQ(ot::check_envelope(envelope(1, "1-44", 44), kMatch, 1, sender, 1).error(),
            EnvelopeError::out_of_order(300, 44));
  // The oldest id still remembered gives a replay, although its seq is far behind 300 as well.
  EXPECT_EQ(ot::check_envelope(envelope(1, "1-45", 45), kMatch, 1, sender, 1).error(), EnvelopeError::replay());
}

TEST(Envelope, SealAndOpenAcrossTwoLinks) {
  // The numbers are the epoch, the last seq used and the end's own seat. Sealing raises the seq
  // before using it, so the first frame carries 1 and the id "0-1".
  ot::FrameState host{kMatch, {}, 1, 0, 0};
  ot::FrameState seat2{kMatch, {}, 1, 0, 2};

  auto first = ot::seal_frame(host, WireMessage::Ping{kMatch});
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find(R"("from":0,"msgId":"0-1","seq":1,"epoch":1,)"), std::string::npos) << *first;
  EXPECT_EQ(host.seq, 1u);

  // The second argument is the seat of the channel the frame came on. The claimed sender is
  // compared with it, and it also selects the sender state.
  auto opened = ot::open_frame(seat2, 0, *first);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, WireMessage(WireMessage::Ping{kMatch}));
  EXPECT_EQ(seat2.senders.at(0).last_seq, 1u);
  // The same frame again is a replay; seat 2's own state is untouched.
  EXPECT_EQ(ot::open_frame(seat2, 0, *first).error(), EnvelopeError::replay());

  // A frame is judged by the channel it came on, whatever seat it names.
  EXPECT_EQ(ot::open_frame(seat2, 3, *first).error(), EnvelopeError::sender_mismatch(3, 0));
  // A frame that reads but fails the check does create an entry for its channel, which stays at
  // its default value. A text that does not read leaves no entry, as the end of the test shows.
  EXPECT_EQ(seat2.senders.count(3), 1u);
  EXPECT_EQ(seat2.senders.at(3), ot::SenderState{});

  // A frame that fails to be sealed still uses up its seq.
  EXPECT_EQ(ot::seal_frame(host, WireMessage::Ping{std::string(70000, 'a')}).error(), EnvelopeError::size());
  // Seq 2 went to the oversized frame, so this one is number 3. The receiver sees a jump from 1 to
  // 3 and accepts it, because the check asks for a larger seq and not for the next one.
  auto third = ot::seal_frame(host, WireMessage::Leave{kMatch});
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->find(R"("msgId":"0-3","seq":3,)"), std::string::npos);
  EXPECT_TRUE(ot::open_frame(seat2, 0, *third).has_value());

  // A frame that does not read creates no sender state.
  EXPECT_TRUE(ot::open_frame(seat2, 1, "{").error().kind == EnvelopeError::Kind::Malformed);
  EXPECT_EQ(seat2.senders.count(1), 0u);
}

TEST(Envelope, ErrorTexts) {
  // Text inside `Malformed` is quoted and escaped, so a line break in a message cannot split the
  // output over two lines. The number pairs differ where they can, which would reveal swapped
  // arguments.
  const std::pair<ot::EnvelopeError, std::string> cases[] = {
      {EnvelopeError::size(), "Size"},
      {EnvelopeError::malformed("bad \"x\"\n"), R"(Malformed("bad \"x\"\n"))"},
      {EnvelopeError::version(2), "Version(2)"},
      {EnvelopeError::match_mismatch(), "MatchMismatch"},
      {EnvelopeError::sender_mismatch(1, 2), "SenderMismatch { channel_seat: 1, claimed: 2 }"},
      {EnvelopeError::bad_msg_id(), "BadMsgId"},
      {EnvelopeError::replay(), "Replay"},
      {EnvelopeError::out_of_order(4, 4), "OutOfOrder { last: 4, got: 4 }"},
      {EnvelopeError::stale_epoch(1, 0), "StaleEpoch { current: 1, got: 0 }"},
      {EnvelopeError::move_spoof(1, 3), "MoveSpoof { from: 1, seat: 3 }"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(ot::envelope_error_text(error), text);
}
