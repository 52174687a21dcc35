// Two webrtcbin peers in one process, negotiating over loopback with host candidates only (they
// gather on loopback alone, so they connect where nothing else is up).
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "platform/local_address.hpp"
#include "platform/log_bridge.hpp"
#include "platform/peer_connection_gst.hpp"
#include "support/closed_port.hpp"
#include "support/process_counts.hpp"
#include "support/serial_executor.hpp"
#include "support/temp_dir.hpp"

namespace veltrom::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 20s;
const GstPeerOptions kLoopback{.local_addresses = {"127.0.0.1"}};

// The local ports of this process's UDP sockets, IPv4 and IPv6, as /proc lists them.
std::set<unsigned> own_udp_ports() {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<unsigned> ports;
  for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (inodes.contains(inode)) ports.insert(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
    }
  }
  return ports;
}

template <class T>
T await(std::future<T>& f) {
  if (f.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "timed out";
    throw std::runtime_error("timed out");
  }
  return f.get();
}

template <class T>
std::pair<Completion<T>, std::future<std::expected<T, std::string>>> completion() {
  auto p = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto f = p->get_future();
  return {[p](std::expected<T, std::string> r) { p->set_value(std::move(r)); }, std::move(f)};
}

// What one side observed, filled by its handlers (which run on the serial executor).
struct Observed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<IceCandidate> candidates;
  bool gathering_done = false;
  std::vector<PeerState> states;
  std::shared_ptr<DataChannel> remote_channel;                // the last one
  std::vector<std::shared_ptr<DataChannel>> remote_channels;  // every one, in order
  int opens = 0;
  std::vector<std::vector<std::uint8_t>> messages;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kDeadline, [&] { return pred(*this); });
  }
  template <class F>
  void update(F f) {
    {
      std::lock_guard lock(mu);
      f(*this);
    }
    cv.notify_all();
  }
};

void watch_channel(const std::shared_ptr<DataChannel>& channel, Observed& seen) {
  channel->set_open_handler([&seen] { seen.update([](Observed& s) { ++s.opens; }); });
  channel->set_message_handler([&seen](std::vector<std::uint8_t> bytes) {
    seen.update([&](Observed& s) { s.messages.push_back(std::move(bytes)); });
  });
}

struct Side {
  std::shared_ptr<PeerConnection> pc;
  Observed seen;
};

class TwoPeers : public ::testing::Test {
 protected:
  virtual GstPeerOptions options() const { return kLoopback; }

  void SetUp() override {
    factory_ = make_gst_peer_factory(options());
    for (Side* side : {&a_, &b_}) ASSERT_NO_FATAL_FAILURE(start(*side));
  }

  // A connection for `side`, whose handlers fill what it observed.
  void start(Side& side) {
    auto pc = factory_->create(PeerConfig{}, exec_.poster());
    ASSERT_TRUE(pc.has_value()) << pc.error();
    side.pc = *pc;
    Observed& seen = side.seen;
    side.pc->set_ice_candidate_handler([&seen](std::optional<IceCandidate> c) {
      seen.update([&](Observed& s) {
        if (c) {
          s.candidates.push_back(*c);
        } else {
          s.gathering_done = true;
        }
      });
    });
    side.pc->set_state_handler([&seen](PeerState st) { seen.update([&](Observed& s) { s.states.push_back(st); }); });
    side.pc->set_data_channel_handler([&seen](std::shared_ptr<DataChannel> ch) {
      watch_channel(ch, seen);
      seen.update([&](Observed& s) {
        s.remote_channels.push_back(ch);
        s.remote_channel = std::move(ch);
      });
    });
  }

  void TearDown() override {
    if (a_.pc) a_.pc->close();
    if (b_.pc) b_.pc->close();
  }

  // Offer from a, answer from b.
  void negotiate() { negotiate(a_, b_); }

  void negotiate(Side& offerer, Side& answerer) {
    auto [offer_done, offer_f] = completion<SessionDescription>();
    offerer.pc->create_offer(offer_done);
    auto offer = await(offer_f);
    ASSERT_TRUE(offer.has_value()) << offer.error();
    EXPECT_EQ(offer->type, SdpType::offer);
    EXPECT_NE(offer->sdp.find("m=application"), std::string::npos);
    const auto at = offer->sdp.find("a=mid:");
    ASSERT_NE(at, std::string::npos);
    offer_mid_ = offer->sdp.substr(at + 6, offer->sdp.find_first_of("\r\n", at) - at - 6);
    apply(offerer.pc, &PeerConnection::set_local_description, *offer);
    apply(answerer.pc, &PeerConnection::set_remote_description, *offer);

    auto [answer_done, answer_f] = completion<SessionDescription>();
    answerer.pc->create_answer(answer_done);
    auto answer = await(answer_f);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    apply(answerer.pc, &PeerConnection::set_local_description, *answer);
    apply(offerer.pc, &PeerConnection::set_remote_description, *answer);
  }

  // The offerer's channel, the descriptions and the candidates of both, handed over: what opens
  // the link (waited for by the caller).
  std::shared_ptr<DataChannel> link(Side& offerer, Side& answerer) {
    auto channel = offerer.pc->create_data_channel("okey-v1");
    EXPECT_TRUE(channel.has_value()) << channel.error();
    if (!channel) return nullptr;
    watch_channel(*channel, offerer.seen);
    negotiate(offerer, answerer);
    relay_candidates(offerer, answerer);
    relay_candidates(answerer, offerer);
    return *channel;
  }

