// A match link of ours against a peer on another WebRTC stack: aiortc in a child process
// (tests/support/aiortc_peer.py), playing the other seat in either role, with the signalling
// relayed by the test as the page would. Both sides gather on loopback only.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "okey_transport/peer.hpp"
#include "okey_transport/roster.hpp"
#include "okey_transport/runtime_tasks.hpp"
#include "okey_transport/transport.hpp"
#include "platform/peer_connection_gst.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "support/ipc_process.hpp"
#include "support/process_counts.hpp"

namespace veltrom::okey_transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string kMatch = "0123456789abcdef0123456789abcdef";
constexpr auto kDeadline = 20s;

// The text under `key`, or the empty text.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* found = v.find(key);
  return found != nullptr && found->is_string() ? found->as_string() : std::string();
}

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value out = json::Value::object();
  for (const auto& [key, value] : members) out.add(key, value);
  return out;
}

// The other seat: aiortc, fed one command a line, answering with events.
class OtherStack {
 public:
  OtherStack()
      : process_({.program = "/usr/bin/python3",
                  .args = {std::string(VELTROM_SOURCE_DIR) + "/tests/support/aiortc_peer.py"}}) {}

  void command(const json::Value& cmd) { process_.send(json::to_compact(cmd)); }
  // The next event, waiting at most `limit`.
  std::optional<json::Value> event(std::chrono::milliseconds limit) {
    auto line = process_.read_line(limit);
    if (!line) return std::nullopt;
    auto value = json::parse(*line);
    if (!value) {
      ADD_FAILURE() << "unreadable line from the peer: " << *line;
      return std::nullopt;
    }
    if (text_of(*value, "ev") == "error") ADD_FAILURE() << "peer: " << *line;
    return std::move(*value);
  }
  int pid() const { return process_.pid(); }
  std::string stderr_text() { return process_.stderr_text(); }

 private:
  test::IpcProcess process_;
};

// Everything one side of the test has seen so far.
struct Seen {
  std::vector<std::string> states;  // ours, in order
  std::vector<std::string> frames;  // received by us
  std::vector<json::Value> events;  // of the other stack, answers to relayed signals excluded

  bool has_state(std::string_view state) const {
    return std::find(states.begin(), states.end(), state) != states.end();
  }
  bool has_frame(std::string_view text) const { return std::find(frames.begin(), frames.end(), text) != frames.end(); }
  std::vector<std::string> messages_on(std::string_view label) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (text_of(e, "ev") == "message" && (label.empty() || text_of(e, "label") == label)) {
        out.push_back(text_of(e, "text"));
      }
    }
    return out;
  }
  int count(std::string_view ev, std::string_view label = {}) const {
    int n = 0;
    for (const auto& e : events) n += text_of(e, "ev") == ev && (label.empty() || text_of(e, "label") == label);
    return n;
  }
  bool has_event(std::string_view ev, std::string_view label = {}) const { return count(ev, label) > 0; }
};

class OtherStackLink : public ::testing::Test {
 protected:
  // `offering`: our seat is 0 and makes the offer; else the other stack, at seat 0, offers.
  void open(bool offering) {
    local_ = offering ? 0 : 1;
    remote_ = offering ? 1 : 0;
    VerifiedGrant grant{kMatch, {remote_}, 1, {}, local_};
    ASSERT_TRUE(rt::block_on(runtime_, open_match(t(), grant, {}, false)));
    if (!offering) other().command(object({{"op", "offer"}}));
    ASSERT_TRUE(pump([](const Seen& s) { return s.has_state("channel_open") && s.has_event("open", "okey-v1"); }))
        << other().stderr_text();
  }

  Transport& t() { return *parts_.transport; }
  OtherStack& other() { return *other_; }

  // Our link closed and a new transport, watching its links as `watch` says, and a new other
  // stack, as at the start.
  void fresh(LinkWatch watch = {}) {
    TearDown();
    parts_ = make_parts(watch);
    other_ = std::make_unique<OtherStack>();
    seen_ = {};
  }

  // A transport whose links the watch task looks at, as the app's set-up starts it.
  Transport::Created make_parts(LinkWatch watch) {
    auto parts = Transport::create(platform::make_gst_peer_factory({.local_addresses = {"127.0.0.1"}}), watch);
    watch_stop_ = std::make_shared<rt::StopSignal>();
    rt::spawn(runtime_, link_watch_task(parts.transport, watch_stop_));
    return parts;
  }
  std::shared_ptr<PeerLink> link() { return t().links.at(kMatch).peers.at(remote_); }

