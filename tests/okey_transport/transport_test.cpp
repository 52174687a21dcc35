// The match links and peer operations over the in-memory WebRTC stack.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "okey_transport/args.hpp"
#include "okey_transport/peer.hpp"
#include "okey_transport/roster.hpp"
#include "okey_transport/transport.hpp"
#include "okey_transport/transport_events.hpp"
#include "platform/peer_connection_fake.hpp"
#include "platform/shell.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"
#include "support/transport_marks.hpp"

namespace veltrom::okey_transport {
namespace {

using namespace std::chrono_literals;
using platform::FakePeerFactory;
using platform::FakeStep;
using platform::IceCandidate;
using platform::PeerState;

const std::string kMatch = "0123456789abcdef0123456789abcdef";

// The next item of a channel that handlers fill asynchronously; none after a few seconds.
template <class T>
std::optional<T> next(rt::Receiver<T>& rx, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto item = rx.try_recv()) return item;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

// Every item that arrives until the handlers have been quiet for a while.
template <class T>
std::vector<T> settle(rt::Receiver<T>& rx) {
  std::vector<T> items;
  while (auto item = next(rx, 150ms)) items.push_back(std::move(*item));
  return items;
}

IceCandidate candidate(int n) {
  return IceCandidate{
      "candidate:" + std::to_string(n) + " 1 UDP 1 127.0.0.1 " + std::to_string(40000 + n) + " typ host",
      std::string("0"), std::uint16_t{0}, std::nullopt};
}

VerifiedGrant grant(std::uint8_t seat, std::vector<std::uint8_t> peers, const std::string& match = kMatch) {
  VerifiedGrant g;
  g.match_id = match;
  g.peer_seats = std::move(peers);
  g.user_id = 7;
  g.seat = seat;
  return g;
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : factory_(std::make_shared<FakePeerFactory>()), parts_(Transport::create(factory_)) {}

  ~TransportTest() override {
    // Connections are closed while the runtime still runs.
    for (const auto& c : factory_->connections()) c->close();
  }

  Transport& transport() { return *parts_.transport; }
  rt::Receiver<SignalOut>& signals() { return parts_.receivers.signals; }
  rt::Receiver<TransportState>& states() { return parts_.receivers.states; }
  rt::Receiver<IncomingFrame>& frames() { return parts_.receivers.frames; }

  std::expected<void, TransportError> open(const VerifiedGrant& g, const std::vector<IceServerArg>& servers = {},
                                           bool relay = false) {
    return rt::block_on(runtime_, open_match(transport(), g, servers, relay));
  }

  std::shared_ptr<PeerLink> peer(std::uint8_t seat) {
    return rt::block_on(runtime_, [this, seat]() -> rt::Task<std::shared_ptr<PeerLink>> {
      auto guard = co_await transport().links_lock.lock();
      co_return transport().links.at(kMatch).peers.at(seat);
    }());
  }

  std::shared_ptr<PeerLink> lone_peer(std::uint8_t seat = 1) {
    return rt::block_on(runtime_, [this, seat]() -> rt::Task<std::shared_ptr<PeerLink>> {
      auto made = create_peer(transport(), kMatch, seat, platform::PeerConfig{});
      EXPECT_TRUE(made.has_value());
      co_return *made;
    }());
  }

  template <class T>
  T run(rt::Task<T> task) {
    return rt::block_on(runtime_, std::move(task));
  }

  // Registers the lone link `p` as kMatch's, as an open does; whether the match had none.
  bool register_link(const std::shared_ptr<PeerLink>& p) {
    return run([this, p]() -> rt::Task<bool> {
      auto guard = co_await transport().links_lock.lock();
      MatchLink link;
      link.peers.emplace(p->seat, p);
      co_return transport().links.emplace(kMatch, std::move(link)).second;
    }());
  }

  // Waits until the link holds `count` channels.
  bool wait_for_channels(const std::shared_ptr<PeerLink>& p, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t held = run([&]() -> rt::Task<std::size_t> {
        auto g = co_await p->channel->lock.lock();
        co_return p->channel->channels.size();
      }());
      if (held == count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Waits until the connection is closed; whether it was within a few seconds.
  static bool closes(const platform::FakePeerConnection& conn) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!conn.closed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return conn.closed();
  }

  std::shared_ptr<platform::FakePeerConnection> fake(const std::shared_ptr<PeerLink>& p) {
    return std::dynamic_pointer_cast<platform::FakePeerConnection>(p->connection);
  }

  // Whether the work queued for the link's handlers so far has run within a few seconds.
  static bool drained(const std::shared_ptr<PeerLink>& p) {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    p->departure->post([done] { done->set_value(); });
    return ran.wait_for(5s) == std::future_status::ready;
  }

  // Queues a mark on the signal and state channels: what is queued after it came later.
  void mark() { test::mark_transport(transport().signal_tx, transport().state_tx); }

  // The signals and states of kMatch queued after the last mark, taking everything queued.
  std::vector<std::string> told_after_mark() { return test::told_after_mark(signals(), states(), kMatch); }

  rt::Runtime runtime_;
  std::shared_ptr<FakePeerFactory> factory_;
  Transport::Created parts_;
};

TEST_F(TransportTest, TheLowerSeatOffersToEveryHigherSeat) {
  const struct {
    std::uint8_t seat;
    std::vector<std::uint8_t> peers;
    std::vector<std::uint8_t> offers_to;
  } cases[] = {
      {0, {1, 2, 3}, {1, 2, 3}}, {1, {0, 2, 3}, {2, 3}}, {2, {0, 1, 3}, {3}},
      {3, {0, 1, 2}, {}},        {1, {0, 2}, {2}},       {2, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.seat));
    factory_->set_auto_connect(false);
    auto parts = Transport::create(factory_);
    const auto before = factory_->connections().size();
    ASSERT_TRUE(rt::block_on(runtime_, open_match(*parts.transport, grant(c.seat, c.peers), {}, false)));

    std::vector<std::uint8_t> offered;
    while (auto s = next(parts.receivers.signals, 100ms)) {
      EXPECT_EQ(s->kind, SignalKind::offer);
      EXPECT_EQ(s->match_id, kMatch);
      EXPECT_TRUE(s->sdp.has_value() && s->sdp->starts_with("v=0"));
      EXPECT_FALSE(s->candidate.has_value());
      offered.push_back(s->to_seat);
    }
    EXPECT_EQ(offered, c.offers_to);

    const auto made = factory_->connections();
    EXPECT_EQ(made.size() - before, c.peers.size());
    const MatchLink& link = parts.transport->links.at(kMatch);
    EXPECT_EQ(link.seat, c.seat);
    EXPECT_EQ(link.frames.match_id, kMatch);
    EXPECT_EQ(link.frames.seat, c.seat);
    EXPECT_EQ(link.frames.epoch, 1u);
    EXPECT_EQ(link.frames.seq, 0u);
    EXPECT_TRUE(link.frames.senders.empty());
    EXPECT_EQ(link.peers.size(), c.peers.size());
    for (std::uint8_t seat : c.peers) {
      const auto& p = link.peers.at(seat);
      EXPECT_EQ(p->seat, seat);
      auto conn = std::dynamic_pointer_cast<platform::FakePeerConnection>(p->connection);
      const bool offers = seat > c.seat;
      EXPECT_EQ(conn->channels().size(), offers ? 1u : 0u);
      if (offers) {
        EXPECT_EQ(conn->channels()[0]->label(), "okey-v1");
      }
      EXPECT_EQ(p->channel->channels.size(), offers ? 1u : 0u);
      EXPECT_EQ(conn->local_description().has_value(), offers);
    }
    for (const auto& c2 : factory_->connections()) c2->close();
  }
}

TEST_F(TransportTest, OpenRefusalsLeaveNothingBehind) {
  const std::vector<IceServerArg> nine(9, IceServerArg{{"nope"}, {}, {}});
  const struct {
    const char* name;
    VerifiedGrant grant;
    std::vector<IceServerArg> servers;
    TransportErrorCode code;
  } cases[] = {
      {"upper-case match id", grant(0, {1}, "0123456789ABCDEF0123456789abcdef"), {}, TransportErrorCode::match_id},
      {"short match id", grant(0, {1}, "0123"), {}, TransportErrorCode::match_id},
      {"own seat", grant(1, {0, 1}), {}, TransportErrorCode::seat_or_payload},
      {"seat 4", grant(0, {1, 4}), {}, TransportErrorCode::seat_or_payload},
      {"seat twice", grant(0, {2, 2}), {}, TransportErrorCode::seat_or_payload},
      {"nine servers", grant(0, {1}), nine, TransportErrorCode::ice_count},
      {"bad scheme", grant(0, {1}), {IceServerArg{{"stun:ok", "http://x"}, {}, {}}}, TransportErrorCode::ice_url},
  };
  for (const auto& c : cases) {
    auto result = open(c.grant, c.servers);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code, c.code) << c.name;
  }
  EXPECT_TRUE(transport().links.empty());
  EXPECT_TRUE(factory_->connections().empty());
  EXPECT_FALSE(next(signals(), 50ms).has_value());
}

TEST_F(TransportTest, ASecondOpenOfAnOpenMatchIsRefused) {
  ASSERT_TRUE(open(grant(0, {1})));
  auto again = open(grant(0, {1, 2}));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, TransportErrorCode::already_open);
  EXPECT_EQ(transport().links.at(kMatch).peers.size(), 1u);
  EXPECT_EQ(factory_->connections().size(), 1u);
}

