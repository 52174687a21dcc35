// A match link of ours against a peer on another WebRTC stack: aiortc in a child process
// (tests/support/aiortc_peer.py), playing the other seat in either role, with the signalling
// relayed by the test as the page would. Both sides gather on loopback only.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/parse.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "okey/authority/host.hpp"
#include "okey/settings.hpp"
#include "okey_transport/game_runtime.hpp"
#include "okey_transport/peer.hpp"
#include "okey_transport/roster.hpp"
#include "okey_transport/runtime_tasks.hpp"
#include "okey_transport/transport.hpp"
#include "platform/peer_connection_gst.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "support/ipc_process.hpp"
#include "support/log_capture.hpp"
#include "support/process_counts.hpp"
#include "support/self_child.hpp"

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

// A sanitizer's allocator holds freed memory back and adds shadow memory of its own: resident
// memory then says nothing about what the program holds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif

// Resident memory of this process in MiB, without what the allocator keeps of freed memory.
double resident_mib() {
  ::malloc_trim(0);
  return test::status_mib("VmRSS:");
}

bool is_departure(std::string_view state) { return state == "closed" || state == "disconnected" || state == "failed"; }

// The states told after the first departure text; empty when none was told.
std::vector<std::string> told_after_departure(const std::vector<std::string>& states) {
  const auto first = std::find_if(states.begin(), states.end(), is_departure);
  if (first == states.end()) return {};
  return {first + 1, states.end()};
}

