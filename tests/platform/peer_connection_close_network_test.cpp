// What the close of a webrtcbin connection leaves of its ICE agent: nothing, however late the
// agent's thread ran what it had deferred; and what the lookups that the close ends write to the
// log: nothing.
//
// The agent defers its lookups of the STUN and TURN servers to sources on its own main context,
// and each lookup's answer comes back as a source there. GStreamer's ICE transport stops that
// context's loop as the connection's pipeline goes. A busy agent thread that runs the deferred
// lookups only after the loop was told to stop leaves their answers queued on a context nobody
// runs any more; each answer holds the context and its wake-up descriptor. The cases here hold the
// agent's thread until its loop was told to stop, then let it run what it had deferred once.
#include <dlfcn.h>
#include <gio/gio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/name_resolver.hpp"
#include "platform/peer_connection_gst.hpp"
#include "support/closed_port.hpp"
#include "support/deadlines.hpp"
#include "support/log_capture.hpp"
#include "support/name_server.hpp"
#include "support/process_counts.hpp"
#include "support/resolver_namespace.hpp"
#include "support/serial_executor.hpp"

namespace {

// The main contexts whose loop was told to stop, in this process.
struct LoopsStopped {
  std::mutex mu;
  std::condition_variable cv;
  std::set<GMainContext*> contexts;
};

LoopsStopped& loops_stopped() {
  static auto* stopped = new LoopsStopped;
  return *stopped;
}

}  // namespace

// GStreamer's ICE transport stops its agent's loop with g_main_loop_quit; this program's own
// definition is the one the libraries it loads call. It stops the loop, then tells the context.
extern "C" void g_main_loop_quit(GMainLoop* loop) {
  using Quit = void (*)(GMainLoop*);
  static const auto glib_quit = reinterpret_cast<Quit>(dlsym(RTLD_NEXT, "g_main_loop_quit"));
  GMainContext* context = g_main_loop_get_context(loop);
  glib_quit(loop);
  LoopsStopped& stopped = loops_stopped();
  {
    std::lock_guard lock(stopped.mu);
    stopped.contexts.insert(context);
  }
  stopped.cv.notify_all();
}

namespace veltrom::platform {
namespace {

using namespace std::chrono_literals;
using test::TestNameServer;
const auto kDeadline = test::stretched(20s);

// Holds the thread of each ICE agent made, from the agent's first moment, until the agent's loop
// was told to stop; then runs what the agent deferred meanwhile, once, as a busy thread would run
// it late, and lets the loop end.
class AgentThreadHold {
 public:
  GstPeerOptions options() {
    GstPeerOptions out{.local_addresses = {"127.0.0.1"}};
    out.agent_context_made = [this](GMainContext* context) { hold(context); };
    return out;
  }

  // Waits until every thread held was let go; false: one was still held at the deadline (its
  // loop was never told to stop).
  bool all_let_go() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [this] { return held_ == 0; });
  }

  // How many of the threads let go found their loop told to stop (the others waited in vain).
  int saw_their_loop_stop() {
    std::lock_guard lock(mu_);
    return saw_stop_;
  }

 private:
  void hold(GMainContext* context) {
    {
      std::lock_guard lock(mu_);
      ++held_;
    }
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_HIGH);
    // Only this object passes through GLib (what it holds is read under its lock): the context is
    // the one the source runs on.
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          static_cast<AgentThreadHold*>(data)->held_until_stopped(g_source_get_context(g_main_current_source()));
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source, context);
    g_source_unref(source);
  }

  // On the agent's thread.
  void held_until_stopped(GMainContext* context) {
    LoopsStopped& stopped = loops_stopped();
    bool saw = false;
    {
      std::unique_lock lock(stopped.mu);
      saw = stopped.cv.wait_for(lock, kDeadline, [&] { return stopped.contexts.contains(context); });
      stopped.contexts.erase(context);
    }
    // What the agent deferred runs now; what it queues in turn (the lookups' answers) is left for
    // the loop's next round, which does not come.
    if (saw) g_main_context_iteration(context, FALSE);
    // Told under the lock: the waiter may let this object go as soon as it sees the count.
    std::lock_guard lock(mu_);
    --held_;
    if (saw) ++saw_stop_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  int saw_stop_ = 0;
};

template <class T>
std::pair<Completion<T>, std::future<std::expected<T, std::string>>> completion() {
  auto p = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto f = p->get_future();
  return {[p](std::expected<T, std::string> r) { p->set_value(std::move(r)); }, std::move(f)};
}