  void apply(const std::shared_ptr<PeerConnection>& pc,
             void (PeerConnection::*step)(SessionDescription, Completion<void>), const SessionDescription& desc) {
    auto [done, f] = completion<void>();
    ((*pc).*step)(desc, done);
    auto result = await(f);
    ASSERT_TRUE(result.has_value()) << result.error();
  }

  // Hands over the candidates of `from` (until its gathering is done) to `to`.
  void relay_candidates(Side& from, Side& to) {
    ASSERT_TRUE(from.seen.wait([](Observed& s) { return s.gathering_done; }));
    std::vector<IceCandidate> candidates;
    from.seen.update([&](Observed& s) { candidates = s.candidates; });
    ASSERT_FALSE(candidates.empty());
    for (const IceCandidate& c : candidates) {
      auto [done, f] = completion<void>();
      to.pc->add_ice_candidate(c, done);
      auto result = await(f);
      EXPECT_TRUE(result.has_value()) << result.error();
    }
  }

  std::string offer_mid_;  // the mid of the offer's data section
  test::SerialExecutor exec_;
  std::shared_ptr<PeerFactory> factory_;
  Side a_;
  Side b_;
};

TEST_F(TwoPeers, ConnectAndCarryAFullSizeFrameBothWays) {
  auto channel = a_.pc->create_data_channel("okey-v1");
  ASSERT_TRUE(channel.has_value()) << channel.error();
  watch_channel(*channel, a_.seen);
  EXPECT_EQ((*channel)->label(), "okey-v1");
  EXPECT_FALSE((*channel)->is_open());
  EXPECT_FALSE((*channel)->send_text("too early").has_value());

  negotiate();
  relay_candidates(a_, b_);
  relay_candidates(b_, a_);

  ASSERT_TRUE(a_.seen.wait([](Observed& s) { return s.opens == 1; }));
  ASSERT_TRUE(b_.seen.wait([](Observed& s) { return s.remote_channel && s.opens == 1; }));
  EXPECT_TRUE((*channel)->is_open());
  EXPECT_EQ(b_.seen.remote_channel->label(), "okey-v1");

  // Local candidates carry the mid of their media section in the local description.
  for (const IceCandidate& c : a_.seen.candidates) {
    EXPECT_EQ(c.candidate.rfind("candidate:", 0), 0u) << c.candidate;
    EXPECT_EQ(c.sdp_mline_index, std::optional<std::uint16_t>(0));
    EXPECT_EQ(c.sdp_mid, std::optional<std::string>(offer_mid_));
  }

  std::string big(65536, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE((*channel)->send_text(big).has_value());
  ASSERT_TRUE(b_.seen.remote_channel->send_text("{\"pong\":1}").has_value());

  ASSERT_TRUE(b_.seen.wait([](Observed& s) { return s.messages.size() == 1; }));
  EXPECT_EQ(std::string(b_.seen.messages[0].begin(), b_.seen.messages[0].end()), big);
  ASSERT_TRUE(a_.seen.wait([](Observed& s) { return s.messages.size() == 1; }));
  EXPECT_EQ(std::string(a_.seen.messages[0].begin(), a_.seen.messages[0].end()), "{\"pong\":1}");

  // The ICE agents asked no router for a port mapping: neither listens for UPnP devices on the
  // SSDP port.
  constexpr unsigned kSsdpPort = 1900;
  EXPECT_FALSE(own_udp_ports().contains(kSsdpPort));

  ASSERT_TRUE(a_.seen.wait([](Observed& s) { return !s.states.empty() && s.states.back() == PeerState::connected; }));

  // A late open handler on an open channel still runs, once.
  int late = 0;
  std::promise<void> ran;
  b_.seen.remote_channel->set_open_handler([&] {
    ++late;
    ran.set_value();
  });
  auto ran_f = ran.get_future();
  ASSERT_EQ(ran_f.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(late, 1);
  // The channel's own handler ran once and does not run again.
  EXPECT_EQ(b_.seen.opens, 1);
}

// The same peers on the IPv6 loopback, named with its interface's name as scope: the agent takes
// a scope only as an index, and would gather nothing on "::1%lo".
class TwoPeersOnNamedScope : public TwoPeers {
 protected:
  GstPeerOptions options() const override { return {.local_addresses = {"::1%lo"}}; }

  void SetUp() override {
    if (auto usable = check_local_address("::1%lo"); !usable) GTEST_SKIP() << "no IPv6 loopback: " << usable.error();
    TwoPeers::SetUp();
  }
};

TEST_F(TwoPeersOnNamedScope, ConnectOverTheAddressOfTheNamedInterface) {
  auto channel = a_.pc->create_data_channel("okey-v1");
  ASSERT_TRUE(channel.has_value()) << channel.error();
  watch_channel(*channel, a_.seen);
  negotiate();
  relay_candidates(a_, b_);
  relay_candidates(b_, a_);
  ASSERT_TRUE(a_.seen.wait([](Observed& s) { return s.opens == 1; }));
  for (const IceCandidate& c : a_.seen.candidates)
    EXPECT_NE(c.candidate.find(" ::1 "), std::string::npos) << c.candidate;
  ASSERT_TRUE((*channel)->send_text("over ::1").has_value());
  ASSERT_TRUE(b_.seen.wait([](Observed& s) { return s.messages.size() == 1; }));
}

TEST_F(TwoPeers, CandidatesThatWebrtcbinWouldDropAreRefused) {
  auto channel = a_.pc->create_data_channel("okey-v1");
  ASSERT_TRUE(channel.has_value());
  negotiate();

  struct Case {
    const char* name;
    IceCandidate candidate;
  };
  const std::string good = "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host";
  const Case cases[] = {
      {"bare prefix", {"candidate:", std::nullopt, 0, std::nullopt}},
      {"no typ", {"candidate:1 1 UDP 2015363327 127.0.0.1 40000 host x", std::nullopt, 0, {}}},
      {"port above 65535", {"candidate:1 1 UDP 2015363327 127.0.0.1 99999 typ host", std::nullopt, 0, {}}},
      {"port not a number", {"candidate:1 1 UDP 2015363327 127.0.0.1 4x000 typ host", std::nullopt, 0, {}}},
      {"component 0", {"candidate:1 0 UDP 2015363327 127.0.0.1 40000 typ host", std::nullopt, 0, {}}},
      {"priority above 32 bits", {"candidate:1 1 UDP 4294967296 127.0.0.1 40000 typ host", std::nullopt, 0, {}}},
      {"unknown transport", {"candidate:1 1 SCTP 2015363327 127.0.0.1 40000 typ host", std::nullopt, 0, {}}},
      {"unknown m-line", {good, std::nullopt, 3, std::nullopt}},
      {"unknown mid", {good, std::string("7"), std::nullopt, std::nullopt}},
      {"neither mid nor m-line", {good, std::nullopt, std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto [done, f] = completion<void>();
    b_.pc->add_ice_candidate(c.candidate, done);
    EXPECT_FALSE(await(f).has_value()) << c.name;
  }
  // The mid of the remote description is enough to place a candidate; the highest port and a
  // TCP candidate read too.
  for (const std::string& text : {good, std::string("candidate:1 1 udp 2015363327 127.0.0.1 65535 typ host"),
                                  std::string("candidate:2 1 TCP 1015363327 127.0.0.1 9 typ host tcptype active")}) {
    auto [done, f] = completion<void>();
    b_.pc->add_ice_candidate({text, offer_mid_, std::nullopt, std::nullopt}, done);
    EXPECT_TRUE(await(f).has_value()) << text;
  }
}

TEST_F(TwoPeers, ARefusedRemoteDescriptionIsReported) {
  auto [done, f] = completion<void>();
  b_.pc->set_remote_description({SdpType::answer, "v=0\r\n"}, done);
  auto result = await(f);
  EXPECT_FALSE(result.has_value());
}

TEST_F(TwoPeers, ClosingOneSideWhileOpenDoesNotHang) {
  auto channel = a_.pc->create_data_channel("okey-v1");
  ASSERT_TRUE(channel.has_value());
  watch_channel(*channel, a_.seen);
  negotiate();
  relay_candidates(a_, b_);
  relay_candidates(b_, a_);
  ASSERT_TRUE(b_.seen.wait([](Observed& s) { return s.opens == 1; }));

  a_.pc->close();
  a_.pc->close();  // idempotent
  // The channel went with its connection: it is no longer open and refuses a send without
  // handing it to the stack that is gone.
  EXPECT_FALSE((*channel)->is_open());
  EXPECT_FALSE((*channel)->send_text("after close").has_value());
  auto [done, f] = completion<SessionDescription>();
  a_.pc->create_offer(done);
  EXPECT_FALSE(await(f).has_value());
}

// The inputs of the connections' SCTP encoders (one a channel) that are let go while this watch
// lasts, on whichever thread: each with whether it was let go on the thread that made the watch,
// and with the state the encoder's webrtcbin was in at that moment ("NULL": webrtcbin and its
// thread are down). The hook runs on GStreamer's threads, which GLib hands it to unseen by the
// sanitizer: the watch is found, and filled, under a lock of the test's own.
class EncoderInputsLetGo {
 public:
  struct LetGo {
    std::string webrtc;  // the name of the encoder's webrtcbin ("webrtcbin4")
    bool on_watching_thread = false;
    std::string thread;  // the name of the thread that let go of it
    std::string state;
  };

  EncoderInputsLetGo() : signal_(g_signal_lookup("pad-removed", GST_TYPE_ELEMENT)) {
    {
      const std::lock_guard lock(mu_);
      watching_ = this;
    }
    hook_ = g_signal_add_emission_hook(signal_, 0, &EncoderInputsLetGo::seen, nullptr, nullptr);
  }
  ~EncoderInputsLetGo() {
    g_signal_remove_emission_hook(signal_, hook_);
    const std::lock_guard lock(mu_);
    watching_ = nullptr;
  }
  EncoderInputsLetGo(const EncoderInputsLetGo&) = delete;
  EncoderInputsLetGo& operator=(const EncoderInputsLetGo&) = delete;

  std::vector<LetGo> let_go() const {
    const std::lock_guard lock(mu_);
    return let_go_;
  }

 private:
  static gboolean seen(GSignalInvocationHint*, guint n, const GValue* values, gpointer) {
    if (n < 2) return TRUE;
    auto* element = GST_ELEMENT(g_value_get_object(&values[0]));
    auto* pad = GST_PAD(g_value_get_object(&values[1]));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") != 0 ||
        GST_PAD_DIRECTION(pad) != GST_PAD_SINK) {
      return TRUE;
    }
    GstObject* webrtc = gst_object_get_parent(GST_OBJECT(element));
    GstState state = GST_STATE_VOID_PENDING;
    std::string name;
    if (webrtc != nullptr) {
      GST_OBJECT_LOCK(webrtc);
      state = GST_STATE(webrtc);
      name = GST_OBJECT_NAME(webrtc);
      GST_OBJECT_UNLOCK(webrtc);
      gst_object_unref(webrtc);
    }
    std::array<char, 16> thread{};
    ::pthread_getname_np(::pthread_self(), thread.data(), thread.size());
    const std::lock_guard lock(mu_);
    if (watching_ != nullptr) {
      watching_->let_go_.push_back(
          {name, std::this_thread::get_id() == watching_->thread_, thread.data(), gst_element_state_get_name(state)});
    }
    return TRUE;
  }

  static std::mutex mu_;
  static EncoderInputsLetGo* watching_;  // under mu_
  const std::thread::id thread_ = std::this_thread::get_id();
  guint signal_;
  gulong hook_ = 0;
  std::vector<LetGo> let_go_;  // under mu_
};

std::mutex EncoderInputsLetGo::mu_;
EncoderInputsLetGo* EncoderInputsLetGo::watching_ = nullptr;

// The names of the webrtcbins that connections made while this watch lasted, in the order they
// were made.
class WebrtcbinsMade {
 public:
  WebrtcbinsMade()
      : signal_(g_signal_lookup("element-added", GST_TYPE_BIN)),
        hook_(g_signal_add_emission_hook(signal_, 0, &WebrtcbinsMade::added, this, nullptr)) {}
  ~WebrtcbinsMade() { g_signal_remove_emission_hook(signal_, hook_); }
  WebrtcbinsMade(const WebrtcbinsMade&) = delete;
  WebrtcbinsMade& operator=(const WebrtcbinsMade&) = delete;

  std::vector<std::string> names() const {
    const std::lock_guard lock(mu_);
    return names_;
  }

 private:
  static gboolean added(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    auto* self = static_cast<WebrtcbinsMade*>(data);
    auto* element = n >= 2 ? static_cast<GstElement*>(g_value_get_object(&values[1])) : nullptr;
    GstElementFactory* factory = element != nullptr ? gst_element_get_factory(element) : nullptr;
    if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "webrtcbin") != 0) return TRUE;
    const std::lock_guard lock(self->mu_);
    self->names_.emplace_back(GST_OBJECT_NAME(element));
    return TRUE;
  }

  mutable std::mutex mu_;
  std::vector<std::string> names_;
  guint signal_;
  gulong hook_;
};

// A connection closed with its channels open, as at the end of the program, while its peer
// leaves them open, or after the peer's close of one of them has come in. webrtcbin's thread lets
// go of a channel's input in the encoder when the channel closes (the peer's close, or the
// connection's end); the close lets go of what is left of the encoder's inputs only once
// webrtcbin, and its thread, are down. Both letting go of the same input at once is a critical.
TEST_F(TwoPeers, AClosedConnectionLetsGoOfItsEncoderOnlyOnceItsStackIsDown) {
  using LetGo = EncoderInputsLetGo::LetGo;
  for (const bool peer_closes : {false, true}) {
    SCOPED_TRACE(peer_closes ? "the peer has closed one of its channels" : "the peer's channels stay open");
    Side offerer, answerer;
    std::string offerers;  // its webrtcbin's name
    {
      const WebrtcbinsMade made;
      ASSERT_NO_FATAL_FAILURE(start(offerer));
      ASSERT_EQ(made.names().size(), 1u);
      offerers = made.names().front();
    }
    ASSERT_NO_FATAL_FAILURE(start(answerer));
    // A second channel, which stays open whatever the peer closes.
    auto kept = offerer.pc->create_data_channel("kept");
    ASSERT_TRUE(kept.has_value()) << kept.error();
    watch_channel(*kept, offerer.seen);
    const auto channel = link(offerer, answerer);
    ASSERT_TRUE(channel);
    ASSERT_TRUE(offerer.seen.wait([](Observed& s) { return s.opens == 2; }));
    ASSERT_TRUE(answerer.seen.wait([](Observed& s) { return s.remote_channels.size() == 2 && s.opens == 2; }));
    const EncoderInputsLetGo watch;
    if (peer_closes) {
      auto closed = std::make_shared<std::promise<void>>();
      auto arrived = closed->get_future();
      channel->set_close_handler([closed] { closed->set_value(); });
      for (const auto& remote : answerer.seen.remote_channels) {
        if (remote->label() == "okey-v1") remote->close();
      }
      // The peer's close has come in: the channel is closed here too.
      ASSERT_EQ(arrived.wait_for(kDeadline), std::future_status::ready) << "the peer's close did not come in";
    }
    const std::size_t before_close = watch.let_go().size();
    offerer.pc->close();
    // Each input of its encoder let go once: by webrtcbin's own thread as its channel closed (the
    // peer's close, or the end of the association as webrtcbin goes down), or by the close once
    // webrtcbin and its thread were down. Which of the two lets go of an input the association's
    // end closes is the stack's to say.
    std::vector<LetGo> at_the_peers_close, at_the_close;
    const std::vector<LetGo> let_go = watch.let_go();
    for (std::size_t i = 0; i < let_go.size(); ++i) {
      if (let_go[i].webrtc == offerers) {
        (i < before_close ? at_the_peers_close : at_the_close).push_back(let_go[i]);
      }
    }
    const auto shown = [&] {
      std::string out;
      for (const LetGo& l : let_go) {
        out += l.webrtc + " on " + (l.on_watching_thread ? "the closing thread" : l.thread) + " in " + l.state + "; ";
      }
      return out;
    };
    EXPECT_EQ(at_the_peers_close.size(), peer_closes ? 1u : 0u) << shown();
    for (const LetGo& input : at_the_peers_close) EXPECT_EQ(input.thread, offerers + ":pc") << shown();
    EXPECT_EQ(at_the_close.size(), peer_closes ? 1u : 2u) << shown();
    for (const LetGo& input : at_the_close) {
      if (input.on_watching_thread) {
        EXPECT_EQ(input.state, "NULL") << shown();
      } else {
        EXPECT_EQ(input.thread, offerers + ":pc") << shown();
      }
    }
    answerer.pc->close();
  }
}

// Closes the connection on a thread of its own: whether the close returned within the deadline.
// A close that never returns keeps that thread and the connection (the caller's reference is let
// go), so a test fails on it instead of hanging.
bool closes_in_time(std::shared_ptr<PeerConnection>& pc) {
  auto done = std::make_shared<std::promise<void>>();
  auto returned = done->get_future();
  std::thread([pc = std::exchange(pc, nullptr), done] {
    pc->close();
    done->set_value();
  }).detach();
  return returned.wait_for(kDeadline) == std::future_status::ready;
}

// webrtcbin gives each connection's SCTP association an id drawn at random from 65,535, and the
// associations of one process are looked up by that id: two connections that draw the same one
// meet. Here the draws come out as listed, in the order the connections make their SCTP elements:
// the id is set on those elements as they are added, before anything of the connection sees them.
class DrawnAssociationIds {
 public:
  explicit DrawnAssociationIds(std::vector<guint> ids)
      : ids_(std::move(ids)),
        signal_(g_signal_lookup("element-added", GST_TYPE_BIN)),
        hook_(g_signal_add_emission_hook(signal_, 0, &DrawnAssociationIds::draw, this, nullptr)) {}
  ~DrawnAssociationIds() { g_signal_remove_emission_hook(signal_, hook_); }
  DrawnAssociationIds(const DrawnAssociationIds&) = delete;
  DrawnAssociationIds& operator=(const DrawnAssociationIds&) = delete;

  // How many SCTP elements were given an id of the list (a decoder and an encoder a connection).
  int given() const { return given_; }

 private:
  static gboolean draw(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    auto* self = static_cast<DrawnAssociationIds*>(data);
    auto* element = n >= 2 ? static_cast<GstElement*>(g_value_get_object(&values[1])) : nullptr;
    GstElementFactory* factory = element != nullptr ? gst_element_get_factory(element) : nullptr;
    const gchar* name = factory != nullptr ? GST_OBJECT_NAME(factory) : nullptr;
    if (g_strcmp0(name, "sctpenc") != 0 && g_strcmp0(name, "sctpdec") != 0) return TRUE;
    const auto connection = static_cast<std::size_t>(self->given_++ / 2);
    if (connection < self->ids_.size()) g_object_set(element, "sctp-association-id", self->ids_[connection], nullptr);
    return TRUE;
  }

  const std::vector<guint> ids_;
  guint signal_;
  gulong hook_;
  std::atomic<int> given_{0};
};

// A connection whose stack draws the id of another connection's association, established by
// then, still opens its channel, and its close returns: it does not meet the other's association,
// which would fail its SCTP encoder's start and leave the encoder's streaming thread running, for
// the close to wait on when the pipeline is freed.
TEST_F(TwoPeers, AConnectionWhoseStackDrawsAnAssociationIdInUseOpensAndCloses) {
  const DrawnAssociationIds drawn({4242, 4243, 4242, 4244});  // a, b, c (as a), d
  const auto first = link(a_, b_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(a_.seen.wait([](Observed& s) { return s.opens == 1; }));
  ASSERT_TRUE(b_.seen.wait([](Observed& s) { return s.remote_channel && s.opens == 1; }));
  Side c, d;
  ASSERT_NO_FATAL_FAILURE(start(c));
  ASSERT_NO_FATAL_FAILURE(start(d));
  // Waited for, not asserted: every close below runs whether the channels opened or not.
  const auto second = link(c, d);
  EXPECT_TRUE(c.seen.wait([](Observed& s) { return s.opens == 1; }));
  EXPECT_TRUE(d.seen.wait([](Observed& s) { return s.remote_channel && s.opens == 1; }));
  EXPECT_EQ(drawn.given(), 8) << "the SCTP decoder and encoder of each connection";
  for (Side* side : {&c, &d, &a_, &b_}) EXPECT_TRUE(closes_in_time(side->pc));
}

// Holds the thread on which webrtcbin adds a connection's SCTP encoder (its stack's own thread,
// while it makes an offer or applies a description) until the moment `let_go_in` names, or at
// most the deadline.
class HeldAtSctpEncoder {
 public:
  HeldAtSctpEncoder()
      : signal_(g_signal_lookup("element-added", GST_TYPE_BIN)),
        hook_(g_signal_add_emission_hook(signal_, 0, &HeldAtSctpEncoder::hold, this, nullptr)) {}
  ~HeldAtSctpEncoder() {
    let_go_in(std::chrono::milliseconds(0));
    g_signal_remove_emission_hook(signal_, hook_);
  }
  HeldAtSctpEncoder(const HeldAtSctpEncoder&) = delete;
  HeldAtSctpEncoder& operator=(const HeldAtSctpEncoder&) = delete;

  // Whether the encoder is being added, waiting at most the deadline.
  bool reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return reached_; });
  }
  void let_go_in(std::chrono::milliseconds pause) {
    {
      std::lock_guard lock(mu_);
      let_go_at_ = std::chrono::steady_clock::now() + pause;
    }
    cv_.notify_all();
  }

 private:
  static gboolean hold(GSignalInvocationHint*, guint n, const GValue* values, gpointer data) {
    auto* self = static_cast<HeldAtSctpEncoder*>(data);
    auto* element = n >= 2 ? static_cast<GstElement*>(g_value_get_object(&values[1])) : nullptr;
    GstElementFactory* factory = element != nullptr ? gst_element_get_factory(element) : nullptr;
    if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "sctpenc") != 0) return TRUE;
    std::unique_lock lock(self->mu_);
    self->reached_ = true;
    self->cv_.notify_all();
    if (self->cv_.wait_for(lock, kDeadline, [&] { return self->let_go_at_.has_value(); })) {
      self->cv_.wait_until(lock, *self->let_go_at_, [] { return false; });
    }
    return TRUE;
  }

  guint signal_;
  gulong hook_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;                                            // under mu_
  std::optional<std::chrono::steady_clock::time_point> let_go_at_;  // under mu_
};

