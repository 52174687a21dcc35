// Two match links in one process over webrtcbin on loopback, signalling relayed by the test.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "okey_transport/peer.hpp"
#include "okey_transport/roster.hpp"
#include "okey_transport/runtime_tasks.hpp"
#include "okey_transport/transport.hpp"
#include "platform/peer_connection_gst.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "support/deadlines.hpp"
#include "support/process_counts.hpp"

namespace veltrom::okey_transport {
namespace {

using namespace std::chrono_literals;
const std::string kMatch = "0123456789abcdef0123456789abcdef";

// Both sides gather on loopback only, so they connect where nothing else is up.
struct Side {
  explicit Side(LinkWatch watch = {})
      : parts(Transport::create(platform::make_gst_peer_factory({.local_addresses = {"127.0.0.1"}}), watch)) {}
  Transport::Created parts;
  Transport& t() { return *parts.transport; }
};

std::shared_ptr<PeerLink> link_to(Transport& t, std::uint8_t seat) {
  return t.links.at(kMatch).peers.at(seat);  // read while no operation runs
}

PeerResult relay(rt::Runtime& runtime, const SignalOut& s, Transport& to, std::uint8_t from) {
  auto peer = link_to(to, from);
  rt::Task<PeerResult> step =
      s.kind == SignalKind::offer ? answer_remote_offer(peer, *s.sdp)
      : s.kind == SignalKind::answer
          ? accept_remote_answer(peer, *s.sdp)
          : add_remote_candidate(peer, platform::IceCandidate{s.candidate->candidate, s.candidate->sdpMid,
                                                              s.candidate->sdpMLineIndex, std::nullopt});
  return rt::block_on(runtime, std::move(step));
}

// Seat 0 (a) and seat 1 (b) open the match.
void open_both(rt::Runtime& runtime, Side& a, Side& b) {
  VerifiedGrant ga{kMatch, {1}, 1, {}, 0};
  VerifiedGrant gb{kMatch, {0}, 2, {}, 1};
  ASSERT_TRUE(rt::block_on(runtime, open_match(a.t(), ga, {}, false)));
  ASSERT_TRUE(rt::block_on(runtime, open_match(b.t(), gb, {}, false)));
}

// Relays the signals between the two sides until each has reported its channel open, once. The
// wait guards against a hang only: on a loaded machine a loopback packet of the handshakes can be
// lost, and their resends, each after twice the last wait, can take a link past 20 s.
void connect(rt::Runtime& runtime, Side& a, Side& b) {
  int open_a = 0, open_b = 0;
  const auto deadline = std::chrono::steady_clock::now() + test::kHangBound;
  while ((open_a == 0 || open_b == 0) && std::chrono::steady_clock::now() < deadline) {
    bool idle = true;
    if (auto s = a.parts.receivers.signals.try_recv()) {
      ASSERT_TRUE(relay(runtime, *s, b.t(), 0)) << int(s->kind);
      idle = false;
    }
    if (auto s = b.parts.receivers.signals.try_recv()) {
      ASSERT_TRUE(relay(runtime, *s, a.t(), 1)) << int(s->kind);
      idle = false;
    }
    if (auto st = a.parts.receivers.states.try_recv()) {
      open_a += st->state == "channel_open";
      idle = false;
    }
    if (auto st = b.parts.receivers.states.try_recv()) {
      open_b += st->state == "channel_open";
      idle = false;
    }
    if (idle) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(open_a, 1);
  ASSERT_EQ(open_b, 1);
}

// What okey_transport_close does to the transport: the link leaves the map, then every peer
// connection is closed.
rt::Task<void> close_link(Transport& t) {
  auto remove = remove_match_link(t, kMatch);
  std::optional<MatchLink> link = co_await remove;
  if (!link) co_return;
  for (auto& [seat, peer] : link->peers) {
    auto close = close_peer(peer);
    co_await close;
  }
}

// Empties the channels of one side, as its background tasks would.
void drain(Side& side) {
  while (side.parts.receivers.signals.try_recv() || side.parts.receivers.states.try_recv() ||
         side.parts.receivers.frames.try_recv()) {
  }
}

TEST(TransportOverWebrtcbin, TwoSeatsConnectAndAFullFrameCrosses) {
  rt::Runtime runtime;
  Side a, b;
  ASSERT_NO_FATAL_FAILURE(open_both(runtime, a, b));

  // Before the channel opens a frame is dropped without a failure.
  rt::block_on(runtime, send_frame(link_to(a.t(), 1), "too early"));

  ASSERT_NO_FATAL_FAILURE(connect(runtime, a, b));

  std::string frame(65536, '{');
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>('a' + i % 26);
  rt::block_on(runtime, send_frame(link_to(a.t(), 1), frame));
  rt::block_on(runtime, send_frame(link_to(b.t(), 0), "{\"t\":\"ping\"}"));

  auto receive = [](rt::Receiver<IncomingFrame>& rx) {
    const auto until = std::chrono::steady_clock::now() + test::kHangBound;
    while (std::chrono::steady_clock::now() < until) {
      if (auto f = rx.try_recv()) return f;
      std::this_thread::sleep_for(1ms);
    }
    return std::optional<IncomingFrame>();
  };
  auto at_b = receive(b.parts.receivers.frames);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->match_id, kMatch);
  EXPECT_EQ(at_b->seat, 0);
  EXPECT_EQ(std::string(at_b->bytes.begin(), at_b->bytes.end()), frame);  // the early one never came
  auto at_a = receive(a.parts.receivers.frames);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->seat, 1);
  EXPECT_EQ(std::string(at_a->bytes.begin(), at_a->bytes.end()), "{\"t\":\"ping\"}");