// Opens a connection as the host and waits until it gathers (its first candidate): the agent has
// deferred its servers' lookups by then.
std::shared_ptr<PeerConnection> open_gathering(PeerFactory& factory, const PeerConfig& config, SerialPost post) {
  auto created = factory.create(config, std::move(post));
  if (!created) {
    ADD_FAILURE() << created.error();
    return nullptr;
  }
  std::shared_ptr<PeerConnection> pc = *created;
  auto gathering = std::make_shared<std::promise<void>>();
  auto told = std::make_shared<std::once_flag>();
  pc->set_ice_candidate_handler([gathering, told](const std::optional<IceCandidate>&) {
    std::call_once(*told, [&] { gathering->set_value(); });
  });
  std::future<void> gathered = gathering->get_future();
  EXPECT_TRUE(pc->create_data_channel("okey-v1").has_value());
  auto [offered, offer] = completion<SessionDescription>();
  pc->create_offer(offered);
  if (offer.wait_for(kDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "no offer in time";
    return pc;
  }
  auto made = offer.get();
  if (!made) {
    ADD_FAILURE() << made.error();
    return pc;
  }
  auto [applied, set] = completion<void>();
  pc->set_local_description(*made, applied);
  EXPECT_EQ(set.wait_for(kDeadline), std::future_status::ready) << "the local description was not applied in time";
  EXPECT_EQ(gathered.wait_for(kDeadline), std::future_status::ready) << "the connection did not gather";
  return pc;
}

// The names are asked of the test's name server, which resolv.conf names.
class AgentRunsLate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_resolver_namespace()) return;
    test::write_resolver_file("resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
    dns_.emplace(std::vector<std::string>{"127.0.0.1"}, 53);
  }

  std::optional<TestNameServer> dns_;
  test::SerialExecutor exec_;
};

// Connections whose agent runs its deferred lookups only once its loop was told to stop, with
// servers by address (answered by GLib at once), by a name answered at once and by one never
// answered: none leaves a descriptor or a thread, and the lookups of the names end with them.
TEST_F(AgentRunsLate, AClosedConnectionLeavesNothingOfItsAgent) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  const test::ClosedPort stun(test::ClosedPort::Kind::udp);
  const test::ClosedPort turn(test::ClosedPort::Kind::udp);
  ASSERT_NE(stun.port(), 0);
  ASSERT_NE(turn.port(), 0);
  dns_->answer("stun.example.test", {.a = {"127.0.0.1"}});
  dns_->answer("turn.example.test", {.never = true});
  struct Case {
    const char* label;
    std::vector<IceServer> servers;
  };
  const std::vector<Case> cases = {
      {"servers by address",
       {{{"stun:127.0.0.1:" + std::to_string(stun.port())}, "", ""},
        {{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}, "user", "secret"}}},
      {"a name answered at once", {{{"stun:stun.example.test:" + std::to_string(stun.port())}, "", ""}}},
      {"a name never answered",
       {{{"turn:turn.example.test:" + std::to_string(turn.port()) + "?transport=udp"}, "user", "secret"}}},
  };
  constexpr int kRounds = 3;
  AgentThreadHold hold;
  auto factory = make_gst_peer_factory(hold.options());
  // What the first connection sets up for the whole process is there before the count.
  {
    const PeerConfig config{.ice_servers = cases.front().servers};
    auto pc = open_gathering(*factory, config, exec_.poster());
    ASSERT_TRUE(pc);
    pc->close();
    ASSERT_TRUE(hold.all_let_go());
  }
  const test::ProcessCounts idle = test::settled_counts(0);
  for (const Case& c : cases) {
    const PeerConfig config{.ice_servers = c.servers};
    const int stopped_before = hold.saw_their_loop_stop();
    for (int round = 0; round < kRounds; ++round) {
      auto pc = open_gathering(*factory, config, exec_.poster());
      ASSERT_TRUE(pc) << c.label;
      pc->close();
      ASSERT_TRUE(hold.all_let_go()) << c.label << ": an agent's thread was held past the deadline";
      EXPECT_EQ(NameLookups::installed()->lookups_under_way(), 0) << c.label << ": a lookup outlived its connection";
    }
    EXPECT_EQ(hold.saw_their_loop_stop() - stopped_before, kRounds)
        << c.label << ": the agents' loops were not told to stop while their threads were held";
    const test::ProcessCounts now = test::counts_back_to(0, idle);
    EXPECT_TRUE(now.within(idle)) << c.label << ": after " << kRounds << " connections " << now << ", before " << idle
                                  << "; beyond those before:\n"
                                  << test::descriptors_beyond(now, idle);
  }
}