// The connection is closed while its stack makes its SCTP elements (here for its first offer): the
// close waits for that step, the step completes, and the close returns.
TEST_F(TwoPeers, AConnectionClosedWhileItsStackMakesItsSctpElementsCloses) {
  HeldAtSctpEncoder held;
  ASSERT_TRUE(a_.pc->create_data_channel("okey-v1").has_value());
  // The offer of a data channel needs its transports: they are made as the offer is.
  auto [offered, offered_f] = completion<SessionDescription>();
  a_.pc->create_offer(offered);
  ASSERT_TRUE(held.reached());
  held.let_go_in(std::chrono::milliseconds(50));  // once the close below is under way
  EXPECT_TRUE(closes_in_time(a_.pc));
  EXPECT_EQ(offered_f.wait_for(kDeadline), std::future_status::ready);
}

// Counts the messages of one GLib log domain at the levels given that name a promise.
class PromiseWarnings {
 public:
  PromiseWarnings()
      : id_(g_log_set_handler("GStreamer", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL), count, this)) {}
  ~PromiseWarnings() { g_log_remove_handler("GStreamer", id_); }
  PromiseWarnings(const PromiseWarnings&) = delete;
  PromiseWarnings& operator=(const PromiseWarnings&) = delete;

  int seen() const { return seen_; }

 private:
  static void count(const gchar*, GLogLevelFlags, const gchar* message, gpointer data) {
    if (message != nullptr && std::string_view(message).find("promise") != std::string_view::npos) {
      ++static_cast<PromiseWarnings*>(data)->seen_;
    }
  }

  guint id_;
  std::atomic<int> seen_{0};
};

