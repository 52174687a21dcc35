// Seats in separate veltrom-ipc processes open a match and connect over loopback, the test
// relaying "okey-signal-out" events into okey_transport_signal as the pages would.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "support/deadlines.hpp"
#include "support/name_server.hpp"
#include "support/okey_ipc_seats.hpp"
#include "support/resolver_namespace.hpp"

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

// A seat whose process stops sends nothing more, not even to the links' keep-alives: the seat
// that offered to it and the seat it offered to each report it "disconnected" within 30 s, and
// their own link stays up.
TEST(OkeyTransportIpc, ASeatThatFallsSilentIsReportedInEitherRole) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kReportedWithin = std::chrono::seconds(30);
  constexpr int kSilent = 1;
  test::OkeyIpcSeats seats(3);
  auto outcome = seats.open_and_connect("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  ASSERT_TRUE(outcome.connected);
  ASSERT_TRUE(outcome.failures.empty()) << outcome.failures.front();

  const auto stopped = Clock::now();
  ::kill(seats.process(kSilent).pid(), SIGSTOP);
  std::map<int, Clock::duration> took;                 // by reporting seat
  std::map<int, std::vector<std::string>> departures;  // by reporting seat: "seat state"
  const auto deadline = stopped + test::stretched(kReportedWithin + std::chrono::seconds(5));
  while (took.size() < 2 && Clock::now() < deadline) {
    for (int seat : {0, 2}) {
      auto line = seats.process(seat).read_line(std::chrono::milliseconds(5));
      if (!line) continue;
      auto value = json::parse(*line);
      if (!value || !value->is_object()) continue;
      const json::Value* event = value->find("event");
      const json::Value* payload = value->find("payload");
      if (event == nullptr || payload == nullptr || event->as_string() != "okey-transport-state") continue;
      const int about = static_cast<int>(integer(*payload->find("seat")));
      const std::string& state = payload->find("state")->as_string();
      if (state == "disconnected" || state == "failed" || state == "closed") {
        departures[seat].push_back(std::to_string(about) + " " + state);
      }
      if (about == kSilent && state == "disconnected") took.emplace(seat, Clock::now() - stopped);
    }
  }
  ::kill(seats.process(kSilent).pid(), SIGCONT);
  for (int seat : {0, 2}) {
    SCOPED_TRACE(seat == 0 ? "the seat that offered" : "the seat that answered");
    ASSERT_TRUE(took.contains(seat));
    EXPECT_LT(took[seat], kReportedWithin);
    EXPECT_EQ(departures[seat], std::vector<std::string>{"1 disconnected"});
    std::printf("[ reported ] by seat %d after %lld ms\n", seat,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took[seat]).count()));
  }
  EXPECT_EQ(seats.finish(), (std::vector<int>{0, 0, 0}));
}

// A page writes an open and a close, then a start and a close, each pair in one write: the
// commands act in the order of their lines, so each close closes what came before it and the
// match opens again.
TEST(OkeyTransportIpc, CommandsWrittenTogetherActInTheOrderOfTheirLines) {
  test::OkeyIpcSeats seats(2);
  const std::string match = "0123456789abcdeffedcba9876543210";
  test::IpcProcess& host = seats.process(0);
  const auto line = [](std::int64_t id, std::string_view cmd, const std::string& args) {
    return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":" + args + "}";
  };
  const auto open = [&](std::int64_t id) {
    return line(id, "okey_transport_open",
                "{\"args\":{\"matchId\":\"" + match + "\",\"grant\":" + seats.grant_json(0, match) + "}}");
  };
  const std::string by_match = "{\"matchId\":\"" + match + "\"}";
  // The answer's result or error, as JSON text.
  const auto answer = [&](std::int64_t id) {
    const json::Value a = host.answer(id);
    const json::Value* ok = a.find("ok");
    return ok != nullptr ? json::to_compact(*ok) : json::to_compact(a);
  };

  host.send(open(101) + "\n" + line(102, "okey_transport_close", by_match));
  EXPECT_EQ(answer(101), "null");
  EXPECT_EQ(answer(102), "null");
  host.send(open(103));
  EXPECT_EQ(answer(103), "null");
  host.send(line(104, "okey_game_start", by_match) + "\n" + line(105, "okey_transport_close", by_match));
  EXPECT_EQ(answer(104), "null");
  EXPECT_EQ(answer(105), "null");
  host.send(open(106));
  EXPECT_EQ(answer(106), "null");
  host.send(line(107, "okey_transport_close", by_match));
  EXPECT_EQ(answer(107), "null");
  EXPECT_EQ(seats.finish(), (std::vector<int>{0, 0}));
}