// A count given by the environment (for a longer run than the default), or `fallback`.
int count_from_env(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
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

  // Sent unless the process has been killed.
  void command(const json::Value& cmd) {
    if (!gone_) process_.send(json::to_compact(cmd));
  }
  // The next event, waiting at most `limit`.
  std::optional<json::Value> event(std::chrono::milliseconds limit) {
    if (gone_) return std::nullopt;
    auto line = process_.read_line(limit);
    if (!line) return std::nullopt;
    auto value = json::parse(*line);
    if (!value) {
      ADD_FAILURE() << "unreadable line from the peer: " << *line;
      return std::nullopt;
    }
    if (text_of(*value, "ev") == "error" && !errors_expected_) ADD_FAILURE() << "peer: " << *line;
    return std::move(*value);
  }
  int pid() const { return process_.pid(); }
  std::string stderr_text() { return process_.stderr_text(); }
  // The peer vanishes at once, as a crash would; it answers nothing afterwards.
  void vanish() {
    process_.kill();
    gone_ = true;
  }
  bool gone() const { return gone_; }
  // A peer that acts on a connection it closed may meet refusals of its stack.
  void expect_errors() { errors_expected_ = true; }

 private:
  test::IpcProcess process_;
  bool gone_ = false;
  bool errors_expected_ = false;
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
    ASSERT_NO_FATAL_FAILURE(start_open(offering));
    ASSERT_TRUE(pump([](const Seen& s) { return s.has_state("channel_open") && s.has_event("open", "okey-v1"); }))
        << other().stderr_text();
  }

  // The link opened and the offer on its way, as the open command leaves it.
  void start_open(bool offering) {
    local_ = offering ? 0 : 1;
    remote_ = offering ? 1 : 0;
    VerifiedGrant grant{kMatch, {remote_}, 1, {}, local_};
    ASSERT_TRUE(rt::block_on(runtime_, open_match(t(), grant, {}, false)));
    if (!offering) other().command(object({{"op", "offer"}}));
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

  // The page closes the link (as the close command does) and the other stack starts over on a
  // fresh connection, in the same process while it runs (a new process costs a second): ready
  // for the page to open the match again on the same transport. Relayed as the README asks of a
  // page that reopens a match: what we told for the closed link and the relay had not passed on
  // by the close's answer is dropped, so none of it reaches the other stack's new connection; what
  // the other stack sends until it has started over has no link to go to (relay_in drops it).
  void close_and_renew() {
    close_link();
    while (parts_.receivers.signals.try_recv()) {
    }
    if (other().gone()) {
      other_ = std::make_unique<OtherStack>();
    } else {
      other().command(object({{"op", "renew"}}));
      seen_ = {};
      ASSERT_TRUE(pump([](const Seen& s) { return s.has_event("renewed"); })) << other().stderr_text();
    }
    seen_ = {};
  }

  // What the close command does: the link taken out of the transport, then each peer closed.
  // Returns once every connection of the link is down.
  void close_link() {
    if (!t().links.contains(kMatch)) return;
    auto removed = rt::block_on(runtime_, remove_match_link(t(), kMatch));
    for (auto& [seat, peer] : removed->peers) rt::block_on(runtime_, close_peer(peer));
  }

  // Everything the link's handlers had queued when this is called has been told.
  void drain_handlers(const std::shared_ptr<PeerLink>& peer) {
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    peer->departure->post([drained] { drained->set_value(); });
    ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
    take_arrived();
  }

  // A transport whose links the watch task looks at, as the app's set-up starts it; its
  // connections pause for `close_pause_` between the steps of their close.
  Transport::Created make_parts(LinkWatch watch) {
    auto parts = Transport::create(
        platform::make_gst_peer_factory({.local_addresses = {"127.0.0.1"}, .close_pause = close_pause_}), watch);
    watch_stop_ = std::make_shared<rt::StopSignal>();
    rt::spawn(runtime_, link_watch_task(parts.transport, watch_stop_));
    return parts;
  }
  std::shared_ptr<PeerLink> link() { return t().links.at(kMatch).peers.at(remote_); }

  // Relays signals both ways and collects what happens until `done` holds; false at the deadline.
  template <class Done>
  bool pump(Done done, std::chrono::milliseconds limit = kDeadline) {
    const auto until = Clock::now() + limit;
    while (!done(seen_)) {
      if (Clock::now() >= until) return false;
      take_one(2ms);
    }
    return true;
  }

  // What has arrived on either side so far, taken without waiting.
  void take_arrived() {
    while (take_one(0ms)) {
    }
  }

  // One item of each of our channels, and one event of the other stack, waiting at most `wait`
  // for that when ours had none; whether anything was taken.
  bool take_one(std::chrono::milliseconds wait) {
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
    if (auto e = other().event(idle ? wait : 0ms)) {
      idle = false;
      relay_in(std::move(*e));
    }
    return !idle;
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
    // A description that arrives once the page has closed the link has nowhere to go.
    if ((ev == "offer" || ev == "answer") && !t().links.contains(kMatch)) return;
    if (ev == "offer") {
      auto applied = rt::block_on(runtime_, answer_remote_offer(link(), text_of(e, "sdp")));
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
    close_link();
  }

  // What the application writes at its default filter, GStreamer's records included.
  test::LogCapture& log_ = test::LogCapture::at_default_filter();
  rt::Runtime runtime_;
  GameRegistry registry_;
  std::chrono::milliseconds close_pause_{0};
  std::shared_ptr<rt::StopSignal> watch_stop_;
  Transport::Created parts_ = make_parts({});
  std::unique_ptr<OtherStack> other_ = std::make_unique<OtherStack>();
  std::uint8_t local_ = 0;
  std::uint8_t remote_ = 1;
  Seen seen_;
};

// Opening a link leaves none of GStreamer's warnings about its streams in the log at the
// application's filter: no stream starts without a group id, and nicesrc's stream events do not
// go to the receive bin before it is active ("could not send sticky events"). Whether nicesrc gets
// there first is a race that a link loses now and then: several links are opened in each role.
TEST_F(OtherStackLink, ALinkOpensInEitherRoleAndCarriesAMessageEachWay) {
  constexpr int kLinksEach = 4;
  bool first = true;
  for (bool offering : {true, false}) {
    for (int n = 1; n <= kLinksEach; ++n) {
      SCOPED_TRACE(testing::Message() << (offering ? "we offer" : "they offer") << ", link " << n);
      if (!std::exchange(first, false)) fresh();
      const auto mark = log_.size();
      ASSERT_NO_FATAL_FAILURE(open(offering));
      ASSERT_NO_FATAL_FAILURE(exchange("hello"));
      const std::string added = log_.since(mark);
      for (const char* warning : {"group-id", "could not send sticky events"}) {
        EXPECT_EQ(added.find(warning), std::string::npos) << added;
      }
    }
  }
}

// A match closed and opened again at once, in either role, many times: the close comes at a
// different moment of the first link's signalling each round, from right after the open's answer
// on, and the other stack starts over at once. Relayed as the README asks of a page that reopens a
// match (close_and_renew), every new link opens, on both sides. A relay that passes on what we
// told for the closed link and had not relayed by the close's answer hands the other stack's new
// connection the closed link's offer, which it answers (our new link takes that answer, refuses the
// one to its own offer and fails a few seconds later), or the closed link's answer, which it
// refuses.
TEST_F(OtherStackLink, AMatchReopenedAtOnceLinksEveryTime) {
  const int rounds = count_from_env("VELTROM_REOPEN_ROUNDS", 6);  // in each role
  // The moments of the close, after the open's answer, spread over the first link's signalling.
  constexpr int kCloseStepMs = 3;
  constexpr int kCloseMoments = 6;
  const auto linked_or_failed = [](const Seen& s) {
    return (s.has_state("channel_open") && s.has_event("open", "okey-v1")) || s.has_state("failed");
  };
  int failed = 0;
  bool first = true;
  for (const bool offering : {true, false}) {
    for (int round = 0; round < rounds; ++round) {
      const auto close_after = std::chrono::milliseconds(round % kCloseMoments * kCloseStepMs);
      SCOPED_TRACE(testing::Message() << (offering ? "host" : "client") << " role, closed " << close_after.count()
                                      << " ms after the open's answer, round " << round);
      if (!std::exchange(first, false)) {
        ASSERT_NO_FATAL_FAILURE(close_and_renew());
      }
      ASSERT_NO_FATAL_FAILURE(start_open(offering));
      pump([](const Seen&) { return false; }, close_after);
      ASSERT_NO_FATAL_FAILURE(close_and_renew());
      ASSERT_NO_FATAL_FAILURE(start_open(offering));
      const bool ended = pump(linked_or_failed);
      const bool linked = ended && !seen_.has_state("failed");
      failed += !linked;
      EXPECT_TRUE(linked) << "states: " << testing::PrintToString(seen_.states);
    }
  }
  std::printf("[ measured ] %d of %d reopens linked\n", 2 * rounds - failed, 2 * rounds);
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

// A peer that announces channel after channel, 1,000 in rounds of ten. The link keeps four and
// closes the further ones; once the peer has started more streams than a client ever does, the link
// tells "failed", once, and lets its connection go. The whole flood adds a few KiB to the log at
// the application's filter (no record per channel, from us or from GStreamer) and little memory.
TEST_F(OtherStackLink, AChannelFloodClosesTheLinkAtLittleCost) {
  constexpr int kRounds = 100;
  constexpr int kEach = 10;
  constexpr std::size_t kMostLog = 8 * 1024;
  constexpr double kMostMemoryMib = 4;
  ASSERT_NO_FATAL_FAILURE(open(true));
  ASSERT_NO_FATAL_FAILURE(exchange("before"));
  const auto peer = link();
  const test::ProcessCounts idle = test::settled_counts(0);
  const double memory_before = resident_mib();
  const auto mark = log_.size();

  // A round leaves once the other stack has taken the one before. How many channels reach the
  // link before it is closed varies: the other stack gives the stream of a channel we closed to a
  // later one, which then need not reach the link as a new channel.
  for (int round = 1; round <= kRounds; ++round) {
    other().command(object({{"op", "channels"}, {"count", std::int64_t{kEach}}}));
    ASSERT_TRUE(pump([&](const Seen& s) { return s.count("announced") == round; })) << "round " << round;
  }
  ASSERT_TRUE(pump([](const Seen& s) { return s.has_state("failed"); }));
  EXPECT_GT(peer->channel->streams, kMaxPeerStreams);
  EXPECT_LT(peer->channel->streams, static_cast<std::size_t>(kRounds * kEach));
  // Its connection is let go while the link is still open: its threads end.
  const test::ProcessCounts now = test::counts_back_to(0, idle);
  EXPECT_LE(now.threads, idle.threads) << "idle: " << idle << "; after the flood: " << now;
  EXPECT_TRUE(t().links.contains(kMatch));
  take_arrived();
  int departures = 0;
  for (const auto& st : seen_.states) departures += st == "closed" || st == "disconnected" || st == "failed";
  EXPECT_EQ(departures, 1) << testing::PrintToString(seen_.states);

  const double grown = resident_mib() - memory_before;
  if (kResidentMemoryTells) {
    EXPECT_LE(grown, kMostMemoryMib);
  }
  const std::string added = log_.since(mark);
  EXPECT_LE(added.size(), kMostLog) << added;
  for (const char* record : {"more data channels than a link keeps", "more data-channel streams than a client does"}) {
    const auto first = added.find(record);
    EXPECT_NE(first, std::string::npos) << record << "\n" << added;
    EXPECT_EQ(added.find(record, first + 1), std::string::npos) << record << "\n" << added;
  }
  EXPECT_EQ(added.find("group-id"), std::string::npos) << added;
  std::printf("[ measured ] %zu streams reached the link: %zu bytes of log, %+.2f MiB resident\n",
              peer->channel->streams.load(), added.size(), grown);
}

// A peer that sends one byte on each of many stream ids agreed beforehand, which it never
// announces, and may reset those streams and use the ids again. Every stream it starts counts
// toward the link's limit, announced or not, and again after a reset: a round that stays within
// the limit leaves the link carrying frames, and the round that crosses it makes the link tell
// "failed" once and let its connection go, with the stream beyond the limit the last one counted.
// What the streams cost is watched all along (the streams let in may each hold a channel of the
// stack until the connection goes), and nothing of them reaches the frame channel.
TEST_F(OtherStackLink, StreamsAgreedBeforehandCountTowardTheLinksLimit) {
  struct Case {
    const char* name;
    int ids;
    int rounds;            // each after the first uses the ids again, once their streams were reset
    bool offering = true;  // our seat makes the offer
  };
  // The link's "okey-v1" stream counts too. Every case that crosses the limit does so in its last
  // round: the rounds after it would find the association no longer read.
  const Case cases[] = {
      {"one byte on each of 1,000 ids", 1000, 1},
      {"one byte on each of 1,000 ids, they offer", 1000, 1, false},
      {"5 ids reset and used again over 4 rounds: the 16th stream is let in, the 17th is not", 5, 4},
      {"6 ids reset and used again over 3 rounds, crossing the limit within the last", 6, 3},
      {"6 ids, as a peer within the limit", 6, 1},
  };
  constexpr int kFirstId = 100;  // above the ids of the announced channels
  constexpr int kMostThreads = 64;
  constexpr double kMostMemoryMib = 16;
  constexpr std::size_t kMostLog = 8 * 1024;
  constexpr int kThreadsBack = 8;
  constexpr auto kMemoryEvery = 20ms;
  // A first link starts GStreamer's shared threads.
  ASSERT_NO_FATAL_FAILURE(open(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    ASSERT_NO_FATAL_FAILURE(open(c.offering));
    ASSERT_NO_FATAL_FAILURE(exchange("before"));
    const auto peer = link();
    const test::ProcessCounts before = test::settled_counts(0);
    const double memory_before = resident_mib();
    const auto mark = log_.size();
    int most_threads = before.threads;
    double most_memory = memory_before;
    auto memory_read = Clock::now();
    // Relays and collects until `done`, noting the highest counts on the way.
    const auto watching = [&](auto done) {
      return pump([&](const Seen& s) {
        most_threads = std::max(most_threads, test::process_counts(0).threads);
        if (kResidentMemoryTells && Clock::now() - memory_read >= kMemoryEvery) {
          most_memory = std::max(most_memory, resident_mib());
          memory_read = Clock::now();
        }
        return done(s);
      });
    };

    // The streams the peer has started by the end of each round, as the link counts them.
    const std::size_t opened = peer->channel->streams;
    const auto started_by = [&](int round) { return opened + static_cast<std::size_t>(c.ids * round); };
    const bool closes = started_by(c.rounds) > kMaxPeerStreams;
    ASSERT_EQ(opened, 1U) << "the okey-v1 stream alone";
    ASSERT_TRUE(!closes || started_by(c.rounds - 1) <= kMaxPeerStreams) << "crosses the limit before its last round";

    for (int round = 1; round <= c.rounds; ++round) {
      SCOPED_TRACE(testing::Message() << "round " << round);
      if (round > 1) {
        other().command(object({{"op", "reset_streams"}}));
        ASSERT_TRUE(watching([&](const Seen& s) { return s.count("streams_reset") == round - 1; }));
      }
      other().command(object({{"op", "streams"}, {"first", std::int64_t{kFirstId}}, {"count", std::int64_t{c.ids}}}));
      ASSERT_TRUE(watching([&](const Seen& s) { return s.count("streams_sent") == round; }));
      if (started_by(round) > kMaxPeerStreams) break;
      // Within the limit: every stream of the round is counted, once, and the link still reads.
      ASSERT_TRUE(watching([&](const Seen&) { return peer->channel->streams >= started_by(round); }))
          << peer->channel->streams << " counted";
      ASSERT_NO_FATAL_FAILURE(exchange("after round " + std::to_string(round)));
      EXPECT_EQ(peer->channel->streams, started_by(round));
      EXPECT_FALSE(seen_.has_state("failed"));
    }
    if (closes) {
      ASSERT_TRUE(watching([](const Seen& s) { return s.has_state("failed"); }));
      EXPECT_EQ(peer->channel->streams, kMaxPeerStreams + 1) << "counted up to the one refused";
    } else {
      most_threads = std::max(most_threads, test::process_counts(0).threads);
    }
    EXPECT_FALSE(seen_.has_frame("x")) << "only the okey-v1 channel reaches the frame channel";
    const std::string added = log_.since(mark);
    EXPECT_LE(added.size(), kMostLog) << added;
    EXPECT_LE(most_threads - before.threads, kMostThreads) << "before: " << before;
    if (kResidentMemoryTells) {
      EXPECT_LE(most_memory - memory_before, kMostMemoryMib);
    }
    std::printf("[ measured ] %s: %zu streams counted, at most %+d threads and %+.2f MiB resident, %zu bytes of log\n",
                c.name, peer->channel->streams.load(), most_threads - before.threads, most_memory - memory_before,
                added.size());
    if (!closes) continue;
    int departures = 0;
    for (const auto& st : seen_.states) departures += st == "closed" || st == "disconnected" || st == "failed";
    EXPECT_EQ(departures, 1) << testing::PrintToString(seen_.states);
    const auto told = added.find("more data-channel streams than a client does");
    EXPECT_NE(told, std::string::npos) << added;
    EXPECT_EQ(added.find("more data-channel streams than a client does", told + 1), std::string::npos) << added;
    // Its connection is let go while the link is still open: its threads end.
    const test::ProcessCounts now = test::counts_back_to(0, before);
    EXPECT_LE(now.threads, before.threads + kThreadsBack) << "before: " << before << "; after: " << now;
    EXPECT_TRUE(t().links.contains(kMatch));
  }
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
  // The silence window leaves room for a peer process that a loaded machine holds back for a
  // second or two.
  const LinkWatch watch{.period = 50ms, .idle = 200ms, .silence = 3000ms};
  // Keep-alives go out at least `idle` apart: sixteen answered span more than a silence window.
  constexpr std::uint64_t kAnswered = 16;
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

// The peer acts while its link is being torn down: it closes its channel and at once starts new
// streams (5, 8 or 16 ids agreed beforehand, a little later each round) or announces a new
// channel, or it starts streams while the page closes the link. The departure closes the
// connection while those streams arrive, and the stack builds pads and channels for them on the
// thread that reads the network: nothing of the link may be used once freed (GLib criticals are
// fatal in this label, and the sanitizers watch the rest). Once the departure is told, nothing more
// is told of the link. Each case runs in both roles, many rounds, on one other-stack process.
TEST_F(OtherStackLink, APeerActingWhileItsLinkIsTornDownBreaksNothing) {
  enum class Act : std::uint8_t { streams_after_close, channel_after_close, streams_while_page_closes };
  struct Case {
    const char* name;
    Act act;
    int rounds;  // a fault of the old teardown showed in about one round of 30 of the first case
  };
  const int scale = count_from_env("VELTROM_TEARDOWN_SCALE", 1);  // a longer run: 10, 100
  const Case cases[] = {
      {"the channel closed, then new streams", Act::streams_after_close, 120 * scale},
      {"the channel closed, then a new channel announced", Act::channel_after_close, 40 * scale},
      {"the page's close while streams arrive", Act::streams_while_page_closes, 60 * scale},
  };
  constexpr std::int64_t kStreamCounts[] = {5, 8, 16};
  constexpr std::int64_t kFirstId = 100;
  other().expect_errors();  // a peer that left may meet refusals of its stack
  bool first = true;
  for (const Case& c : cases) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(testing::Message() << c.name << ", round " << round);
      if (!std::exchange(first, false)) {
        ASSERT_NO_FATAL_FAILURE(close_and_renew());
      }
      other().expect_errors();
      ASSERT_NO_FATAL_FAILURE(open(round % 2 == 0));
      const auto peer = link();
      // The streams start a little later each round, and a few milliseconds apart, so that over
      // the rounds they meet every moment of the teardown.
      const json::Value streams = object({{"op", "streams"},
                                          {"first", kFirstId},
                                          {"count", kStreamCounts[round % 3]},
                                          {"after_ms", std::int64_t{round % 5}},
                                          {"every_ms", std::int64_t{1 + round / 3 % 3}}});
      if (c.act == Act::streams_while_page_closes) {
        other().command(streams);
        close_link();
      } else {
        other().command(object({{"op", "close_channels"}}));
        other().command(c.act == Act::channel_after_close ? object({{"op", "channels"}, {"count", std::int64_t{1}}})
                                                          : streams);
        // A new channel may open before the old one has closed: the peer has not left then.
        ASSERT_TRUE(pump([](const Seen& s) {
          return std::any_of(s.states.begin(), s.states.end(), is_departure) || s.has_event("open", "extra-0");
        })) << testing::PrintToString(seen_.states);
        // The departure closes the connection; the page's close waits until it is down.
        close_link();
      }
      ASSERT_NO_FATAL_FAILURE(drain_handlers(peer));
      const auto departures = std::count_if(seen_.states.begin(), seen_.states.end(), is_departure);
      if (c.act == Act::streams_after_close) {
        EXPECT_EQ(departures, 1) << testing::PrintToString(seen_.states);
      } else {
        EXPECT_LE(departures, 1) << testing::PrintToString(seen_.states);
      }
      EXPECT_TRUE(told_after_departure(seen_.states).empty()) << testing::PrintToString(seen_.states);
    }
  }
}

// Data channel sources that webrtcbin adds, and those among them added once nothing of ours
// watched its element additions any more: those post an error for their channel, which may be
// freed by then, when a push of theirs is refused. Counted over the whole process by a hook on
// every bin's element additions.
struct ChannelSourceCount {
  std::atomic<int> added{0};
  std::atomic<int> unwatched{0};
};

ChannelSourceCount& channel_sources() {
  static ChannelSourceCount count;
  return count;
}

bool holds_appsrc(GstElement* element) {
  if (!GST_IS_BIN(element)) return false;
  GstElement* found = gst_bin_get_by_interface(GST_BIN(element), GST_TYPE_URI_HANDLER);
  if (found == nullptr) return false;
  GstElementFactory* factory = gst_element_get_factory(found);
  const bool appsrc = factory != nullptr && g_strcmp0(GST_OBJECT_NAME(factory), "appsrc") == 0;
  gst_object_unref(found);
  return appsrc;
}

gboolean count_channel_source(GSignalInvocationHint* hint, guint n, const GValue* values, gpointer) {
  if (n < 2) return TRUE;
  auto* bin = static_cast<GstElement*>(g_value_get_object(&values[0]));
  auto* element = static_cast<GstElement*>(g_value_get_object(&values[1]));
  GstElementFactory* factory = bin != nullptr ? gst_element_get_factory(bin) : nullptr;
  if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "webrtcbin") != 0 || !holds_appsrc(element)) {
    return TRUE;
  }
  ++channel_sources().added;
  if (!g_signal_has_handler_pending(bin, hint->signal_id, 0, FALSE)) ++channel_sources().unwatched;
  return TRUE;
}

