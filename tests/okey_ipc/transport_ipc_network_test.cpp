// Seats in separate veltrom-ipc processes open a match and connect over loopback, the test
// relaying "okey-signal-out" events into okey_transport_signal as the pages would.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "json/write.hpp"
#include "support/okey_ipc_seats.hpp"

namespace veltrom {
namespace {

std::int64_t integer(const json::Value& v) {
  return v.kind() == json::Kind::unsigned_int ? static_cast<std::int64_t>(v.as_u64()) : v.as_negative();
}

// The seats each seat sent signals of `kind` to, in order.
std::vector<int> targets(const std::vector<json::Value>& signals, const std::string& kind) {
  std::vector<int> out;
  for (const auto& s : signals) {
    if (s.find("kind")->as_string() == kind) out.push_back(static_cast<int>(integer(*s.find("toSeat"))));
  }
  return out;
}

void expect_payload_forms(const std::vector<json::Value>& signals, const std::string& match_id) {
  for (const auto& s : signals) {
    SCOPED_TRACE(json::to_compact(s));
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s.find("matchId")->as_string(), match_id);
    const std::string& kind = s.find("kind")->as_string();
    if (kind == "offer" || kind == "answer") {
      ASSERT_NE(s.find("sdp"), nullptr);
      EXPECT_TRUE(s.find("sdp")->as_string().starts_with("v=0"));
      EXPECT_EQ(s.find("candidate"), nullptr);
      EXPECT_EQ(s.as_object().size(), 4u);
    } else {
      ASSERT_EQ(kind, "ice");
      EXPECT_EQ(s.find("sdp"), nullptr);
      const json::Value* c = s.find("candidate");
      ASSERT_NE(c, nullptr);
      EXPECT_TRUE(c->find("candidate")->as_string().starts_with("candidate:"));
      EXPECT_TRUE(c->find("sdpMid")->is_string());
      EXPECT_TRUE(c->find("sdpMLineIndex")->is_integer());
      EXPECT_EQ(c->as_object().size(), 3u);
    }
  }
}

// Every seat reports "channel_open" once for every other seat, and nothing for itself.
void expect_one_opening_per_peer(const test::OkeyIpcSeats::Outcome& outcome, int seats) {
  for (int seat = 0; seat < seats; ++seat) {
    std::map<int, int> opened;
    for (const auto& st : outcome.states[seat]) {
      if (st.find("state")->as_string() == "channel_open") ++opened[static_cast<int>(integer(*st.find("seat")))];
    }
    std::map<int, int> expected;
    for (int other = 0; other < seats; ++other) {
      if (other != seat) expected[other] = 1;
    }
    EXPECT_EQ(opened, expected) << "seat " << seat;
  }
}

TEST(OkeyTransportIpc, TwoProcessesConnect) {
  test::OkeyIpcSeats seats(2);
  const std::string match = "00112233445566778899aabbccddeeff";
  auto outcome = seats.open_and_connect(match);
  EXPECT_TRUE(outcome.connected);
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  EXPECT_EQ(targets(outcome.signals[0], "offer"), std::vector<int>{1});
  EXPECT_EQ(targets(outcome.signals[1], "answer"), std::vector<int>{0});
  EXPECT_TRUE(targets(outcome.signals[1], "offer").empty());
  EXPECT_FALSE(targets(outcome.signals[0], "ice").empty());
  for (const auto& s : outcome.signals) expect_payload_forms(s, match);
  expect_one_opening_per_peer(outcome, 2);
  // Both end cleanly with their links open.
  EXPECT_EQ(seats.finish(), (std::vector<int>{0, 0}));
}

TEST(OkeyTransportIpc, FourSeatsConnectEveryPair) {
  test::OkeyIpcSeats seats(4);
  const std::string match = "ffeeddccbbaa99887766554433221100";
  auto outcome = seats.open_and_connect(match);
  EXPECT_TRUE(outcome.connected);
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  EXPECT_EQ(targets(outcome.signals[0], "offer"), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(targets(outcome.signals[1], "offer"), (std::vector<int>{2, 3}));
  EXPECT_EQ(targets(outcome.signals[2], "offer"), (std::vector<int>{3}));
  EXPECT_TRUE(targets(outcome.signals[3], "offer").empty());
  auto answers = targets(outcome.signals[3], "answer");  // in the order the offers came in
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<int>{0, 1, 2}));
  for (const auto& s : outcome.signals) expect_payload_forms(s, match);
  expect_one_opening_per_peer(outcome, 4);
  EXPECT_EQ(seats.finish(), (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace veltrom