  // Relays signals both ways and collects what happens until `done` holds; false at the deadline.
  template <class Done>
  bool pump(Done done, std::chrono::seconds limit = kDeadline) {
    const auto until = Clock::now() + limit;
    while (!done(seen_)) {
      if (Clock::now() >= until) return false;
      bool idle = true;
      if (auto s = parts_.receivers.signals.try_recv()) {
        idle = false;
        relay_out(*s);
      }
      if (auto st = parts_.receivers.states.try_recv()) {
        idle = false;
        seen_.states.emplace_back(st->state);
      }
      if (auto f = parts_.receivers.frames.try_recv()) {
        idle = false;
        seen_.frames.emplace_back(f->bytes.begin(), f->bytes.end());
      }
      if (auto e = other().event(idle ? 2ms : 0ms)) relay_in(std::move(*e));
    }
    return true;
  }

  void relay_out(const SignalOut& s) {
    if (s.kind == SignalKind::offer) {
      other().command(object({{"op", "answer"}, {"sdp", *s.sdp}}));
    } else if (s.kind == SignalKind::answer) {
      other().command(object({{"op", "accept"}, {"sdp", *s.sdp}}));
    } else {
      json::Value cmd = object({{"op", "candidate"}, {"candidate", s.candidate->candidate}});
      cmd.add("sdpMid", s.candidate->sdpMid ? json::Value(*s.candidate->sdpMid) : json::Value(nullptr));
      cmd.add("sdpMLineIndex", s.candidate->sdpMLineIndex
                                   ? json::Value(static_cast<std::int64_t>(*s.candidate->sdpMLineIndex))
                                   : json::Value(nullptr));
      other().command(cmd);
    }
  }

  void relay_in(json::Value e) {
    const std::string ev = text_of(e, "ev");
    if (ev == "offer") {
      auto applied = rt::block_on(runtime_, answer_remote_offer(link(), t(), text_of(e, "sdp")));
      EXPECT_TRUE(applied) << applied.error().detail;
    } else if (ev == "answer") {
      auto applied = rt::block_on(runtime_, accept_remote_answer(link(), text_of(e, "sdp")));
      EXPECT_TRUE(applied) << applied.error().detail;
    } else {
      seen_.events.push_back(std::move(e));
    }
  }

  std::size_t held_channels() {
    return rt::block_on(runtime_, [](std::shared_ptr<PeerLink> p) -> rt::Task<std::size_t> {
      auto guard = co_await p->channel->lock.lock();
      co_return p->channel->channels.size();
    }(link()));
  }

  void send(const std::string& frame) { rt::block_on(runtime_, send_frame(link(), frame)); }

  // A message each way on the open link: ours arrives on `label` at the other stack (on any
  // channel when empty), theirs leaves on its newest open channel.
  void exchange(const std::string& tag, std::string_view label = "okey-v1") {
    other().command(object({{"op", "send"}, {"text", "from aiortc " + tag}}));
    send("from us " + tag);
    ASSERT_TRUE(pump([&](const Seen& s) {
      const auto theirs = s.messages_on(label);
      return s.has_frame("from aiortc " + tag) &&
             std::find(theirs.begin(), theirs.end(), "from us " + tag) != theirs.end();
    })) << tag;
  }

  void TearDown() override {
    watch_stop_->request();
    if (t().links.contains(kMatch)) {
      auto removed = rt::block_on(runtime_, remove_match_link(t(), kMatch));
      for (auto& [seat, peer] : removed->peers) rt::block_on(runtime_, close_peer(peer));
    }
  }

  rt::Runtime runtime_;
  std::shared_ptr<rt::StopSignal> watch_stop_;
  Transport::Created parts_ = make_parts({});
  std::unique_ptr<OtherStack> other_ = std::make_unique<OtherStack>();
  std::uint8_t local_ = 0;
  std::uint8_t remote_ = 1;
  Seen seen_;
};

TEST_F(OtherStackLink, ALinkOpensInEitherRoleAndCarriesAMessageEachWay) {
  for (bool offering : {true, false}) {
    SCOPED_TRACE(offering ? "we offer" : "they offer");
    if (!offering) fresh();
    ASSERT_NO_FATAL_FAILURE(open(offering));
    ASSERT_NO_FATAL_FAILURE(exchange("hello"));
  }
}

// A second channel from the peer: frames on the first are still read, and ours go out on the
// newest.
TEST_F(OtherStackLink, ASecondChannelLeavesTheFirstWired) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  other().command(object({{"op", "channels"}, {"count", std::int64_t{1}}}));
  ASSERT_TRUE(pump([](const Seen& s) { return s.has_event("open", "extra-0"); }));
  ASSERT_TRUE(pump([&](const Seen&) { return held_channels() == 2; }));
  other().command(object({{"op", "send"}, {"text", "on the first"}, {"label", "okey-v1"}}));
  ASSERT_NO_FATAL_FAILURE(exchange("after", "extra-0"));
  ASSERT_TRUE(pump([](const Seen& s) { return s.has_frame("on the first"); }));
}