// A match whose STUN and TURN servers are named by host, the machine's name server (resolv.conf's,
// in namespaces of the test's own) never answering, holds nothing: its open answers and its offer
// comes as an event, and another match's open and the closes written in the same write answer as
// well, while the names are still asked.
TEST(OkeyTransportIpc, AnOpenWhoseServersNamesAreNeverAnsweredHoldsNothing) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  test::write_resolver_file("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  test::TestNameServer dns({"127.0.0.1"}, 53);
  dns.answer("stun.example.test", {.never = true});
  dns.answer("turn.example.test", {.never = true});
  test::OkeyIpcSeats seats(2);
  test::IpcProcess& host = seats.process(0);
  const std::string named = "11111111111111111111111111111111";
  const std::string plain = "22222222222222222222222222222222";
  const auto line = [](std::int64_t id, std::string_view cmd, const std::string& args) {
    return "{\"id\":" + std::to_string(id) + ",\"cmd\":\"" + std::string(cmd) + "\",\"args\":" + args + "}";
  };
  const auto open = [&](std::int64_t id, const std::string& match, const std::string& servers) {
    return line(id, "okey_transport_open",
                "{\"args\":{\"matchId\":\"" + match + "\",\"grant\":" + seats.grant_json(0, match) +
                    ",\"iceServers\":" + servers + "}}");
  };
  const auto close = [&](std::int64_t id, const std::string& match) {
    return line(id, "okey_transport_close", "{\"matchId\":\"" + match + "\"}");
  };
  const std::string servers =
      R"([{"urls":["stun:stun.example.test"]},)"
      R"({"urls":["turn:turn.example.test?transport=udp"],"username":"user","credential":"secret"}])";
  const auto answer = [&](std::int64_t id) {
    const json::Value a = host.answer(id);
    const json::Value* ok = a.find("ok");
    return ok != nullptr ? json::to_compact(*ok) : json::to_compact(a);
  };

  host.send(open(201, named, servers));
  EXPECT_EQ(answer(201), "null");
  // The offer comes while the name is still asked, never answered.
  const auto offered = [&] {
    for (const json::Value& event : host.events()) {
      const json::Value* payload = event.find("payload");
      if (payload != nullptr && payload->find("matchId") != nullptr && payload->find("matchId")->as_string() == named &&
          payload->find("kind") != nullptr && payload->find("kind")->as_string() == "offer") {
        return true;
      }
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + test::stretched(std::chrono::seconds(20));
  // Each call's answer is waited for with the lines before it filed: the events among them.
  for (std::int64_t id = 300; !offered() && std::chrono::steady_clock::now() < deadline; ++id) {
    host.call(id, "app_get_hardware_acceleration");
  }
  EXPECT_TRUE(offered());
  EXPECT_TRUE(dns.wait_asked_beyond("stun.example.test", 0, test::stretched(std::chrono::milliseconds(20000))));
  EXPECT_TRUE(dns.wait_asked_beyond("turn.example.test", 0, test::stretched(std::chrono::milliseconds(20000))));

  host.send(open(202, plain, "[]") + "\n" + close(203, named) + "\n" + close(204, plain));
  EXPECT_EQ(answer(202), "null");
  EXPECT_EQ(answer(203), "null");
  EXPECT_EQ(answer(204), "null");
  EXPECT_EQ(seats.finish(), (std::vector<int>{0, 0}));
}

}  // namespace
}  // namespace veltrom
