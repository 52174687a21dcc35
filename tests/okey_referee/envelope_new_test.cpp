/*
 * Checks that envelope_new carries its arguments into the envelope, sets v to 1 and builds msgId
 * from seat, a dash and sequence number.
 */
#include <gtest/gtest.h>

#include <limits>

#include "okey_transport/envelope.hpp"

namespace veltrom::okey_transport {
namespace {

TEST(EnvelopeNew, FillsEveryFieldAndNumbersTheMessage) {
  struct Case {
    std::uint8_t seat;
    std::uint64_t seq;
    const char* msg_id;
  };
  const Case cases[] = {
      {0, 1, "0-1"},
      {2, 17, "2-17"},
      {0, std::numeric_limits<std::uint64_t>::max(), "0-18446744073709551615"},
      {255, 10, "255-10"},
  };
  for (const auto& c : cases) {
    const Envelope e = envelope_new("m1", c.seat, c.seq, 3, WireMessage{WireMessage::Ping{"m1"}});
    EXPECT_EQ(e.v, 1);
    EXPECT_EQ(e.matchId, "m1");
    EXPECT_EQ(e.from, c.seat);
    EXPECT_EQ(e.msgId, c.msg_id);
    EXPECT_EQ(e.seq, c.seq);
    EXPECT_EQ(e.epoch, 3u);
    EXPECT_EQ(e.body, (WireMessage{WireMessage::Ping{"m1"}}));
    // The longest id fits exactly: three seat digits, a dash and twenty digits for the 64-bit
    // maximum make 24.
    EXPECT_LE(e.msgId.size(), 24u);
  }
}

}  // namespace
}  // namespace veltrom::okey_transport