void watch_channel_sources() {
  static std::once_flag once;
  std::call_once(once, [] {
    const guint signal = g_signal_lookup("element-added", GST_TYPE_BIN);
    g_signal_add_emission_hook(signal, 0, count_channel_source, nullptr, nullptr);
  });
}

// The peer closes its channel and 0 to 10 ms later announces one new channel or several (a
// reconnect inside one connection), in both roles. The departure closes the connection while the
// announcement arrives; a pause between the steps of the close, given to this test's connections,
// holds the connection in each state between them, so the announcement meets it there every round.
// Nothing of the peer's is let in once the close has begun, and every channel source webrtcbin
// adds meanwhile is watched: none may post an error for a freed channel (GLib criticals are fatal
// in this label).
TEST_F(OtherStackLink, ANewChannelAnnouncedAsTheLinkIsTornDownIsHeldBack) {
  // 40 ms, or the milliseconds VELTROM_PEER_CLOSE_PAUSE_MS gives (0: the case at normal timing).
  close_pause_ = std::chrono::milliseconds(count_from_env("VELTROM_PEER_CLOSE_PAUSE_MS", 40));
  fresh();
  watch_channel_sources();
  constexpr std::int64_t kCounts[] = {1, 2, 5, 8};
  constexpr std::int64_t kDelaysMs[] = {0, 2, 5, 10};
  const int scale = count_from_env("VELTROM_TEARDOWN_SCALE", 1);
  other().expect_errors();  // a peer that left may meet refusals of its stack
  bool first = true;
  int round = 0;
  for (int pass = 0; pass < scale; ++pass) {
    for (const bool offering : {true, false}) {
      for (const std::int64_t count : kCounts) {
        for (const std::int64_t delay : kDelaysMs) {
          SCOPED_TRACE(testing::Message()
                       << (offering ? "client" : "host") << " role, " << count << " channels announced " << delay
                       << " ms after the close, round " << round++);
          if (!std::exchange(first, false)) {
            ASSERT_NO_FATAL_FAILURE(close_and_renew());
          }
          other().expect_errors();
          ASSERT_NO_FATAL_FAILURE(open(offering));
          const auto peer = link();
          const int unwatched_before = channel_sources().unwatched.load();
          other().command(object({{"op", "close_channels"}}));
          other().command(object({{"op", "channels"}, {"count", count}, {"after_ms", delay}}));
          ASSERT_TRUE(pump([](const Seen& s) {
            return std::any_of(s.states.begin(), s.states.end(), is_departure) || s.has_event("open", "extra-0");
          })) << testing::PrintToString(seen_.states);
          close_link();
          ASSERT_NO_FATAL_FAILURE(drain_handlers(peer));
          EXPECT_LE(std::count_if(seen_.states.begin(), seen_.states.end(), is_departure), 1)
              << testing::PrintToString(seen_.states);
          EXPECT_TRUE(told_after_departure(seen_.states).empty()) << testing::PrintToString(seen_.states);
          EXPECT_EQ(channel_sources().unwatched.load() - unwatched_before, 0) << "channel sources nothing watched";
        }
      }
    }
  }
  std::printf("[ sources ] %d channel sources added, %d unwatched\n", channel_sources().added.load(),
              channel_sources().unwatched.load());
}