// The close lets the work handed to the stack finish for a while, then answers what is left as
// closed, whatever the stack does with it as it stops: here an offer held on the stack's thread
// past that while and another queued behind it. Both are answered as closed, the close returns,
// and no promise is freed unanswered.
TEST_F(TwoPeers, WorkLeftWithTheStackAtCloseIsAnsweredAsClosed) {
  const PromiseWarnings warnings;
  HeldAtSctpEncoder held;
  ASSERT_TRUE(a_.pc->create_data_channel("okey-v1").has_value());
  auto [first, first_f] = completion<SessionDescription>();
  a_.pc->create_offer(first);
  ASSERT_TRUE(held.reached());
  auto [second, second_f] = completion<SessionDescription>();
  a_.pc->create_offer(second);
  held.let_go_in(std::chrono::seconds(3));  // past the close's while
  EXPECT_TRUE(closes_in_time(a_.pc));
  for (auto* f : {&first_f, &second_f}) {
    ASSERT_EQ(f->wait_for(kDeadline), std::future_status::ready);
    const auto result = f->get();
    EXPECT_EQ(result ? std::string("an offer") : result.error(), "the connection is closed");
  }
  EXPECT_EQ(warnings.seen(), 0);
}

// Closed at once after asking for an offer: the offer's completion still runs (with the offer or
// an error), and the closed connections give back every socket and thread.
TEST(PeerConnectionClose, AStepPendingAtCloseCompletesAndNothingStaysBehind) {
  test::SerialExecutor exec;
  auto factory = make_gst_peer_factory(kLoopback);
  auto round = [&] {
    auto pc = factory->create(PeerConfig{}, exec.poster());
    ASSERT_TRUE(pc.has_value()) << pc.error();
    ASSERT_TRUE((*pc)->create_data_channel("okey-v1").has_value());
    auto [done, f] = completion<SessionDescription>();
    (*pc)->create_offer(done);
    (*pc)->close();
    ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  };
  ASSERT_NO_FATAL_FAILURE(round());  // GStreamer's shared threads start with the first one
  const test::ProcessCounts idle = test::settled_counts(0);
  for (int i = 0; i < 30; ++i) ASSERT_NO_FATAL_FAILURE(round()) << "round " << i;
  const test::ProcessCounts after = test::counts_back_to(0, idle);
  EXPECT_TRUE(after.within(idle)) << "idle: " << idle << "; after: " << after;
}