TEST_F(TransportTest, ConfigurationGoesToEveryConnection) {
  const std::vector<IceServerArg> servers = {
      {{"stun:stun.example:3478"}, std::nullopt, std::nullopt},
      {{"turn:turn.example:3478?transport=udp", "turns:turn.example"}, "user", "secret"},
      {{}, std::nullopt, "only-credential"},
  };
  ASSERT_TRUE(open(grant(0, {1, 2}), servers, true));
  const platform::PeerConfig expected{
      {{{"stun:stun.example:3478"}, "", ""},
       {{"turn:turn.example:3478?transport=udp", "turns:turn.example"}, "user", "secret"},
       {{}, "", "only-credential"}},
      platform::IceTransportPolicy::relay};
  EXPECT_EQ(transport().links.at(kMatch).config, expected);
  for (const auto& c : factory_->connections()) EXPECT_EQ(c->config(), expected);
}

TEST_F(TransportTest, AFailedOpenClosesWhatItMade) {
  const struct {
    FakeStep step;
    int on_connection;  // fails on the n-th connection made (1-based)
    const char* prefix;
    std::size_t offers_sent;
  } cases[] = {
      {FakeStep::create, 3, "peer oluşturulamadı: ", 0},
      {FakeStep::create_data_channel, 2, "kanal oluşturulamadı: ", 1},
      {FakeStep::create_offer, 3, "offer: ", 2},
      {FakeStep::set_local_description, 1, "yerel offer: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto factory = std::make_shared<FakePeerFactory>();
    auto parts = Transport::create(factory);
    int made = 0;
    factory->set_fault([&](const platform::FakePeerConnection* conn, FakeStep step) {
      if (step == FakeStep::create) ++made;
      const int n = conn != nullptr ? conn->id() : made;
      return step == c.step && n == c.on_connection ? std::optional<std::string>("boom") : std::nullopt;
    });
    auto result = rt::block_on(runtime_, open_match(*parts.transport, grant(0, {1, 2, 3}), {}, false));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code, TransportErrorCode::peer);
    EXPECT_EQ(result.error().detail, std::string(c.prefix) + "boom");
    EXPECT_EQ(okey_transport_error_text(result.error()), "okey transport: peer");
    EXPECT_TRUE(parts.transport->links.empty());
    for (const auto& conn : factory->connections()) EXPECT_TRUE(conn->closed()) << conn->id();
    std::size_t offers = 0;
    for (const auto& s : settle(parts.receivers.signals)) offers += s.kind == SignalKind::offer;
    EXPECT_EQ(offers, c.offers_sent);
  }
}

