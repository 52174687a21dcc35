// okey_transport_open and okey_transport_signal through the dispatcher, over the in-memory
// WebRTC stack, with seat grants signed by a test key.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "commands/okey_game_cmds.hpp"
#include "commands/okey_transport_cmds.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/page_emitter.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "okey_transport/game_runtime.hpp"
#include "okey_transport/peer.hpp"
#include "okey_transport/transport.hpp"
#include "platform/peer_connection_fake.hpp"
#include "runtime/runtime.hpp"
#include "session/session_manager.hpp"
#include "support/deadlines.hpp"
#include "support/grant_signer.hpp"
#include "support/transport_marks.hpp"

namespace veltrom::commands {
namespace {

using namespace std::chrono_literals;
using namespace okey_transport;

const std::string kMatch = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kMe = 42;

std::string quoted(const std::string& s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

class OkeyTransportCommands : public ::testing::Test {
 protected:
  OkeyTransportCommands() {
    auto created = Transport::create(factory_);
    state_.transport = created.transport;
    receivers_.emplace(std::move(created.receivers));
    state_.roster_key = signer_.public_key_hex();
    sign_in();
    register_okey_transport_commands(table_);
    register_okey_game_commands(table_);
  }

  ~OkeyTransportCommands() override {
    for (const auto& c : factory_->connections()) c->close();
  }

  void sign_in() {
    state_.sessions->locked([](session::SessionRecord& r) { r.user = session::PublicUser{.id = kMe}; });
  }
  void sign_out() {
    state_.sessions->locked([](session::SessionRecord& r) { r.user.reset(); });
  }

  // A grant for `seat` among `seats` (user ids, 0 for an empty seat), valid now.
  std::string grant(std::uint8_t seat, std::array<std::int64_t, 4> seats, bool started = false,
                    const std::string& match = kMatch) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string list;
    for (std::size_t i = 0; i < 4; ++i) {
      if (i) list += ",";
      list += seats[i] ? std::to_string(seats[i]) : "null";
    }
    const std::string payload = "{\"v\":1,\"matchId\":" + quoted(match) + ",\"userId\":" + std::to_string(kMe) +
                                ",\"seat\":" + std::to_string(seat) + ",\"serverId\":9,\"seats\":[" + list +
                                "],\"started\":" + (started ? "true" : "false") +
                                ",\"issuedAt\":" + std::to_string(now) + ",\"expiresAt\":" + std::to_string(now + 30) +
                                ",\"nonce\":\"n" + std::to_string(++nonce_) + "\"}";
    return "{\"payload\":" + quoted(payload) + ",\"signature\":\"" + signer_.sign_hex(payload) + "\"}";
  }

  dispatch::Answer call(const std::string& cmd, const std::string& args_json) {
    auto payload = json::parse(args_json);
    EXPECT_TRUE(payload) << args_json;
    std::promise<dispatch::Answer> answered;
    auto done = answered.get_future();
    dispatcher_.handle(
        dispatch::Call{cmd, *payload, "main", [&answered](dispatch::Answer a) { answered.set_value(std::move(a)); }});
    return done.get();
  }

  // The command started; its answer comes through the future. `then` runs as it answers.
  std::future<dispatch::Answer> start(const std::string& cmd, const std::string& args_json,
                                      std::function<void()> then = nullptr) {
    auto payload = json::parse(args_json);
    EXPECT_TRUE(payload) << args_json;
    auto answered = std::make_shared<std::promise<dispatch::Answer>>();
    auto done = answered->get_future();
    dispatcher_.handle(dispatch::Call{cmd, *payload, "main", [answered, then = std::move(then)](dispatch::Answer a) {
                                        if (then) then();
                                        answered->set_value(std::move(a));
                                      }});
    return done;
  }

  static std::string open_args(const std::string& grant_json, const std::string& extra = "",
                               const std::string& match = kMatch) {
    return "{\"args\":{\"matchId\":" + quoted(match) + ",\"grant\":" + grant_json + extra + "}}";
  }

  dispatch::Answer open(const std::string& grant_json, const std::string& extra = "",
                        const std::string& match = kMatch) {
    return call("okey_transport_open", open_args(grant_json, extra, match));
  }

  dispatch::Answer close(const std::string& match) {
    return call("okey_transport_close", "{\"matchId\":" + quoted(match) + "}");
  }

  dispatch::Answer signal(const std::string& signal_json) {
    return call("okey_transport_signal", "{\"signal\":" + signal_json + "}");
  }

  std::vector<SignalOut> drain_signals() {
    std::vector<SignalOut> out;
    const auto deadline = std::chrono::steady_clock::now() + 150ms;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto s = receivers_->signals.try_recv()) {
        out.push_back(std::move(*s));
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return out;
  }

  // Queues a mark on the signal and state channels: what is queued after it came later.
  void mark() { test::mark_transport(state_.transport->signal_tx, state_.transport->state_tx); }

  // The signals and states of the match queued after the last mark, taking everything queued.
  std::vector<std::string> told_after_mark(const std::string& match) {
    return test::told_after_mark(receivers_->signals, receivers_->states, match);
  }

  // Waits until the work that the connection queued for its handlers so far has run: a step
  // completion queued behind it has come back.
  static void settle(const std::shared_ptr<platform::FakePeerConnection>& connection) {
    auto done = std::make_shared<std::promise<void>>();
    auto settled = done->get_future();
    connection->create_offer([done](std::expected<platform::SessionDescription, std::string>) { done->set_value(); });
    EXPECT_EQ(settled.wait_for(test::stretched(10s)), std::future_status::ready);
  }

  // The answer as the page reads it: the result's JSON text, or the error text after "error: ".
  static std::string text(const dispatch::Answer& answer) { return answer ? *answer : "error: " + answer.error(); }

  static bool answered(const std::future<dispatch::Answer>& answer) {
    return answer.valid() && answer.wait_for(0s) == std::future_status::ready;
  }
  static bool answered_in_time(const std::future<dispatch::Answer>& answer) {
    return answer.valid() && answer.wait_for(test::stretched(10s)) == std::future_status::ready;
  }

  // Waits for `done`, at most a deadline; whether it came.
  template <class F>
  static bool eventually(F done) {
    const auto deadline = std::chrono::steady_clock::now() + test::stretched(10s);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  std::optional<MatchRuntime> runtime(const std::string& match = kMatch) {
    return rt::block_on(runtime_, [&]() -> rt::Task<std::optional<MatchRuntime>> {
      auto guard = co_await state_.games->lock.lock();
      auto it = state_.games->matches.find(match);
      if (it == state_.games->matches.end()) co_return std::nullopt;
      co_return it->second;
    }());
  }

  // Every worker of a runtime busy until `release` (or the end of the holder): the calls handed to
  // the dispatcher meanwhile wait to start, and start together then.
  class HeldWorkers {
   public:
    HeldWorkers(rt::Runtime& runtime, int workers) {
      std::shared_future<void> gate = gate_.get_future().share();
      auto started = std::make_shared<std::atomic<int>>(0);
      for (int i = 0; i < workers; ++i) {
        runtime.post([gate, started] {
          ++*started;
          (void)gate.wait_for(test::stretched(10s));
        });
      }
      EXPECT_TRUE(eventually([&] { return started->load() == workers; }));
    }
    HeldWorkers(const HeldWorkers&) = delete;
    HeldWorkers& operator=(const HeldWorkers&) = delete;
    ~HeldWorkers() { release(); }

    void release() {
      if (!released_) gate_.set_value();
      released_ = true;
    }

   private:
    std::promise<void> gate_;
    bool released_ = false;
  };

  // The places of the match's calls pass once their answers have been given: eventually none.
  bool places_given_back(const std::string& match) {
    return eventually([&] { return dispatcher_.places_held(kMatchOrder, match) == 0; });
  }

  const dispatch::Answer ok = std::string("null");
  static dispatch::Answer error(const std::string& text) { return std::unexpected("invalid input: " + text); }

  static constexpr int kWorkers = 2;
  rt::Runtime runtime_{{.workers = kWorkers}};
  std::shared_ptr<platform::FakePeerFactory> factory_ = std::make_shared<platform::FakePeerFactory>();
  app::ManagedState state_;
  std::optional<Transport::Receivers> receivers_;
  test::GrantSigner signer_;
  int nonce_ = 0;
  dispatch::NullEmitter events_;
  dispatch::CommandTable table_;
  dispatch::Dispatcher dispatcher_{table_, state_, runtime_, events_};
};

TEST_F(OkeyTransportCommands, OpenRegistersTheLinksAndAClientRuntime) {
  factory_->set_auto_connect(false);
  EXPECT_EQ(open(grant(1, {7, kMe, 8, 0}, true)), ok);

  std::vector<std::uint8_t> offered;
  for (const auto& s : drain_signals()) {
    EXPECT_EQ(s.kind, SignalKind::offer);
    offered.push_back(s.to_seat);
  }
  EXPECT_EQ(offered, std::vector<std::uint8_t>{2});
  EXPECT_EQ(factory_->connections().size(), 2u);
  EXPECT_EQ(state_.transport->links.at(kMatch).seat, 1);

  auto r = runtime();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->role, RuntimeRole::Client);
  EXPECT_EQ(r->seat, 1);
  EXPECT_EQ(r->vacant, (std::array<bool, 4>{false, false, false, true}));
  ASSERT_TRUE(r->follower);
  EXPECT_EQ(r->follower->host_seat, std::optional<okey::Seat>(0));
  EXPECT_EQ(r->follower->version, 0u);
}

TEST_F(OkeyTransportCommands, OpenRefusals) {
  const std::string nine = [] {
    std::string s = ",\"iceServers\":[";
    for (int i = 0; i < 9; ++i) s += std::string(i ? "," : "") + "{\"urls\":[\"stun:h\"]}";
    return s + "]";
  }();
  const struct {
    const char* name;
    std::string grant;
    std::string extra;
    std::string match;
    std::string text;
  } cases[] = {
      {"seat of another user", grant(1, {7, 8, 9, 0}), "", kMatch, "okey roster: seat_mismatch"},
      {"upper-case match id", grant(0, {kMe, 7, 0, 0}, false, "0123456789ABCDEF0123456789abcdef"), "",
       "0123456789ABCDEF0123456789abcdef", "okey roster: match_id"},
      {"nine servers", grant(0, {kMe, 7, 0, 0}), nine, kMatch, "okey transport: ice_count"},
      {"bad url", grant(0, {kMe, 7, 0, 0}), ",\"iceServers\":[{\"urls\":[\"turns\"]}]", kMatch,
       "okey transport: ice_url"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open(c.grant, c.extra, c.match), error(c.text)) << c.name;
    // A grant that passed its check stays spent, whatever failed after it.
    if (std::string(c.text).starts_with("okey transport")) {
      EXPECT_EQ(open(c.grant, "", c.match), error("okey roster: roster_replay")) << c.name;
    }
  }
  EXPECT_TRUE(state_.transport->links.empty());
  EXPECT_FALSE(runtime());
}

TEST_F(OkeyTransportCommands, OpenWithoutASessionLeavesTheGrantUnspent) {
  const std::string g = grant(0, {kMe, 7, 0, 0});
  sign_out();
  EXPECT_EQ(open(g), error("oturum gerekli"));
  sign_in();
  EXPECT_EQ(open(g), ok);
  EXPECT_EQ(open(g), error("okey roster: roster_replay"));
}

TEST_F(OkeyTransportCommands, OpeningAnOpenMatchAgain) {
  ASSERT_EQ(open(grant(0, {kMe, 7, 0, 0})), ok);
  EXPECT_EQ(open(grant(0, {kMe, 7, 8, 0})), error("okey transport: already_open"));
  EXPECT_EQ(state_.transport->links.at(kMatch).peers.size(), 1u);
  EXPECT_EQ(factory_->connections().size(), 1u);

  // A match the registry knows but the transport does not: refused before any link is made, so
  // nothing is told for it; the registry's runtime is untouched.
  const std::string other = "ffffffffffffffffffffffffffffffff";
  auto host = MatchRuntime::client(other, 0);
  host.role = RuntimeRole::Host;
  ASSERT_TRUE(rt::block_on(runtime_, insert_if_absent(*state_.games, host)));
  const std::string g = grant(0, {kMe, 7, 8, 0}, false, other);
  EXPECT_EQ(open(g, "", other), error("okey transport: already_open"));
  EXPECT_EQ(open(g, "", other), error("okey roster: roster_replay"));
  EXPECT_FALSE(state_.transport->links.contains(other));
  EXPECT_EQ(factory_->connections().size(), 1u);
  while (auto s = receivers_->signals.try_recv()) EXPECT_NE(s->match_id, other);
  EXPECT_EQ(runtime(other)->role, RuntimeRole::Host);
  EXPECT_EQ(open(grant(2, {7, 8, kMe, 0}, false, other), "", other), error("okey transport: already_open"));
}

// A close that comes while the match opens, at each step of the open and in both roles, waits
// for the open and then closes what it made: the page sees "opened, then closed", nothing of the
// match is left or told afterwards, and the match opens again.
TEST_F(OkeyTransportCommands, ACloseWhileTheMatchOpensClosesWhatTheOpenMade) {
  factory_->set_auto_connect(false);
  const struct {
    const char* name;
    std::uint8_t seat;
    std::array<std::int64_t, 4> seats;
    std::size_t peers;
    OpenStep step;
  } rows[] = {
      {"seat 0 offering, grant verified", 0, {kMe, 7, 8, 0}, 2, OpenStep::grant_verified},
      {"seat 0 offering, links stored", 0, {kMe, 7, 8, 0}, 2, OpenStep::links_stored},
      {"seat 0 offering, runtime registered", 0, {kMe, 7, 8, 0}, 2, OpenStep::runtime_inserted},
      {"seat 3 answering, grant verified", 3, {7, 8, 9, kMe}, 3, OpenStep::grant_verified},
      {"seat 3 answering, links stored", 3, {7, 8, 9, kMe}, 3, OpenStep::links_stored},
      {"seat 3 answering, runtime registered", 3, {7, 8, 9, kMe}, 3, OpenStep::runtime_inserted},
  };
  char last = '0';
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string match = kMatch.substr(0, 31) + last++;
    const std::size_t made = factory_->connections().size();
    std::future<dispatch::Answer> closed;
    state_.transport->open_pause = [&](std::string_view id, OpenStep step) {
      if (id != match || step != row.step) return;
      closed = start("okey_transport_close", "{\"matchId\":" + quoted(match) + "}", [this] { mark(); });
      // The close has taken its place behind the open's as it was read.
      EXPECT_EQ(dispatcher_.places_held(kMatchOrder, match), 2u);
    };
    auto opened = start("okey_transport_open", open_args(grant(row.seat, row.seats, false, match), "", match));
    ASSERT_TRUE(answered_in_time(opened));
    ASSERT_TRUE(answered_in_time(closed));
    state_.transport->open_pause = nullptr;
    EXPECT_EQ(text(opened.get()), "null");
    EXPECT_EQ(text(closed.get()), "null");

    EXPECT_FALSE(state_.transport->links.contains(match));
    EXPECT_FALSE(runtime(match));
    EXPECT_TRUE(places_given_back(match));
    const auto connections = factory_->connections();
    ASSERT_EQ(connections.size(), made + row.peers);
    for (std::size_t i = made; i < connections.size(); ++i) {
      EXPECT_TRUE(connections[i]->closed()) << i - made;
      settle(connections[i]);
    }
    EXPECT_EQ(told_after_mark(match), std::vector<std::string>{});

    EXPECT_EQ(text(open(grant(row.seat, row.seats, false, match), "", match)), "null");
    EXPECT_EQ(text(close(match)), "null");
  }
}

// A runtime registered while the open makes its links (by something that takes no place in the
// match's order): the open takes its own link back out and closes it before it refuses.
TEST_F(OkeyTransportCommands, ARuntimeRegisteredWhileTheLinksAreMadeTakesTheOpensLinksBack) {
  factory_->set_auto_connect(false);
  state_.transport->open_pause = [&](std::string_view, OpenStep step) {
    if (step != OpenStep::links_stored) return;
    auto host = MatchRuntime::client(kMatch, 0);
    host.role = RuntimeRole::Host;
    auto inserted = std::async(
        std::launch::async, [&] { return rt::block_on(runtime_, insert_if_absent(*state_.games, std::move(host))); });
    ASSERT_EQ(inserted.wait_for(test::stretched(10s)), std::future_status::ready);
    EXPECT_TRUE(inserted.get());
  };
  EXPECT_EQ(open(grant(3, {7, 8, 9, kMe})), error("okey transport: already_open"));
  state_.transport->open_pause = nullptr;

  EXPECT_FALSE(state_.transport->links.contains(kMatch));
  EXPECT_EQ(runtime()->role, RuntimeRole::Host);
  EXPECT_TRUE(places_given_back(kMatch));
  ASSERT_EQ(factory_->connections().size(), 3u);
  for (const auto& c : factory_->connections()) EXPECT_TRUE(c->closed());
  EXPECT_FALSE(receivers_->signals.try_recv());
}

// Two commands of one match handed to the dispatcher together, as a page sends them in one write,
// while every worker of the runtime is held busy: their bodies may start only once the workers
// are let go, both at once, and they still act in the order they were read. "opened" rows open
// the match at seat 0 first; afterwards the next open finds what the pair left.
TEST_F(OkeyTransportCommands, CommandsOfOneMatchSentTogetherActInTheOrderRead) {
  enum class Left : std::uint8_t { nothing, client, host };
  const std::string not_open = "error: invalid input: okey transport: not_open";
  const std::string no_match = "error: invalid input: okey game: NoMatch";
  const struct {
    const char* name;
    bool opened;
    const char* first;
    const char* second;
    std::string first_answer;
    std::string second_answer;
    Left left;
  } rows[] = {
      {"open, close", false, "open", "close", "null", "null", Left::nothing},
      {"close, open", false, "close", "open", not_open, "null", Left::client},
      {"start, close", true, "start", "close", "null", "null", Left::nothing},
      {"close, start", true, "close", "start", "null", no_match, Left::nothing},
      {"open, start", false, "open", "start", "null", "null", Left::host},
      {"start, open", false, "start", "open", no_match, "null", Left::client},
  };
  char last = '0';
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string match = kMatch.substr(0, 31) + last++;
    const auto send = [&](std::string_view what) {
      if (what == "open")
        return start("okey_transport_open", open_args(grant(0, {kMe, 7, 0, 0}, false, match), "", match));
      return start(what == "close" ? "okey_transport_close" : "okey_game_start", "{\"matchId\":" + quoted(match) + "}");
    };
    if (row.opened) {
      ASSERT_EQ(open(grant(0, {kMe, 7, 0, 0}, false, match), "", match), ok);
    }

    HeldWorkers held(runtime_, kWorkers);
    auto first = send(row.first);
    auto second = send(row.second);
    EXPECT_EQ(dispatcher_.places_held(kMatchOrder, match), 2u);
    held.release();
    ASSERT_TRUE(answered_in_time(first));
    ASSERT_TRUE(answered_in_time(second));
    EXPECT_EQ(text(first.get()), row.first_answer);
    EXPECT_EQ(text(second.get()), row.second_answer);

    EXPECT_EQ(state_.transport->links.contains(match), row.left != Left::nothing);
    const auto left = runtime(match);
    EXPECT_EQ(left.has_value(), row.left != Left::nothing);
    if (left) {
      EXPECT_EQ(left->role, row.left == Left::host ? RuntimeRole::Host : RuntimeRole::Client);
    }
    EXPECT_TRUE(places_given_back(match));

    const auto again = open(grant(0, {kMe, 7, 0, 0}, false, match), "", match);
    EXPECT_EQ(text(again), row.left == Left::nothing ? "null" : "error: invalid input: okey transport: already_open");
    EXPECT_EQ(text(close(match)), "null");
    EXPECT_FALSE(state_.transport->links.contains(match));
    EXPECT_FALSE(runtime(match));
  }
}