// A connection whose ICE agent is still held elsewhere when the drainer's bound has passed: its
// context is let go as it is, and the lookup of its server's name, never answered, ends with it
// (the resolver would otherwise keep the lookup, and through it the context, for good).
TEST_F(AgentRunsLate, AnAgentHeldPastTheDrainBoundLeavesNoLookup) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  test::LogCapture& log = test::LogCapture::at_default_filter();
  dns_->answer("held.example.test", {.never = true});
  std::mutex mu;
  std::vector<GObject*> agents;  // held by the test until its end
  GstPeerOptions options{.local_addresses = {"127.0.0.1"}, .agent_drain_bound = 50ms};
  options.agent_made = [&](GObject* agent) {
    std::lock_guard lock(mu);
    agents.push_back(G_OBJECT(g_object_ref(agent)));
  };
  auto factory = make_gst_peer_factory(options);
  const std::size_t mark = log.size();
  auto pc = open_gathering(*factory, PeerConfig{.ice_servers = {{{"stun:held.example.test"}, "", ""}}}, exec_.poster());
  ASSERT_TRUE(pc);
  ASSERT_TRUE(dns_->wait_asked_beyond("held.example.test", 0, kDeadline));
  ASSERT_GT(NameLookups::installed()->lookups_under_way(), 0);
  pc->close();
  // The drainer ends the lookups before it tells that it let the context go.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (log.since(mark).find("was not drained") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  const std::string written = log.since(mark);
  EXPECT_NE(written.find("was not drained"), std::string::npos) << written;
  EXPECT_EQ(NameLookups::installed()->lookups_under_way(), 0) << "a lookup outlived its connection's drain";
  std::lock_guard lock(mu);
  ASSERT_EQ(agents.size(), 1u);
  for (GObject* agent : agents) g_object_unref(agent);
}

// A connection closed while the lookup of its server's name is under way writes nothing of that
// lookup to the log; one whose server's name is not found tells so, once.
TEST_F(AgentRunsLate, TheLookupsAClosedConnectionEndsAreNotLoggedAsFailures) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  test::LogCapture& log = test::LogCapture::at_default_filter();
  dns_->answer("missing.example.test", {.not_found = true});
  auto factory = make_gst_peer_factory({.local_addresses = {"127.0.0.1"}});
  const std::size_t mark = log.size();
  constexpr int kRounds = 3;
  // Names of each round's own: a name asked again while its lookup is under way joins that
  // lookup, and the name server would not be asked again.
  std::vector<std::string> names;
  for (int round = 0; round < kRounds; ++round) {
    const std::string stun = "stun-" + std::to_string(round) + ".example.test";
    const std::string turn = "turn-" + std::to_string(round) + ".example.test";
    names.push_back(stun);
    names.push_back(turn);
    dns_->answer(stun, {.never = true});
    dns_->answer(turn, {.never = true});
    const std::vector<IceServer> pending = {
        {{"stun:" + stun}, "", ""},
        {{"turn:" + turn + ":3478?transport=udp", "turn:" + turn + ":3478?transport=tcp"}, "user", "secret"}};
    auto pc = open_gathering(*factory, PeerConfig{.ice_servers = pending}, exec_.poster());
    ASSERT_TRUE(pc);
    ASSERT_TRUE(dns_->wait_asked_beyond(stun, 0, kDeadline));
    ASSERT_TRUE(dns_->wait_asked_beyond(turn, 0, kDeadline));
    pc->close();
    EXPECT_EQ(NameLookups::installed()->lookups_under_way(), 0);
  }
  // A name that is not found, for comparison: told once, by the connection.
  const int missing_asked = dns_->asked("missing.example.test");
  auto pc =
      open_gathering(*factory, PeerConfig{.ice_servers = {{{"stun:missing.example.test"}, "", ""}}}, exec_.poster());
  ASSERT_TRUE(pc);
  ASSERT_TRUE(dns_->wait_asked_beyond("missing.example.test", missing_asked, kDeadline));
  const auto told = std::chrono::steady_clock::now() + kDeadline;
  while (log.since(mark).find("missing.example.test") == std::string::npos && std::chrono::steady_clock::now() < told) {
    std::this_thread::sleep_for(10ms);
  }
  pc->close();
  const std::string written = log.since(mark);
  EXPECT_EQ(written.find("lookup's connection is closed"), std::string::npos) << written;
  for (const std::string& name : names) EXPECT_EQ(written.find(name), std::string::npos) << name << "\n" << written;
  std::size_t left_out = 0;
  for (auto at = written.find("ICE server left out"); at != std::string::npos;
       at = written.find("ICE server left out", at + 1)) {
    ++left_out;
  }
  EXPECT_EQ(left_out, 1u) << written;
}

}  // namespace
}  // namespace veltrom::platform