// Holds the next call of one kind of one connection at the moment it has found the connection
// open, closes that connection from another thread meanwhile, and lets the call go on once the
// close has returned or `kHeld` has passed, whichever comes first.
class CloseDuringCall {
 public:
  static constexpr auto kHeld = std::chrono::milliseconds(300);

  ~CloseDuringCall() { join(); }

  std::function<void(StackCall)> hook() {
    return [this](StackCall call) { on_call(call); };
  }

  void arm(StackCall call, std::shared_ptr<PeerConnection> target) {
    join();
    std::lock_guard lock(mu_);
    armed_ = call;
    target_ = std::move(target);
    held_ = false;
    returned_while_held_ = false;
    closed_ = std::promise<void>();
    closed_f_ = closed_.get_future();
  }

  // Whether the armed call was held, and whether the close returned while it was.
  bool held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  bool returned_while_held() {
    std::lock_guard lock(mu_);
    return returned_while_held_;
  }
  // Whether the close returned within the deadline.
  bool close_returned() { return closed_f_.valid() && closed_f_.wait_for(kDeadline) == std::future_status::ready; }

 private:
  void on_call(StackCall call) {
    std::shared_ptr<PeerConnection> target;
    {
      std::lock_guard lock(mu_);
      if (!armed_ || *armed_ != call) return;
      armed_.reset();
      target = std::move(target_);
      held_ = true;
    }
    closer_ = std::thread([this, target] {
      target->close();
      closed_.set_value();
    });
    const bool returned = closed_f_.wait_for(kHeld) == std::future_status::ready;
    std::lock_guard lock(mu_);
    returned_while_held_ = returned;
  }