// 200 announced channels: the link keeps four and closes the rest; the flood costs at most 16
// threads and the link still works.
TEST_F(OtherStackLink, AChannelFloodCostsAFewThreadsAndTheLinkStillWorks) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  ASSERT_NO_FATAL_FAILURE(exchange("before"));
  const test::ProcessCounts before = test::settled_counts(0);
  other().command(object({{"op", "channels"}, {"count", std::int64_t{200}}}));
  ASSERT_TRUE(pump([](const Seen& s) { return s.has_event("announced"); }));
  // Every channel beyond the link's limit is closed again by us.
  ASSERT_TRUE(pump(
      [](const Seen& s) { return s.count("channel_close") >= 200 - static_cast<int>(kMaxLinkChannels) + 1; }, 60s));
  const test::ProcessCounts after = test::settled_counts(0);
  EXPECT_LE(after.threads, before.threads + 16) << "before: " << before << "; after: " << after;
  EXPECT_EQ(held_channels(), kMaxLinkChannels);
  // Which three of the announced channels the link kept depends on the order they arrived in.
  ASSERT_NO_FATAL_FAILURE(exchange("after", ""));
}

// The peer leaves: it closes its channels, it closes the connection, or it falls silent (in
// either role). Our link says so within 30 s, and lets its connection go at that moment (its
// threads end while the link is still open).
TEST_F(OtherStackLink, APeerThatLeavesIsReported) {
  struct Case {
    const char* name;
    const char* op;  // or nullptr: the process is stopped
    const char* state;
    bool offering = true;
  };
  const Case cases[] = {
      {"falls silent", nullptr, "disconnected"},
      {"falls silent after its offer", nullptr, "disconnected", false},
      {"closes the connection", "close", "closed"},
      {"closes its channel", "close_channels", "closed"},
  };
  constexpr auto kReportedWithin = 30s;
  // A first link starts GStreamer's shared threads.
  ASSERT_NO_FATAL_FAILURE(open(true));
  fresh();
  const test::ProcessCounts idle = test::settled_counts(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_NO_FATAL_FAILURE(open(c.offering));
    ASSERT_NO_FATAL_FAILURE(exchange("before"));
    const auto left = Clock::now();
    if (c.op != nullptr) {
      other().command(object({{"op", c.op}}));
    } else {
      ::kill(other().pid(), SIGSTOP);
    }
    const bool reported = pump([&](const Seen& s) { return s.has_state(c.state); }, kReportedWithin + 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - left);
    if (c.op == nullptr) ::kill(other().pid(), SIGCONT);
    ASSERT_TRUE(reported) << "states: " << testing::PrintToString(seen_.states);
    EXPECT_LT(took, kReportedWithin);
    std::printf("[ reported ] %s: \"%s\" after %lld ms\n", c.name, c.state, static_cast<long long>(took.count()));
    // No other departure text follows the first.
    pump([](const Seen&) { return false; }, 1s);
    int departures = 0;
    for (const auto& st : seen_.states) departures += st == "closed" || st == "disconnected" || st == "failed";
    EXPECT_EQ(departures, 1) << testing::PrintToString(seen_.states);
    EXPECT_TRUE(t().links.contains(kMatch));
    const test::ProcessCounts now = test::counts_back_to(0, idle);
    EXPECT_LE(now.threads, idle.threads) << "idle: " << idle << "; after the peer left: " << now;
  }
}

// An idle link against the other stack, with a short watch: our keep-alives reach it as messages
// it takes without complaint, its stack answers them, and the link stays connected through
// several silence windows. Once the peer stops, the link reports it.
TEST_F(OtherStackLink, AnIdleLinkStaysConnectedWhileItsKeepAlivesAreAnswered) {
  const LinkWatch watch{.period = 50ms, .idle = 200ms, .silence = 1000ms};
  // Keep-alives go out at least `idle` apart: eight answered span more than a silence window.
  constexpr std::uint64_t kAnswered = 8;
  for (bool offering : {true, false}) {
    SCOPED_TRACE(offering ? "we offer" : "they offer");
    fresh(watch);
    ASSERT_NO_FATAL_FAILURE(open(offering));
    const auto& keepalive = link()->keepalive;
    ASSERT_TRUE(pump([&](const Seen&) { return keepalive.answered >= kAnswered; })) << "sent " << keepalive.sent;
    EXPECT_FALSE(seen_.has_state("disconnected") || seen_.has_state("closed") || seen_.has_state("failed"))
        << testing::PrintToString(seen_.states);
    EXPECT_FALSE(seen_.has_event("channel_close"));
    const auto theirs = seen_.messages_on("okey-v1");
    EXPECT_GE(std::count(theirs.begin(), theirs.end(), std::string(kKeepAlive)), static_cast<long>(kAnswered));
    EXPECT_TRUE(seen_.frames.empty()) << testing::PrintToString(seen_.frames);
    ASSERT_NO_FATAL_FAILURE(exchange("still here"));

    ::kill(other().pid(), SIGSTOP);
    const bool reported = pump([](const Seen& s) { return s.has_state("disconnected"); });
    ::kill(other().pid(), SIGCONT);
    ASSERT_TRUE(reported) << testing::PrintToString(seen_.states);
  }
}

}  // namespace
}  // namespace veltrom::okey_transport