// Random sequences of the peer's and the page's actions at random moments of a link's life: the
// peer closes its channels, announces channels, starts streams agreed beforehand, resets them,
// closes its connection or vanishes; the page sends, and closes the link and opens it again. Each
// round opens a link in a random role, plays a few steps with random pauses between them, and
// ends with the page's close; one round in five is closed by the page while the link still
// opens. Nothing may crash or raise a GLib critical, and of each link at
// most one departure is told, with nothing after it. The seed is printed:
// VELTROM_PEER_CHAOS_SEED plays a run again, VELTROM_PEER_CHAOS_ROUNDS makes it longer.
TEST_F(OtherStackLink, RandomPeerAndPageActionsBreakNothing) {
  enum class Step : std::uint8_t {
    close_channels,
    announce,
    streams,
    reset,
    peer_close,
    vanish,
    page_send,
    page_close,
  };
  struct Kind {
    Step step;
    const char* name;
    int weight;  // how often it is drawn; vanishing costs a new process, so it is rare
  };
  constexpr Kind kWeights[] = {
      {Step::close_channels, "close_channels", 4},
      {Step::announce, "announce", 3},
      {Step::streams, "streams", 5},
      {Step::reset, "reset", 2},
      {Step::peer_close, "peer_close", 2},
      {Step::vanish, "vanish", 1},
      {Step::page_send, "page_send", 3},
      {Step::page_close, "page_close", 2},
  };
  constexpr int kMostSteps = 6;
  constexpr int kMostPauseMs = 40;
  constexpr int kMostOpeningMs = 150;
  const int rounds = count_from_env("VELTROM_PEER_CHAOS_ROUNDS", 12);
  const char* given = std::getenv("VELTROM_PEER_CHAOS_SEED");
  const std::uint64_t seed =
      given != nullptr && *given != '\0' ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  std::printf("[ seed ] %llu (VELTROM_PEER_CHAOS_SEED=%llu plays this run again)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  const auto below = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  int total_weight = 0;
  for (const Kind& kind : kWeights) total_weight += kind.weight;
  const auto draw = [&]() -> const Kind& {
    int at = below(total_weight);
    for (const Kind& kind : kWeights) {
      if (at < kind.weight) return kind;
      at -= kind.weight;
    }
    return kWeights[0];
  };

  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(testing::Message() << "seed " << seed << ", round " << round);
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(close_and_renew());
    }
    other().expect_errors();  // a peer acting on what it closed meets refusals of its stack
    if (below(5) == 0) {
      ASSERT_NO_FATAL_FAILURE(start_open(below(2) == 0));
      const auto peer = link();
      pump([](const Seen&) { return false; }, std::chrono::milliseconds(below(kMostOpeningMs + 1)));
      close_link();
      ASSERT_NO_FATAL_FAILURE(drain_handlers(peer));
      EXPECT_TRUE(told_after_departure(seen_.states).empty()) << testing::PrintToString(seen_.states);
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(open(below(2) == 0));
    const auto peer = link();
    std::int64_t next_id = 100;
    std::string steps;
    const int count = 1 + below(kMostSteps);
    for (int n = 0; n < count && !other().gone(); ++n) {
      const Kind& kind = draw();
      steps += std::string(kind.name) + " ";
      switch (kind.step) {
        case Step::close_channels:
          other().command(object({{"op", "close_channels"}}));
          break;
        case Step::announce:
          other().command(object({{"op", "channels"}, {"count", std::int64_t{1 + below(2)}}}));
          break;
        case Step::streams: {
          const std::int64_t ids = 1 + below(6);
          other().command(
              object({{"op", "streams"}, {"first", next_id}, {"count", ids}, {"after_ms", std::int64_t{below(6)}}}));
          next_id += ids;
          break;
        }
        case Step::reset:
          other().command(object({{"op", "reset_streams"}, {"wait_ms", std::int64_t{500}}}));
          break;
        case Step::peer_close:
          other().command(object({{"op", "close"}}));
          break;
        case Step::vanish:
          other().vanish();
          break;
        case Step::page_send:
          rt::block_on(runtime_, send_frame(peer, "from us"));
          break;
        case Step::page_close:
          close_link();
          break;
      }
      pump([](const Seen&) { return false; }, std::chrono::milliseconds(below(kMostPauseMs + 1)));
    }
    SCOPED_TRACE("steps " + steps);
    close_link();
    ASSERT_NO_FATAL_FAILURE(drain_handlers(peer));
    EXPECT_LE(std::count_if(seen_.states.begin(), seen_.states.end(), is_departure), 1)
        << testing::PrintToString(seen_.states);
    EXPECT_TRUE(told_after_departure(seen_.states).empty()) << testing::PrintToString(seen_.states);
  }
}