  void join() {
    if (closer_.joinable()) closer_.join();
  }

  std::mutex mu_;
  std::optional<StackCall> armed_;          // under mu_
  std::shared_ptr<PeerConnection> target_;  // under mu_
  bool held_ = false;                       // under mu_
  bool returned_while_held_ = false;        // under mu_
  std::promise<void> closed_;
  std::shared_future<void> closed_f_;
  std::thread closer_;
};

class ClosedDuringACall : public TwoPeers {
 protected:
  GstPeerOptions options() const override {
    GstPeerOptions options = kLoopback;
    options.call_pause = closer_.hook();
    return options;
  }

  mutable CloseDuringCall closer_;
};

// A connection closed while one of its calls hands work to the stack: the close waits for the
// call, which uses nothing the close has freed, the call completes, and the close returns. Each
// call, on the side that offers and on the side that answers; afterwards every socket and thread
// of the closed connections is given back.
TEST_F(ClosedDuringACall, TheCloseWaitsForTheCallAndNothingStaysBehind) {
  // GStreamer's shared threads start with the first link.
  const auto first = link(a_, b_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(a_.seen.wait([](Observed& s) { return s.opens == 1; }));
  a_.pc->close();
  b_.pc->close();
  const test::ProcessCounts idle = test::settled_counts(0);

  enum class Role : std::uint8_t { offerer, answerer };
  struct Case {
    const char* row;
    Role role;
    StackCall call;
  };
  const Case cases[] = {
      {"offerer: data channel", Role::offerer, StackCall::create_data_channel},
      {"offerer: offer", Role::offerer, StackCall::create_offer},
      {"offerer: local offer", Role::offerer, StackCall::set_local_description},
      {"offerer: remote answer", Role::offerer, StackCall::set_remote_description},
      {"offerer: candidate", Role::offerer, StackCall::add_ice_candidate},
      {"answerer: remote offer", Role::answerer, StackCall::set_remote_description},
      {"answerer: answer", Role::answerer, StackCall::create_answer},
      {"answerer: local answer", Role::answerer, StackCall::set_local_description},
      {"answerer: candidate", Role::answerer, StackCall::add_ice_candidate},
  };
  for (const Case& c : cases) {
    const std::string row = c.row;
    Side offerer, answerer;
    ASSERT_NO_FATAL_FAILURE(start(offerer)) << row;
    ASSERT_NO_FATAL_FAILURE(start(answerer)) << row;
    Side& target = c.role == Role::offerer ? offerer : answerer;
    // Arms the hold for the row's call of the target; true when this step is that call.
    auto at = [&](StackCall call) {
      if (c.call != call) return false;
      closer_.arm(call, target.pc);
      return true;
    };
    std::optional<std::future<std::expected<void, std::string>>> completed;
    auto step = [&](const std::shared_ptr<PeerConnection>& pc, StackCall call, const SessionDescription& desc) {
      auto [done, f] = completion<void>();
      const bool held = pc == target.pc && at(call);
      (*pc.*(call == StackCall::set_local_description ? &PeerConnection::set_local_description
                                                      : &PeerConnection::set_remote_description))(desc, done);
      if (held) {
        completed = std::move(f);
        return false;
      }
      const auto result = await(f);
      EXPECT_TRUE(result.has_value()) << row << ": " << result.error();
      return true;
    };
    auto describe = [&](const std::shared_ptr<PeerConnection>& pc,
                        StackCall call) -> std::optional<SessionDescription> {
      auto [done, f] = completion<SessionDescription>();
      const bool held = pc == target.pc && at(call);
      if (call == StackCall::create_offer) {
        pc->create_offer(done);
      } else {
        pc->create_answer(done);
      }
      auto result = await(f);  // also when the close came during the call
      if (held) return std::nullopt;
      EXPECT_TRUE(result.has_value()) << row << ": " << result.error();
      return result ? std::optional(*result) : std::nullopt;
    };

    [&] {
      const bool channel_held = c.role == Role::offerer && at(StackCall::create_data_channel);
      const auto channel = offerer.pc->create_data_channel("okey-v1");
      if (channel_held) return;
      ASSERT_TRUE(channel.has_value()) << row;
      const auto offer = describe(offerer.pc, StackCall::create_offer);
      if (!offer) return;
      if (!step(offerer.pc, StackCall::set_local_description, *offer)) return;
      if (!step(answerer.pc, StackCall::set_remote_description, *offer)) return;
      const auto answer = describe(answerer.pc, StackCall::create_answer);
      if (!answer) return;
      if (!step(answerer.pc, StackCall::set_local_description, *answer)) return;
      if (!step(offerer.pc, StackCall::set_remote_description, *answer)) return;
      // The first candidate of the other side, once it has gathered its own.
      Side& other = &target == &offerer ? answerer : offerer;
      ASSERT_TRUE(other.seen.wait([](Observed& s) { return !s.candidates.empty(); })) << row;
      IceCandidate candidate;
      other.seen.update([&](Observed& s) { candidate = s.candidates.front(); });
      auto [done, f] = completion<void>();
      ASSERT_TRUE(at(StackCall::add_ice_candidate)) << row;
      target.pc->add_ice_candidate(candidate, done);
      completed = std::move(f);
    }();

    EXPECT_TRUE(closer_.held()) << row;
    EXPECT_TRUE(closer_.close_returned()) << row;
    EXPECT_FALSE(closer_.returned_while_held()) << row << ": the close did not wait for the call";
    if (completed) {
      EXPECT_EQ(completed->wait_for(kDeadline), std::future_status::ready) << row;
    }
    offerer.pc->close();
    answerer.pc->close();
  }
  const test::ProcessCounts after = test::counts_back_to(0, idle);
  EXPECT_TRUE(after.within(idle)) << "idle: " << idle << "; after: " << after;
}

// Two peers with a TURN server connect, logging at the filter VELTROM_LOG sets; exits 0 when
// they did.
void connect_and_log() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::exit(2);  // the log is read from its file
  core::install_logging();
  route_platform_logs(core::log_filter_from_environment());
  test::SerialExecutor exec;
  auto factory = make_gst_peer_factory(kLoopback);
  // No STUN or TURN server answers there: the peers connect over their host candidates.
  const test::ClosedPort no_server(test::ClosedPort::Kind::udp);
  const std::string server = "127.0.0.1:" + std::to_string(no_server.port());
  const PeerConfig config{{{{"stun:" + server, "turn:" + server + "?transport=udp"}, "alice", "s3cret-pass"}},
                          IceTransportPolicy::all};
  auto a = *factory->create(config, exec.poster());
  auto b = *factory->create(config, exec.poster());
  std::promise<void> opened;
  auto channel = *a->create_data_channel("okey-v1");
  channel->set_open_handler([&] { opened.set_value(); });
  a->set_ice_candidate_handler([&](std::optional<IceCandidate> c) {
    if (c) b->add_ice_candidate(*c, [](std::expected<void, std::string>) {});
  });
  b->set_ice_candidate_handler([&](std::optional<IceCandidate> c) {
    if (c) a->add_ice_candidate(*c, [](std::expected<void, std::string>) {});
  });
  auto step = [](auto start) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    start([p](auto) { p->set_value(); });
    if (f.wait_for(kDeadline) != std::future_status::ready) std::exit(3);
  };
  SessionDescription offer, answer;
  step([&](auto done) {
    a->create_offer([&, done](std::expected<SessionDescription, std::string> r) {
      offer = *r;
      done(0);
    });
  });
  step([&](auto done) { a->set_local_description(offer, [done](auto) { done(0); }); });
  step([&](auto done) { b->set_remote_description(offer, [done](auto) { done(0); }); });
  step([&](auto done) {
    b->create_answer([&, done](std::expected<SessionDescription, std::string> r) {
      answer = *r;
      done(0);
    });
  });
  step([&](auto done) { b->set_local_description(answer, [done](auto) { done(0); }); });
  step([&](auto done) { a->set_remote_description(answer, [done](auto) { done(0); }); });
  if (opened.get_future().wait_for(kDeadline) != std::future_status::ready) std::exit(4);
  a->close();
  b->close();
  std::exit(0);
}