TEST_F(OkeyTransportCommands, AStackFailureShowsOnlyItsCode) {
  factory_->set_fault([](const platform::FakePeerConnection*, platform::FakeStep step) {
    return step == platform::FakeStep::create_offer ? std::optional<std::string>("offer failed: secret detail")
                                                    : std::nullopt;
  });
  EXPECT_EQ(open(grant(0, {kMe, 7, 0, 0})), error("okey transport: peer"));
  EXPECT_TRUE(state_.transport->links.empty());
  for (const auto& c : factory_->connections()) EXPECT_TRUE(c->closed());
}

TEST_F(OkeyTransportCommands, SignalRefusals) {
  factory_->set_auto_connect(false);
  ASSERT_EQ(open(grant(1, {7, kMe, 8, 0})), ok);
  drain_signals();
  const std::string m = "\"matchId\":" + quoted(kMatch);
  const std::string big_sdp = "v=0" + std::string(12001 - 3, 'x');
  const struct {
    std::string signal;
    std::string text;
  } cases[] = {
      {"{\"matchId\":\"ffffffffffffffffffffffffffffffff\",\"fromSeat\":0,\"kind\":\"offer\",\"sdp\":\"v=0\"}",
       "okey transport: not_open"},
      {"{\"matchId\":\"0123456789ABCDEF0123456789abcdef\",\"fromSeat\":0,\"kind\":\"offer\",\"sdp\":\"v=0\"}",
       "okey transport: not_open"},
      {"{" + m + ",\"fromSeat\":1,\"kind\":\"offer\",\"sdp\":\"v=0\"}", "okey transport: seat_or_payload"},
      {"{" + m + ",\"fromSeat\":4,\"kind\":\"offer\",\"sdp\":\"v=0\"}", "okey transport: seat_or_payload"},
      {"{" + m + ",\"fromSeat\":255,\"kind\":\"answer\",\"sdp\":\"v=0\"}", "okey transport: seat_or_payload"},
      {"{" + m + ",\"fromSeat\":3,\"kind\":\"offer\",\"sdp\":\"v=0\"}", "okey transport: not_open"},
      {"{" + m + ",\"fromSeat\":0,\"kind\":\"offer\"}", "okey transport: seat_or_payload"},
      {"{" + m + ",\"fromSeat\":0,\"kind\":\"offer\",\"sdp\":\"\"}", "okey transport: seat_or_payload"},
      {"{" + m + ",\"fromSeat\":0,\"kind\":\"offer\",\"sdp\":\"" + big_sdp + "\"}", "okey transport: seat_or_payload"},
      {"{" + m + ",\"fromSeat\":2,\"kind\":\"answer\",\"sdp\":null}", "okey transport: seat_or_payload"},
      {"{" + m + ",\"fromSeat\":0,\"kind\":\"ice\",\"sdp\":\"v=0\"}", "okey transport: seat_or_payload"},
      {"{" + m + ",\"fromSeat\":0,\"kind\":\"ice\",\"candidate\":{\"candidate\":\"\"}}",
       "okey transport: seat_or_payload"},
      {"{" + m + ",\"fromSeat\":0,\"kind\":\"ice\",\"candidate\":{\"candidate\":\"Candidate:1\"}}",
       "okey transport: seat_or_payload"},
  };
  for (const auto& c : cases) EXPECT_EQ(signal(c.signal), error(c.text)) << c.signal;
  EXPECT_TRUE(drain_signals().empty());

  // Reading comes first, then the session.
  EXPECT_EQ(signal("{" + m + ",\"fromSeat\":256,\"kind\":\"ice\"}"),
            std::unexpected(std::string("invalid args `signal` for command `okey_transport_signal`: "
                                        "invalid value: integer `256`, expected u8")));
  sign_out();
  EXPECT_EQ(signal("{" + m + ",\"fromSeat\":0,\"kind\":\"offer\",\"sdp\":\"v=0\"}"), error("oturum gerekli"));
}