// What a host writes while its match goes on: its messages for seats without a link (its own seat,
// a bot's) are dropped without a word. The match ticks run on a clock of the test, a second a
// tick, as the tick task runs them each second.
class HostLog : public OtherStackLink {
 protected:
  static constexpr std::size_t kMostLog = 2 * 1024;

  // One second of the match, as the tick tasks run it; what the other stack got is taken.
  void second() {
    now_ms_ += 1000;
    rt::block_on(runtime_, tick_all_matches(registry_, t(), now_ms_));
    rt::block_on(runtime_, tick_bots(registry_, t(), now_ms_));
    take_arrived();
  }

  std::uint64_t now_ms_ = wall_clock_ms();
};

// Seat 0 in the lobby with one link for a minute: it pings itself each second.
TEST_F(HostLog, AMinuteInTheLobbyAddsLittle) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  ASSERT_TRUE(rt::block_on(runtime_, insert_if_absent(registry_, MatchRuntime::client(kMatch, local_))));
  const auto mark = log_.size();
  for (int s = 0; s < 60; ++s) second();
  ASSERT_NO_FATAL_FAILURE(exchange("after a minute"));
  const std::string added = log_.since(mark);
  EXPECT_LE(added.size(), kMostLog) << added;
  std::printf("[ measured ] a minute in the lobby: %zu bytes of log\n", added.size());
}