// GStreamer's messages reach the log file; those of the WebRTC elements (descriptions with
// their ICE passwords, TURN URIs with credentials) stay out unless asked for.
TEST(PeerConnectionLogsDeathTest, NoDescriptionsOrCredentialsInTheLog) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const bool asked : {false, true}) {
    test::TempDir dir;
    test::ScopedEnv app("APPDATA", dir.path().c_str());
    test::ScopedEnv filter("VELTROM_LOG", "trace");
    test::ScopedEnv debug("VELTROM_WEBRTC_DEBUG", asked ? "1" : nullptr);
    EXPECT_EXIT(connect_and_log(), ::testing::ExitedWithCode(0), "");
    const std::string log = test::read_file(dir.path() / "tr.veltrom.desktop.kesto" / "veltrom.log");
    EXPECT_NE(log.find("GST_"), std::string::npos) << "GStreamer is not routed to the log";
    EXPECT_EQ(log.find("s3cret-pass") != std::string::npos, asked);
    EXPECT_EQ(log.find("ice-pwd") != std::string::npos, asked);
  }
}

// At the default filter a link adds a few lines to the log at most: GStreamer's own info and
// debug records (states, pads, caps, over a thousand lines) enter when a directive names their
// category or the level alone asks for debug.
TEST(PeerConnectionLogsDeathTest, ALinkAddsLittleToTheLogUnlessGstreamerIsAskedFor) {
  GTEST_FLAG_SET(death_test_style, "fast");
  constexpr std::size_t kMostByDefault = 8 * 1024;
  struct Case {
    const char* filter;  // nullptr: the default
    const char* record;  // a record that must be in the log, or nullptr
  };
  const Case cases[] = {
      {nullptr, nullptr},
      {"info,veltrom_desktop_kesto_lib=debug,GST_STATES=info", " INFO GST_STATES: "},
      {"info,veltrom_desktop_kesto_lib=debug,GST_PADS=debug", "DEBUG GST_PADS: "},
      {"debug", "DEBUG GST_"},
  };
  for (const Case& c : cases) {
    const std::string name = c.filter ? c.filter : "the default";
    test::TempDir dir;
    test::ScopedEnv app("APPDATA", dir.path().c_str());
    test::ScopedEnv filter("VELTROM_LOG", c.filter);
    EXPECT_EXIT(connect_and_log(), ::testing::ExitedWithCode(0), "") << name;
    const std::string log = test::read_file(dir.path() / "tr.veltrom.desktop.kesto" / "veltrom.log");
    if (c.record == nullptr) {
      EXPECT_LE(log.size(), kMostByDefault) << log;
      EXPECT_EQ(log.find(" INFO GST_"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(c.record), std::string::npos) << name << ":\n" << log.substr(0, 4096);
    }
  }
}

}  // namespace
}  // namespace veltrom::platform