TEST_F(OkeyTransportCommands, SignalsReachTheirPeer) {
  factory_->set_auto_connect(false);
  ASSERT_EQ(open(grant(1, {7, kMe, 8, 0})), ok);
  drain_signals();
  const std::string m = "\"matchId\":" + quoted(kMatch);
  auto to_seat0 = std::dynamic_pointer_cast<platform::FakePeerConnection>(
      state_.transport->links.at(kMatch).peers.at(0)->connection);

  // A candidate before the offer waits; "candidate:" alone passes the check.
  EXPECT_EQ(signal("{" + m + ",\"fromSeat\":0,\"kind\":\"ice\",\"candidate\":{\"candidate\":\"candidate:\"}}"), ok);
  EXPECT_TRUE(to_seat0->added_candidates().empty());

  // The offer is applied, the candidate added, and exactly one answer goes to seat 0. The
  // candidate member of an offer is not looked at; an SDP of 12,000 bytes passes.
  const std::string sdp = "v=0" + std::string(12000 - 3, 'x');
  EXPECT_EQ(signal("{" + m + ",\"fromSeat\":0,\"kind\":\"offer\",\"sdp\":\"" + sdp +
                   "\",\"candidate\":{\"candidate\":\"\"}}"),
            ok);
  EXPECT_EQ(to_seat0->remote_description()->sdp, sdp);
  ASSERT_EQ(to_seat0->added_candidates().size(), 1u);
  EXPECT_EQ(to_seat0->added_candidates()[0].candidate, "candidate:");
  const auto out = drain_signals();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, SignalKind::answer);
  EXPECT_EQ(out[0].to_seat, 0);

  // Later candidates go to the connection at once, with their mid and m-line index.
  EXPECT_EQ(signal("{" + m +
                   ",\"fromSeat\":0,\"kind\":\"ice\",\"candidate\":{\"candidate\":\"candidate:2 1 UDP 1 "
                   "127.0.0.1 9 typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0}}"),
            ok);
  ASSERT_EQ(to_seat0->added_candidates().size(), 2u);
  EXPECT_EQ(to_seat0->added_candidates()[1].sdp_mid, std::optional<std::string>("0"));
  EXPECT_EQ(to_seat0->added_candidates()[1].sdp_mline_index, std::optional<std::uint16_t>(0));

  // An answer from the higher seat to this side's offer.
  EXPECT_EQ(signal("{" + m + ",\"fromSeat\":2,\"kind\":\"answer\",\"sdp\":\"v=0\\r\\n\"}"), ok);
  EXPECT_TRUE(drain_signals().empty());

  // A step the stack refuses.
  factory_->set_fault([](const platform::FakePeerConnection*, platform::FakeStep step) {
    return step == platform::FakeStep::parse_description ? std::optional<std::string>("bozuk") : std::nullopt;
  });
  EXPECT_EQ(signal("{" + m + ",\"fromSeat\":2,\"kind\":\"answer\",\"sdp\":\"v=0\"}"), error("okey transport: peer"));
}

}  // namespace
}  // namespace veltrom::commands