TEST_F(TransportTest, EarlyCandidatesWaitForTheRemoteDescriptionInOrder) {
  factory_->set_auto_connect(false);
  auto p = lone_peer();
  auto conn = fake(p);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(run(add_remote_candidate(p, candidate(i))));
  EXPECT_TRUE(conn->added_candidates().empty());

  // An offer from a lower seat: applied, the waiting candidates added, the answer sent.
  ASSERT_TRUE(run(answer_remote_offer(p, "v=0\r\no=- 99 0 IN IP4 127.0.0.1\r\n")));
  EXPECT_EQ(conn->added_candidates(), (std::vector<IceCandidate>{candidate(1), candidate(2), candidate(3)}));
  auto answer = next(signals());
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, SignalKind::answer);
  EXPECT_EQ(answer->to_seat, 1);
  EXPECT_TRUE(answer->sdp.has_value());
  EXPECT_FALSE(answer->candidate.has_value());

  // Later candidates go straight to the connection.
  ASSERT_TRUE(run(add_remote_candidate(p, candidate(4))));
  EXPECT_EQ(conn->added_candidates().size(), 4u);
  EXPECT_FALSE(next(signals(), 50ms).has_value());
}

TEST_F(TransportTest, SignalStepFailuresCarryTheirStep) {
  const struct {
    FakeStep step;
    bool offer;  // answer_remote_offer, else accept_remote_answer
    const char* prefix;
  } cases[] = {
      {FakeStep::parse_description, true, "offer biçimi: "},
      {FakeStep::set_remote_description, true, "uzak açıklama: "},
      {FakeStep::create_answer, true, "answer: "},
      {FakeStep::set_local_description, true, "yerel answer: "},
      {FakeStep::parse_description, false, "answer biçimi: "},
      {FakeStep::set_remote_description, false, "uzak açıklama: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    factory_->set_fault(nullptr);
    auto p = lone_peer();
    if (!c.offer) {
      ASSERT_TRUE(run(open_peer(p, transport())));
    }
    settle(signals());
    factory_->set_fault([&](const platform::FakePeerConnection*, FakeStep step) {
      return step == c.step ? std::optional<std::string>("nein") : std::nullopt;
    });
    auto result = c.offer ? run(answer_remote_offer(p, "v=0\r\n")) : run(accept_remote_answer(p, "v=0\r\n"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), (TransportError{TransportErrorCode::peer, std::string(c.prefix) + "nein"}));
    EXPECT_TRUE(settle(signals()).empty()) << "no answer after a failure";
    // A refused remote description leaves the candidates waiting.
    if (c.step == FakeStep::set_remote_description || c.step == FakeStep::parse_description) {
      EXPECT_FALSE(p->remote_applied);
    }
  }
}

TEST_F(TransportTest, ARefusedQueuedCandidateDropsTheOnesAfterIt) {
  auto p = lone_peer();
  auto conn = fake(p);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(run(add_remote_candidate(p, candidate(i))));
  factory_->set_fault([&](const platform::FakePeerConnection* c, FakeStep step) {
    return step == FakeStep::add_ice_candidate && c->added_candidates().size() == 1
               ? std::optional<std::string>("kötü aday")
               : std::nullopt;
  });
  auto result = run(answer_remote_offer(p, "v=0\r\n"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().detail, "kuyruktaki ice: kötü aday");
  EXPECT_EQ(conn->added_candidates(), std::vector<IceCandidate>{candidate(1)});
  EXPECT_TRUE(p->pending_ice.empty());

  // Once the description is applied, a refused candidate fails on its own.
  auto direct = run(add_remote_candidate(p, candidate(9)));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().detail, "ice eklenemedi: kötü aday");
}

TEST_F(TransportTest, AtMost256CandidatesWait) {
  auto p = lone_peer();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(run(add_remote_candidate(p, candidate(i))));
  auto over = run(add_remote_candidate(p, candidate(256)));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().code, TransportErrorCode::seat_or_payload);
  ASSERT_TRUE(run(apply_remote_signal(p, {platform::SdpType::offer, "v=0\r\n"})));
  EXPECT_EQ(fake(p)->added_candidates().size(), 256u);
}