// Seat 0 hosts seat 1 (the other stack, which never moves: its turns run out) and two bot seats
// through one whole hand.
TEST_F(HostLog, AHandWithTwoBotSeatsAddsLittle) {
  constexpr int kMostSeconds = 20000;
  ASSERT_NO_FATAL_FAILURE(open(true));
  okey::Hash32 deal{}, host_seed{};
  deal.fill(1);
  host_seed.fill(2);
  auto started = start_game(kMatch, okey::standard_game_settings(), deal, host_seed, now_ms_);
  ASSERT_TRUE(started) << started.error();
  // As the start command sets up a match with empty seats.
  MatchRuntime& host = started->runtime;
  host.vacant = {false, false, true, true};
  host.authority->bot_delay_ms = okey::kNetworkBotDelayMs;
  OutboundList outbound = std::move(started->outbound);
  for (auto& item : apply_host_outputs(host, okey::host_start_controls(*host.authority, host.vacant))) {
    outbound.push_back(std::move(item));
  }
  const auto mark = log_.size();
  rt::block_on(runtime_, install_match(registry_, t(), std::move(host), std::move(outbound)));
  auto finished = [&] {
    auto view = rt::block_on(runtime_, read_game_view(registry_, kMatch));
    return view && view->view.phase == okey::TurnPhase::finished;
  };
  int seconds = 0;
  while (!finished() && seconds < kMostSeconds) {
    second();
    ++seconds;
  }
  ASSERT_TRUE(finished()) << "after " << seconds << " s";
  ASSERT_NO_FATAL_FAILURE(exchange("after the hand"));
  EXPECT_FALSE(seen_.messages_on("okey-v1").empty());
  const std::string added = log_.since(mark);
  EXPECT_LE(added.size(), kMostLog) << added;
  std::printf("[ measured ] a hand of %d s with two bot seats: %zu bytes of log\n", seconds, added.size());
}

}  // namespace
}  // namespace veltrom::okey_transport