  rt::block_on(runtime, close_link(a.t()));
  rt::block_on(runtime, close_link(b.t()));
}

// An idle link sends keep-alives, which the other side answers: with a short watch the link stays
// connected through several silence windows, and no keep-alive reaches the game as a frame.
TEST(TransportOverWebrtcbin, AnIdleLinkStaysConnectedWhileItsKeepAlivesAreAnswered) {
  rt::Runtime runtime;
  const LinkWatch watch{.period = 50ms, .idle = 200ms, .silence = 1000ms};
  Side a(watch), b(watch);
  ASSERT_NO_FATAL_FAILURE(open_both(runtime, a, b));
  ASSERT_NO_FATAL_FAILURE(connect(runtime, a, b));
  auto stop = std::make_shared<rt::StopSignal>();
  rt::spawn(runtime, link_watch_task(a.parts.transport, stop));
  rt::spawn(runtime, link_watch_task(b.parts.transport, stop));

  // One side's keep-alives go out at least `idle` apart: eight answered on each side span more
  // than a silence window there.
  constexpr std::uint64_t kAnswered = 8;
  const auto& at_a = link_to(a.t(), 1)->keepalive;
  const auto& at_b = link_to(b.t(), 0)->keepalive;
  std::vector<std::string_view> states;
  std::size_t frames = 0;
  const auto deadline = std::chrono::steady_clock::now() + test::kHangBound;
  while ((at_a.answered < kAnswered || at_b.answered < kAnswered) && std::chrono::steady_clock::now() < deadline) {
    for (Side* side : {&a, &b}) {
      while (auto st = side->parts.receivers.states.try_recv()) {
        if (st->state != "connected" && st->state != "channel_open") states.push_back(st->state);
      }
      while (side->parts.receivers.frames.try_recv()) ++frames;
    }
    std::this_thread::sleep_for(5ms);
  }
  stop->request();
  EXPECT_GE(at_a.answered, kAnswered) << "sent " << at_a.sent;
  EXPECT_GE(at_b.answered, kAnswered) << "sent " << at_b.sent;
  EXPECT_TRUE(states.empty()) << testing::PrintToString(states);
  EXPECT_EQ(frames, 0u);

  rt::block_on(runtime, send_frame(link_to(a.t(), 1), "still here"));
  std::optional<IncomingFrame> frame;
  const auto until = std::chrono::steady_clock::now() + test::kHangBound;
  while (!(frame = b.parts.receivers.frames.try_recv()) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::string(frame->bytes.begin(), frame->bytes.end()), "still here");

  rt::block_on(runtime, close_link(a.t()));
  rt::block_on(runtime, close_link(b.t()));
}

// A closed link gives back its sockets and threads: after a hundred rounds of open and close,
// host seat and client seat in one process, the process is where one round left it.
struct RoundsCase {
  const char* name;
  bool connect;  // the channels open before the close; else the host's offer is left unanswered
};

void PrintTo(const RoundsCase& c, std::ostream* out) { *out << c.name; }

class LinkRounds : public ::testing::TestWithParam<RoundsCase> {
 protected:
  void round() {
    ASSERT_NO_FATAL_FAILURE(open_both(runtime_, a_, b_));
    if (GetParam().connect) {
      ASSERT_NO_FATAL_FAILURE(connect(runtime_, a_, b_));
    }
    rt::block_on(runtime_, close_link(a_.t()));
    rt::block_on(runtime_, close_link(b_.t()));
    drain(a_);
    drain(b_);
  }

  rt::Runtime runtime_;
  Side a_, b_;
};

TEST_P(LinkRounds, AHundredOpensAndClosesLeaveNoSocketOrThreadBehind) {
  constexpr int kRounds = 100;
  ASSERT_NO_FATAL_FAILURE(round());  // GStreamer and its shared threads start with the first one
  const test::ProcessCounts idle = test::settled_counts(0);
  for (int i = 0; i < kRounds; ++i) ASSERT_NO_FATAL_FAILURE(round()) << "round " << i;
  const test::ProcessCounts after = test::counts_back_to(0, idle);
  EXPECT_TRUE(after.within(idle)) << "idle: " << idle << "; after " << kRounds << " rounds: " << after;
}

INSTANTIATE_TEST_SUITE_P(Rounds, LinkRounds,
                         ::testing::Values(RoundsCase{"ClosedBeforeTheAnswer", false},
                                           RoundsCase{"ClosedWithTheChannelOpen", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrom::okey_transport