TEST_F(TransportTest, CandidatesRacingTheRemoteDescriptionAreNeverLost) {
  constexpr int kCandidates = 200;
  for (int round = 0; round < 20; ++round) {
    auto p = lone_peer();
    std::atomic<int> done{0};
    for (int i = 0; i < kCandidates; ++i) {
      rt::spawn(runtime_, [p, i, &done]() -> rt::Task<void> {
        auto add = add_remote_candidate(p, candidate(i));
        auto r = co_await add;
        EXPECT_TRUE(r.has_value());
        ++done;
      });
      if (i == kCandidates / 2) {
        rt::spawn(runtime_, [p, &done]() -> rt::Task<void> {
          auto apply = apply_remote_signal(p, {platform::SdpType::offer, "v=0\r\n"});
          auto r = co_await apply;
          EXPECT_TRUE(r.has_value());
          ++done;
        });
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (done < kCandidates + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(done, kCandidates + 1);
    EXPECT_EQ(fake(p)->added_candidates().size(), std::size_t{kCandidates});
    EXPECT_TRUE(p->pending_ice.empty());
  }
}

TEST_F(TransportTest, HandlersReportCandidatesStatesAndChannels) {
  auto p = lone_peer(2);
  auto conn = fake(p);

  conn->emit_candidate(candidate(5));
  conn->emit_candidate(IceCandidate{"candidate:x", std::nullopt, std::nullopt, std::string("uf")});
  conn->emit_candidate(std::nullopt);  // gathering finished: nothing for the page
  const auto signals_seen = settle(signals());
  ASSERT_EQ(signals_seen.size(), 2u);
  EXPECT_EQ(signals_seen[0], (SignalOut{kMatch, 2, SignalKind::ice, std::nullopt,
                                        SignalCandidate{candidate(5).candidate, std::string("0"), 0}}));
  EXPECT_EQ(signals_seen[1].candidate, (SignalCandidate{"candidate:x", std::nullopt, std::nullopt}));

  // Before the connection was ever up, no state means that the peer has left.
  for (PeerState s : {PeerState::created, PeerState::connecting, PeerState::disconnected, PeerState::failed,
                      PeerState::closed, PeerState::connected}) {
    conn->emit_state(s);
  }
  std::vector<std::string_view> texts;
  for (const auto& st : settle(states())) {
    EXPECT_EQ(st.match_id, kMatch);
    EXPECT_EQ(st.seat, 2);
    texts.push_back(st.state);
  }
  EXPECT_EQ(texts, (std::vector<std::string_view>{"connecting", "connecting", "disconnected", "failed", "closed",
                                                  "connected"}));
  EXPECT_FALSE(conn->closed());

  // A channel announced by the remote side, already open before it is wired: reported once.
  auto first = conn->emit_data_channel("anything");
  first->open();
  auto opened = settle(states());
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], (TransportState{kMatch, 2, "channel_open"}));
  first->receive("{\"x\":1}");
  first->receive("");
  auto f1 = next(frames());
  auto f2 = next(frames());
  ASSERT_TRUE(f1 && f2);
  EXPECT_EQ(f1->seat, 2);
  EXPECT_EQ(std::string(f1->bytes.begin(), f1->bytes.end()), "{\"x\":1}");
  EXPECT_TRUE(f2->bytes.empty());

  // A second announced channel is the one frames go out on; both stay wired to the same seat.
  auto second = conn->emit_data_channel("okey-v1");
  second->open();
  ASSERT_TRUE(wait_for_channels(p, 2));
  run(send_frame(p, "on the newest"));
  EXPECT_EQ(second->sent(), std::vector<std::string>{"on the newest"});
  EXPECT_TRUE(first->sent().empty());
  first->receive("late");
  second->receive("new");
  auto f3 = next(frames());
  auto f4 = next(frames());
  ASSERT_TRUE(f3 && f4);
  EXPECT_EQ(f3->seat, 2);
  EXPECT_EQ(std::string(f3->bytes.begin(), f3->bytes.end()), "late");
  EXPECT_EQ(std::string(f4->bytes.begin(), f4->bytes.end()), "new");
}

// A peer that announces channel after channel: the link keeps four, closes every further one at
// once and says so in the log once; the channels it keeps still carry frames, and a frame goes out
// on one of them. The announcements are handled on the runtime's threads, so which four are kept
// is not fixed.
TEST_F(TransportTest, AChannelFloodIsCutAtTheLinksLimit) {
  auto p = lone_peer(2);
  auto conn = fake(p);
  const auto mark = test::LogCapture::get().size();
  std::vector<std::shared_ptr<platform::FakeDataChannel>> announced;
  for (int i = 0; i < 12; ++i) {
    announced.push_back(conn->emit_data_channel("extra-" + std::to_string(i)));
    announced.back()->open();
  }
  const auto kept = [&] {
    std::vector<std::shared_ptr<platform::FakeDataChannel>> open;
    for (const auto& c : announced) {
      if (c->is_open()) open.push_back(c);
    }
    return open;
  };
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (kept().size() > kMaxLinkChannels && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(wait_for_channels(p, kMaxLinkChannels));
  settle(states());
  const auto open = kept();
  ASSERT_EQ(open.size(), kMaxLinkChannels);
  const std::string log = test::LogCapture::get().since(mark);
  const auto first = log.find("more data channels than a link keeps");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("more data channels than a link keeps", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;

  open.front()->receive("kept");
  auto frame = next(frames());
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::string(frame->bytes.begin(), frame->bytes.end()), "kept");
  run(send_frame(p, "out"));
  std::size_t carried = 0;
  for (const auto& c : open) carried += c->sent() == std::vector<std::string>{"out"};
  EXPECT_EQ(carried, 1U);
}

// A peer that starts more streams than a client ever does has left the protocol, whether it
// announces them as channels or not (channels agreed beforehand, an id used again after a reset):
// the stream beyond the limit is refused, the link tells "failed" once, says so in the log once
// and closes its connection; nothing the peer starts after that is let in.
TEST_F(TransportTest, APeerStartingMoreStreamsThanAClientLosesItsLink) {
  struct Case {
    const char* name;
    std::size_t announced;  // channels, then as many streams never announced as the rest
  };
  const Case cases[] = {
      {"announced channels", kMaxPeerStreams + 8},
      {"streams never announced", 0},
      {"both", kMaxLinkChannels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = lone_peer(2);
    auto conn = fake(p);
    conn->emit_state(PeerState::connected);
    const auto mark = test::LogCapture::get().size();
    std::vector<bool> let_in;
    for (std::size_t i = 0; i < kMaxPeerStreams + 8; ++i) {
      if (i < c.announced) {
        auto channel = conn->emit_data_channel("extra-" + std::to_string(i));
        channel->open();
        let_in.push_back(i < kMaxPeerStreams);
      } else {
        let_in.push_back(conn->start_stream());
      }
    }
    if (c.announced == 0) {
      std::vector<bool> expected(kMaxPeerStreams, true);
      expected.resize(kMaxPeerStreams + 8, false);
      EXPECT_EQ(let_in, expected);
    }
    EXPECT_TRUE(closes(*conn));
    std::vector<std::string_view> texts;
    for (const auto& st : settle(states())) {
      if (st.state != "channel_open") texts.push_back(st.state);
    }
    EXPECT_EQ(texts, (std::vector<std::string_view>{"connected", "failed"}));
    // The refused stream was the last one asked about; no channel beyond the limit was wired.
    EXPECT_EQ(p->channel->streams, kMaxPeerStreams + 1);
    EXPECT_LE(p->channel->wired, std::min(c.announced, kMaxLinkChannels));
    const std::string log = test::LogCapture::get().since(mark);
    const auto first = log.find("more data-channel streams than a client does");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("more data-channel streams than a client does", first + 1), std::string::npos) << log;
  }
}

// The stream beyond the limit arrives while the link is leaving for another reason (its peer went
// silent, or the link was closed here), and its turn on the handlers' queue comes after that: the
// limit did not close the link, so it neither reports "failed" nor logs its warning.
TEST_F(TransportTest, TheStreamLimitTellsNothingOnALinkThatHasLeft) {
  struct Case {
    const char* name;
    bool closed_here;  // else: the connection is lost
    std::vector<std::string_view> texts;
  };
  const Case cases[] = {
      {"the peer went silent", false, {"disconnected"}},
      {"the link was closed here", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = lone_peer(2);
    auto conn = fake(p);
    conn->emit_state(PeerState::connected);
    auto up = next(states());
    ASSERT_TRUE(up);
    EXPECT_EQ(up->state, "connected");
    const auto mark = test::LogCapture::get().size();

    // The handlers' queue waits while the link leaves and the peer starts its streams.
    std::promise<void> release;
    p->departure->post([held = release.get_future().share()] { held.wait_for(5s); });
    if (!c.closed_here) conn->emit_state(PeerState::disconnected);
    for (std::size_t i = 0; i <= kMaxPeerStreams; ++i) conn->start_stream();
    if (c.closed_here) run(close_peer(p));
    release.set_value();
    std::promise<void> drained;
    p->departure->post([&drained] { drained.set_value(); });
    ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);

    EXPECT_EQ(p->channel->streams, kMaxPeerStreams + 1);
    std::vector<std::string_view> texts;
    for (const auto& st : settle(states())) texts.push_back(st.state);
    EXPECT_EQ(texts, c.texts);
    EXPECT_TRUE(closes(*conn));
    const std::string log = test::LogCapture::get().since(mark);
    EXPECT_EQ(log.find("more data-channel streams than a client does"), std::string::npos) << log;
  }
}

// A link that has left reports nothing more. close_peer marks the link as left, then closes the
// connection on the blocking pool; a candidate the stack gathers or a state it reports between
// the two reaches neither the page's signals nor its states.
TEST_F(TransportTest, ALinkThatHasLeftTellsNoCandidateOrState) {
  auto p = lone_peer(2);
  auto conn = fake(p);
  conn->emit_candidate(candidate(1));
  auto before = next(signals());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->candidate->candidate, candidate(1).candidate);

  p->departure->left = true;  // close_peer's first step; the connection is not closed yet
  conn->emit_candidate(candidate(2));
  conn->emit_state(PeerState::connecting);
  std::promise<void> drained;
  p->departure->post([&drained] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(signals().try_recv());
  EXPECT_FALSE(states().try_recv());

  run(close_peer(p));
  EXPECT_TRUE(closes(*conn));
}

// A report the stack hands a link just before the close of its match, held on its way out (by
// the transport's pause, where the link is about to tell it) until the close has returned, then
// let go: nothing of the match is queued after a mark taken as the close returned. The close is
// the page's: the match taken out (its links have left from then on), then each link closed; the
// report is let go once each of the two has returned.
TEST_F(TransportTest, NothingOfALinkIsToldOnceItsCloseHasReturned) {
  factory_->set_auto_connect(false);
  using Start = std::function<std::future<void>(const std::shared_ptr<PeerLink>&)>;
  const auto task = [this](const std::function<rt::Task<PeerResult>(const std::shared_ptr<PeerLink>&)>& make) -> Start {
    return [this, make](const std::shared_ptr<PeerLink>& p) {
      return std::async(std::launch::async, [this, make, p] { EXPECT_TRUE(run(make(p))); });
    };
  };
  const auto handler = [](const std::function<void(const std::shared_ptr<PeerLink>&)>& emit) -> Start {
    return [emit](const std::shared_ptr<PeerLink>& p) {
      emit(p);
      std::promise<void> emitted;
      emitted.set_value();
      return emitted.get_future();
    };
  };
  const auto no_setup = [](const std::shared_ptr<PeerLink>&) {};
  std::shared_ptr<platform::FakeDataChannel> announced;  // by the peer, before the close
  const struct Row {
    const char* name;
    std::string_view held;                                        // what the link is about to tell when it is held
    std::function<void(const std::shared_ptr<PeerLink>&)> setup;  // told before the close
    Start start;
  } rows[] = {
      {"offer", "offer", no_setup, task([this](const auto& p) { return open_peer(p, transport()); })},
      {"answer", "answer", no_setup,
       task([](const auto& p) { return answer_remote_offer(p, "v=0\r\no=- 99 0 IN IP4 127.0.0.1\r\n"); })},
      {"ice candidate", "ice", no_setup, handler([this](const auto& p) { fake(p)->emit_candidate(candidate(1)); })},
      {"peer state", "connecting", no_setup,
       handler([this](const auto& p) { fake(p)->emit_state(PeerState::connecting); })},
      {"channel open", "channel_open", no_setup,
       handler([this](const auto& p) { fake(p)->emit_data_channel("okey-v1")->open(); })},
      {"departure: last channel closed", "closed",
       [&](const auto& p) {
         announced = fake(p)->emit_data_channel("okey-v1");
         announced->open();
         ASSERT_TRUE(wait_for_channels(p, 1));
       },
       handler([&](const auto&) { announced->close(); })},
      {"departure: peer silent", "disconnected", [this](const auto& p) { fake(p)->emit_state(PeerState::connected); },
       handler(
           [this](const auto& p) { run(watch_link(p, transport().watch, std::chrono::steady_clock::now() + 1h)); })},
  };
  enum class Until : std::uint8_t { taken_out, closed };
  for (const Row& row : rows) {
    for (const Until until : {Until::taken_out, Until::closed}) {
      SCOPED_TRACE(std::string(row.name) + (until == Until::closed ? ", closed" : ", taken out"));
      // The first report of the row's kind waits, on its own thread, until the test lets it go.
      struct Hold {
        std::atomic<bool> taken{false};
        std::promise<void> held;
        std::promise<void> release;
      };
      auto hold = std::make_shared<Hold>();
      transport().tell_pause = [hold, kind = row.held, released = hold->release.get_future().share()](
                                   std::string_view, std::uint8_t, std::string_view told) {
        if (told != kind || hold->taken.exchange(true)) return;
        hold->held.set_value();
        (void)released.wait_for(5s);
      };
      auto p = lone_peer(2);
      ASSERT_TRUE(register_link(p));
      row.setup(p);
      ASSERT_TRUE(drained(p));

      auto told = row.start(p);
      ASSERT_EQ(hold->held.get_future().wait_for(5s), std::future_status::ready);
      auto removed = run(remove_match_link(transport(), kMatch));
      ASSERT_TRUE(removed);
      if (until == Until::closed) run(close_peer(p));
      mark();
      hold->release.set_value();
      ASSERT_EQ(told.wait_for(5s), std::future_status::ready);
      ASSERT_TRUE(drained(p));
      EXPECT_EQ(told_after_mark(), std::vector<std::string>{});

      transport().tell_pause = nullptr;
      run(close_peer(p));
      EXPECT_TRUE(closes(*fake(p)));
    }
  }
}

// What a link told is on its way to the page through the event tasks. A link taken out of its
// match is heard no more, whatever of it is still queued: its departure too. A link whose peer left
// is heard until then, its departure included. And an event of a link goes to the page whole
// before the close can mark the link: the close waits for it.
TEST_F(TransportTest, WhatALinkToldReachesThePageOnlyWhileTheLinkIsInItsMatch) {
  // The page: each event of the match with whether, as it was handed over, a close of the link
  // could have marked it (a test of the link's lock from another thread).
  class Page final : public platform::PageEmitter {
   public:
    std::shared_ptr<PeerDeparture> link;
    std::vector<std::string> heard;
    bool close_held_off = true;

    void emit(std::string_view event, std::string payload) override {
      if (payload.find(kMatch) == std::string::npos) return;
      heard.push_back(std::string(event) + " " + payload.substr(payload.find_last_of(':') + 1));
      auto closable = std::async(std::launch::async, [this] {
        if (!link->telling.try_lock()) return false;
        link->telling.unlock();
        return true;
      });
      if (closable.get()) close_held_off = false;
    }
    void emit_to(std::string_view, std::string_view, std::string) override {}
  };
  // Hands the page what waits on the transport's channels, through the tasks the program runs.
  const auto deliver = [this](const std::shared_ptr<Page>& page) {
    auto [signal_tx, signal_rx] = rt::unbounded_channel<SignalOut>();
    auto [state_tx, state_rx] = rt::unbounded_channel<TransportState>();
    while (auto item = signals().try_recv()) signal_tx.try_send(std::move(*item));
    while (auto item = states().try_recv()) state_tx.try_send(std::move(*item));
    signal_tx = rt::unbounded_channel<SignalOut>().first;
    state_tx = rt::unbounded_channel<TransportState>().first;
    run(signal_out_task(std::move(signal_rx), page));
    run(transport_state_task(std::move(state_rx), page));
  };
  const struct {
    const char* name;
    bool peer_leaves;
    bool taken_out;
    std::vector<std::string> heard;
  } cases[] = {
      {"still its match's",
       false,
       false,
       {"okey-signal-out 0}}", "okey-transport-state \"connecting\"}", "okey-transport-state \"connected\"}"}},
      {"taken out", false, true, {}},
      {"its peer left",
       true,
       false,
       {"okey-signal-out 0}}", "okey-transport-state \"connecting\"}", "okey-transport-state \"connected\"}",
        "okey-transport-state \"failed\"}"}},
      {"its peer left, then taken out", true, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    factory_->set_auto_connect(false);
    auto p = lone_peer(2);
    ASSERT_TRUE(register_link(p));
    fake(p)->emit_candidate(candidate(1));
    fake(p)->emit_state(PeerState::connecting);
    fake(p)->emit_state(PeerState::connected);
    if (c.peer_leaves) {
      fake(p)->emit_state(PeerState::failed);
      ASSERT_TRUE(closes(*fake(p)));
    }
    ASSERT_TRUE(drained(p));
    if (c.taken_out) {
      ASSERT_TRUE(run(remove_match_link(transport(), kMatch)));
    }
    auto page = std::make_shared<Page>();
    page->link = p->departure;
    deliver(page);
    EXPECT_EQ(page->heard, c.heard);
    EXPECT_TRUE(page->close_held_off) << "an event went out while the link could be marked closed";

    run(remove_match_link(transport(), kMatch));
    run(close_peer(p));
    settle(signals());
    settle(states());
  }
}

// The peer has left: a connection that was up and is lost, or the last channel of the link
// closed. Reported once, and the connection is closed at that moment; nothing is reported of the
// link afterwards, not even a channel the peer announces and opens at once.
TEST_F(TransportTest, APeerThatLeavesIsReportedOnceAndItsConnectionClosed) {
  struct Case {
    const char* name;
    bool by_channel;  // else: by the connection's state
    PeerState lost;
    std::vector<std::string_view> texts;
    bool announces_after = false;  // a new channel opens right after the last one closed
  };
  const std::vector<std::string_view> by_channels{"connected", "channel_open", "channel_open", "closed"};
  const Case cases[] = {
      {"silent peer", false, PeerState::disconnected, {"connected", "disconnected"}},
      {"failed", false, PeerState::failed, {"connected", "failed"}},
      {"closed", false, PeerState::closed, {"connected", "closed"}},
      {"channels closed", true, PeerState::closed, by_channels},
      {"channels closed, then a new one opens", true, PeerState::closed, by_channels, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = lone_peer(1);
    auto conn = fake(p);
    conn->emit_state(PeerState::connected);
    if (c.by_channel) {
      auto a = conn->emit_data_channel("okey-v1");
      auto b = conn->emit_data_channel("second");
      a->open();
      b->open();
      ASSERT_TRUE(wait_for_channels(p, 2));
      a->close();
      settle(states());
      EXPECT_FALSE(conn->closed()) << "one channel of two is left";
      // The handlers' queue waits while the last channel closes and, in one case, a new one
      // arrives and opens before the departure has closed the connection.
      std::promise<void> release;
      p->departure->post([held = release.get_future().share()] { held.wait_for(5s); });
      b->close();
      if (c.announces_after) conn->emit_data_channel("okey-v1")->open();
      release.set_value();
    } else {
      conn->emit_state(c.lost);
    }
    EXPECT_TRUE(closes(*conn));
    std::vector<std::string_view> texts;
    for (const auto& st : settle(states())) texts.push_back(st.state);
    if (c.by_channel) texts.insert(texts.begin(), {"connected", "channel_open", "channel_open"});
    EXPECT_EQ(texts, c.texts);
  }
}

// A frame is a report of its link too: one the stack hands over after the departure was told (it
// waited on the handlers' queue behind it) never reaches the frame channel; one received before
// does.
TEST_F(TransportTest, NoFrameOfALinkIsToldAfterItsDeparture) {
  enum class Leave : std::uint8_t { connection_lost, last_channel_closed, peer_silent, closed_here };
  const struct {
    const char* name;
    Leave leave;
    std::optional<std::string_view> reported;  // none: the departure itself tells nothing
  } cases[] = {
      {"connection lost", Leave::connection_lost, "failed"},
      {"last channel closed", Leave::last_channel_closed, "closed"},
      {"peer silent", Leave::peer_silent, "disconnected"},
      {"closed here", Leave::closed_here, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = lone_peer(1);
    auto conn = fake(p);
    conn->emit_state(PeerState::connected);
    auto channel = conn->emit_data_channel("okey-v1");
    channel->open();
    ASSERT_TRUE(wait_for_channels(p, 1));
    channel->receive("early");
    settle(states());

    // The handlers' queue is held while the departure is told and a message arrives behind it.
    std::promise<void> release;
    p->departure->post([held = release.get_future().share()] { held.wait_for(5s); });
    switch (c.leave) {
      case Leave::connection_lost:
        conn->emit_state(PeerState::failed);
        break;
      case Leave::last_channel_closed:
        channel->close();
        break;
      case Leave::peer_silent:
        run(watch_link(p, transport().watch, std::chrono::steady_clock::now() + 1h));
        break;
      case Leave::closed_here:
        run(close_peer(p));
        break;
    }
    channel->receive("late");
    release.set_value();
    EXPECT_TRUE(closes(*conn));

    std::vector<std::string_view> told;
    for (const auto& st : settle(states())) told.push_back(st.state);
    EXPECT_EQ(told, c.reported ? std::vector<std::string_view>{*c.reported} : std::vector<std::string_view>{});
    std::vector<std::string> received;
    for (const auto& frame : settle(frames())) received.emplace_back(frame.bytes.begin(), frame.bytes.end());
    EXPECT_EQ(received, std::vector<std::string>{"early"});
  }
}

// The watch over one connected link with an open channel, look by look: keep-alives on an idle
// link, their answers counted, and "disconnected" once the peer has been silent for the window.
TEST_F(TransportTest, TheWatchKeepsAnIdleLinkAliveAndReportsASilentPeer) {
  const LinkWatch watch{.period = 1s, .idle = 5s, .silence = 20s};
  auto p = lone_peer(1);
  auto conn = fake(p);
  auto channel = conn->emit_data_channel("okey-v1");
  channel->open();
  ASSERT_TRUE(wait_for_channels(p, 1));
  // Never connected: not watched.
  run(watch_link(p, watch, std::chrono::steady_clock::now() + 1h));
  EXPECT_TRUE(channel->sent().empty());

  conn->emit_state(PeerState::connected);
  for (auto st = next(states()); st && st->state != "connected"; st = next(states())) {
  }
  const std::chrono::steady_clock::time_point up{std::chrono::steady_clock::duration(p->departure->up_since)};
  struct Look {
    std::chrono::milliseconds at;                    // after the connection came up
    std::optional<std::chrono::milliseconds> heard;  // a packet of the peer arrives first
    std::uint64_t sent, answered;
    const char* reported;  // nullptr: nothing
  };
  const Look looks[] = {
      {4s, std::nullopt, 0, 0, nullptr},
      {5s, std::nullopt, 1, 0, nullptr},  // idle since it came up
      {6s, std::nullopt, 1, 0, nullptr},  // the keep-alive waits for its answer
      {8s, 7s, 1, 1, nullptr},
      {12s, std::nullopt, 2, 1, nullptr},
      {17s, std::nullopt, 3, 1, nullptr},  // unanswered for `idle`: another
      {26900ms, std::nullopt, 4, 1, nullptr},
      {27s, std::nullopt, 4, 1, "disconnected"},  // silent for 20 s since it was heard
      {40s, std::nullopt, 4, 1, nullptr},
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.at.count());
    if (look.heard) conn->hear(up + *look.heard);
    run(watch_link(p, watch, up + look.at));
    EXPECT_EQ(p->keepalive.sent, look.sent);
    EXPECT_EQ(p->keepalive.answered, look.answered);
    if (look.reported != nullptr) {
      auto st = next(states());
      ASSERT_TRUE(st);
      EXPECT_EQ(st->state, look.reported);
      EXPECT_TRUE(closes(*conn));
    } else if (!p->departure->left) {
      // A state change reported afterwards shows that nothing came before it: the watch reports
      // through the queue of the connection's handlers.
      conn->emit_state(PeerState::connecting);
      auto st = next(states());
      ASSERT_TRUE(st);
      EXPECT_EQ(st->state, "connecting");
    }
  }
  EXPECT_EQ(channel->sent(), std::vector<std::string>(4, std::string(kKeepAlive)));
}

// A keep-alive is no frame: the link drops it and takes no budget for it.
TEST_F(TransportTest, AKeepAliveIsNoFrame) {
  auto p = lone_peer(1);
  auto channel = fake(p)->emit_data_channel("okey-v1");
  ASSERT_TRUE(wait_for_channels(p, 1));
  channel->receive(kKeepAlive);
  channel->receive("x");
  auto frame = next(frames());
  ASSERT_TRUE(frame);
  EXPECT_EQ(std::string(frame->bytes.begin(), frame->bytes.end()), "x");
  EXPECT_EQ(p->inbound->waiting(), 1u);
}

TEST_F(TransportTest, FramesBeforeTheChannelOpensAreDropped) {
  factory_->set_auto_connect(false);
  auto p = lone_peer(1);
  run(send_frame(p, "no channel yet"));
  ASSERT_TRUE(run(open_peer(p, transport())));
  auto channel = fake(p)->channels().at(0);
  run(send_frame(p, "not open yet"));
  EXPECT_TRUE(channel->sent().empty());
  channel->open();
  run(send_frame(p, "now"));
  EXPECT_EQ(channel->sent(), std::vector<std::string>{"now"});
}

// A flooding link fills only its own budget: every frame of an honest link still gets through.
TEST_F(TransportTest, AFloodingLinkLosesOnlyItsOwnFrames) {
  auto flood = lone_peer(3);
  auto honest = lone_peer(1);
  auto flood_channel = fake(flood)->emit_data_channel("okey-v1");
  auto honest_channel = fake(honest)->emit_data_channel("okey-v1");
  constexpr int kFlood = 4 * static_cast<int>(kLinkFrameBudget);
  constexpr int kHonest = 32;  // spread evenly over the flood
  for (int i = 0; i < kFlood; ++i) {
    flood_channel->receive(std::string("f").append(std::to_string(i)));
    if (i % (kFlood / kHonest) == 0)
      honest_channel->receive(std::string("h").append(std::to_string(i / (kFlood / kHonest))));
  }
  // A connection's handlers run in order: once its state change is reported, every message
  // received before it has been offered to the frame channel.
  fake(flood)->emit_state(PeerState::connected);
  fake(honest)->emit_state(PeerState::connected);
  for (int reported = 0; reported < 2;) {
    auto state = next(states());
    ASSERT_TRUE(state) << "the handlers did not run";
    if (state->state == "connected") ++reported;
  }

  std::vector<std::string> flooded, kept;
  while (auto frame = frames().try_recv()) {
    std::string text(frame->bytes.begin(), frame->bytes.end());
    (frame->seat == 3 ? flooded : kept).push_back(std::move(text));
  }
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kHonest));
  for (int k = 0; k < kHonest; ++k) EXPECT_EQ(kept[k], std::string("h").append(std::to_string(k)));
  ASSERT_EQ(flooded.size(), kLinkFrameBudget);
  EXPECT_EQ(flooded.front(), "f0");
  EXPECT_EQ(flooded.back(), std::string("f").append(std::to_string(kLinkFrameBudget - 1)));

  // Frames taken give their places back: the flooding link is heard again.
  EXPECT_EQ(flood->inbound->waiting(), 0u);
  flood_channel->receive("after");
  auto after = next(frames());
  ASSERT_TRUE(after);
  EXPECT_EQ(std::string(after->bytes.begin(), after->bytes.end()), "after");
  EXPECT_EQ(flood->inbound->waiting(), 1u);
  after.reset();
  EXPECT_EQ(flood->inbound->waiting(), 0u);
}

TEST_F(TransportTest, RemovingAMatchLink) {
  EXPECT_FALSE(run(remove_match_link(transport(), kMatch)).has_value());
  ASSERT_TRUE(open(grant(0, {1, 2})));
  auto removed = run(remove_match_link(transport(), kMatch));
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->peers.size(), 2u);
  EXPECT_TRUE(transport().links.empty());
  for (auto& [seat, p] : removed->peers) run(close_peer(p));
  for (const auto& c : factory_->connections()) EXPECT_TRUE(c->closed());
  ASSERT_TRUE(open(grant(0, {1})));  // open again after the close
}

TEST_F(TransportTest, ShutDownClosesEveryPeerThenTheChannels) {
  ASSERT_TRUE(open(grant(0, {1, 2})));
  ASSERT_TRUE(open(grant(1, {0}, "fedcba9876543210fedcba9876543210")));
  run(close_transport(transport()));
  EXPECT_TRUE(transport().links.empty());
  ASSERT_EQ(factory_->connections().size(), 3u);
  for (const auto& c : factory_->connections()) EXPECT_TRUE(c->closed());
  // What waits is still taken, then each channel ends; later sends are refused.
  EXPECT_FALSE(transport().frame_tx.try_send(IncomingFrame{kMatch, 1, {}}));
  EXPECT_FALSE(transport().state_tx.try_send(TransportState{kMatch, 1, "closed"}));
  EXPECT_FALSE(transport().signal_tx.try_send(SignalOut{}));
  const auto ends = [this](auto& rx) {
    return run([&rx]() -> rt::Task<std::size_t> {
      std::size_t taken = 0;
      while (co_await rx.recv()) ++taken;
      co_return taken;
    }());
  };
  EXPECT_GE(ends(signals()), 2u);  // the two offers of seat 0 at least
  ends(states());
  EXPECT_EQ(ends(frames()), 0u);
}

// Two transports on the in-memory stack, the test relaying what each sends for the page.
TEST_F(TransportTest, TwoSeatsConnectThroughRelayedSignals) {
  auto other = Transport::create(factory_);
  ASSERT_TRUE(open(grant(0, {1})));
  ASSERT_TRUE(rt::block_on(runtime_, open_match(*other.transport, grant(1, {0}), {}, false)));

  auto relay = [&](SignalOut s, Transport& to, std::uint8_t from) -> std::expected<void, TransportError> {
    return rt::block_on(runtime_, [&]() -> rt::Task<PeerResult> {
      std::shared_ptr<PeerLink> p;
      {
        auto guard = co_await to.links_lock.lock();
        p = to.links.at(kMatch).peers.at(from);
      }
      // Tasks are made before they are awaited: GCC 12 mishandles temporaries that live across
      // a co_await.
      rt::Task<PeerResult> step =
          s.kind == SignalKind::offer ? answer_remote_offer(p, *s.sdp)
          : s.kind == SignalKind::answer
              ? accept_remote_answer(p, *s.sdp)
              : add_remote_candidate(p, IceCandidate{s.candidate->candidate, s.candidate->sdpMid,
                                                     s.candidate->sdpMLineIndex, std::nullopt});
      co_return co_await step;
    }());
  };

  int open_a = 0, open_b = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((open_a == 0 || open_b == 0) && std::chrono::steady_clock::now() < deadline) {
    if (auto s = signals().try_recv()) {
      ASSERT_TRUE(relay(*s, *other.transport, 0));
    }
    if (auto s = other.receivers.signals.try_recv()) {
      ASSERT_TRUE(relay(*s, transport(), 1));
    }
    if (auto st = states().try_recv(); st && st->state == "channel_open") ++open_a;
    if (auto st = other.receivers.states.try_recv(); st && st->state == "channel_open") ++open_b;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(open_a, 1);
  EXPECT_EQ(open_b, 1);

  run(send_frame(peer(1), "hello seat 1"));
  auto frame = next(other.receivers.frames);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->seat, 0);
  EXPECT_EQ(std::string(frame->bytes.begin(), frame->bytes.end()), "hello seat 1");
}

}  // namespace
}  // namespace veltrom::okey_transport
