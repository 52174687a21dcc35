// webrtcbin connections whose STUN and TURN servers are named by host. The process resolves names
// through a resolver of the test's own (set as GLib's default), which answers from a table after
// the delay each name is given, or holds the answer until the test ends: nothing is sent to any
// name server.
#include <gio/gio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/peer_connection_gst.hpp"
#include "support/process_counts.hpp"
#include "support/serial_executor.hpp"

namespace veltrom::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 20s;
const GstPeerOptions kLoopback{.local_addresses = {"127.0.0.1"}};

// ---------------------------------------------------------------------------------------------
// The test's resolver

// What the resolver answers for a name, and after how long; a name it has no entry for is not
// found at once.
struct Answer {
  enum Kind : std::uint8_t { not_found, loopback, held } kind = not_found;
  std::chrono::milliseconds delay{0};  // of not_found and loopback
};

// The table the resolver answers from, and the lookups it has been asked for. A lookup waits for
// its answer until the lookup is cancelled or the table is let go (a held name is then not found).
class Lookups {
 public:
  void answer(const std::string& name, Answer answer) {
    std::lock_guard lock(mu_);
    table_[name] = answer;
  }

  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

  // Waits until more than `count` lookups have started.
  bool wait_started_beyond(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return started_ > count; });
  }

  // Answers every waiting lookup and waits until none is left.
  void let_go() {
    std::unique_lock lock(mu_);
    let_go_ = true;
    cv_.notify_all();
    cv_.wait_for(lock, kDeadline, [&] { return running_ == 0; });
  }

  GList* resolve(const char* name, GCancellable* cancellable, GError** error) {
    const gulong cancelled_id =
        cancellable != nullptr ? g_cancellable_connect(cancellable, G_CALLBACK(wake), this, nullptr) : 0;
    Answer answer;
    {
      std::unique_lock lock(mu_);
      ++started_;
      ++running_;
      cv_.notify_all();
      if (const auto it = table_.find(name); it != table_.end()) answer = it->second;
      const auto until = std::chrono::steady_clock::now() + answer.delay;
      cv_.wait_until(lock, answer.kind == Answer::held ? std::chrono::steady_clock::time_point::max() : until,
                     [&] { return let_go_ || g_cancellable_is_cancelled(cancellable); });
    }
    // Disconnecting waits for a wake-up running meanwhile, which takes the lock.
    if (cancelled_id != 0) g_cancellable_disconnect(cancellable, cancelled_id);
    GList* addresses = nullptr;
    if (g_cancellable_set_error_if_cancelled(cancellable, error)) {
    } else if (answer.kind == Answer::loopback) {
      addresses = g_list_append(nullptr, g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    } else {
      g_set_error(error, G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, "no address for %s", name);
    }
    {
      std::lock_guard lock(mu_);
      --running_;
    }
    cv_.notify_all();
    return addresses;
  }

 private:
  static void wake(GCancellable*, gpointer self) {
    auto* lookups = static_cast<Lookups*>(self);
    { std::lock_guard lock(lookups->mu_); }
    lookups->cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Answer> table_;
  int started_ = 0;
  int running_ = 0;
  bool let_go_ = false;
};

Lookups* g_lookups = nullptr;  // of the running test

struct TestResolver {
  GResolver parent;
};
struct TestResolverClass {
  GResolverClass parent_class;
};

G_DEFINE_TYPE(TestResolver, test_resolver, G_TYPE_RESOLVER)

GList* test_resolver_lookup_by_name(GResolver*, const gchar* name, GCancellable* cancellable, GError** error) {
  return g_lookups->resolve(name, cancellable, error);
}

// Asynchronous lookups are answered from a thread of their own, like GLib's resolver answers them
// from its pool: the answer is returned to the context the lookup was started from.
void test_resolver_lookup_by_name_async(GResolver* resolver, const gchar* name, GCancellable* cancellable,
                                        GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  std::thread([task, name = std::string(name), cancellable] {
    GError* error = nullptr;
    GList* addresses = g_lookups->resolve(name.c_str(), cancellable, &error);
    if (addresses != nullptr) {
      g_task_return_pointer(task, addresses, reinterpret_cast<GDestroyNotify>(g_resolver_free_addresses));
    } else {
      g_task_return_error(task, error);
    }
    g_object_unref(task);
  }).detach();
}

GList* test_resolver_lookup_by_name_finish(GResolver*, GAsyncResult* result, GError** error) {
  return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}

void test_resolver_class_init(TestResolverClass* klass) {
  GResolverClass* resolver = G_RESOLVER_CLASS(klass);
  resolver->lookup_by_name = test_resolver_lookup_by_name;
  resolver->lookup_by_name_async = test_resolver_lookup_by_name_async;
  resolver->lookup_by_name_finish = test_resolver_lookup_by_name_finish;
}

void test_resolver_init(TestResolver*) {}

// Names are resolved by the test's resolver while the fixture lives.
class NamedServers : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lookups = &lookups_;
    previous_ = g_resolver_get_default();
    GResolver* resolver = G_RESOLVER(g_object_new(test_resolver_get_type(), nullptr));
    g_resolver_set_default(resolver);
    g_object_unref(resolver);
    factory_ = make_gst_peer_factory(kLoopback);
  }

  void TearDown() override {
    lookups_.let_go();
    g_resolver_set_default(previous_);
    g_object_unref(previous_);
  }

  Lookups lookups_;
  GResolver* previous_ = nullptr;
  test::SerialExecutor exec_;
  std::shared_ptr<PeerFactory> factory_;
};

template <class T>
std::pair<Completion<T>, std::future<std::expected<T, std::string>>> completion() {
  auto p = std::make_shared<std::promise<std::expected<T, std::string>>>();
  auto f = p->get_future();
  return {[p](std::expected<T, std::string> r) { p->set_value(std::move(r)); }, std::move(f)};
}

// Opens a connection as the host (a channel, an offer made and applied) or as the client (a
// remote offer applied, an answer made and applied), each step once the previous one has
// completed: the ICE agent gathers, its servers with it, from the applied local description.
std::shared_ptr<PeerConnection> open(PeerFactory& factory, const PeerConfig& config, SerialPost post,
                                     const std::optional<SessionDescription>& remote_offer) {
  auto created = factory.create(config, std::move(post));
  if (!created) {
    ADD_FAILURE() << created.error();
    return nullptr;
  }
  std::shared_ptr<PeerConnection> pc = *created;
  std::weak_ptr<PeerConnection> weak = pc;
  auto apply_local = [weak](std::expected<SessionDescription, std::string> made) {
    if (auto pc = weak.lock(); pc && made) pc->set_local_description(*made, [](std::expected<void, std::string>) {});
  };
  if (!remote_offer) {
    EXPECT_TRUE(pc->create_data_channel("okey-v1").has_value());
    pc->create_offer(apply_local);
  } else {
    pc->set_remote_description(*remote_offer, [weak, apply_local](std::expected<void, std::string> applied) {
      if (auto pc = weak.lock(); pc && applied) pc->create_answer(apply_local);
    });
  }
  return pc;
}

// An offer of a connection without servers, for the client role.
SessionDescription an_offer(PeerFactory& factory, SerialPost post) {
  auto pc = factory.create(PeerConfig{}, std::move(post));
  EXPECT_TRUE(pc.has_value());
  if (!pc) return {};
  EXPECT_TRUE((*pc)->create_data_channel("okey-v1").has_value());
  auto [done, made] = completion<SessionDescription>();
  (*pc)->create_offer(done);
  EXPECT_EQ(made.wait_for(kDeadline), std::future_status::ready);
  auto offer = made.get();
  (*pc)->close();
  EXPECT_TRUE(offer.has_value());
  return offer ? *offer : SessionDescription{};
}

// Every match closes while the lookup of its server's name is under way: right after the open as
// the host and as the client, with a name that is not found, one answered later and one whose
// answer never comes. None of them leaves a file open.
TEST_F(NamedServers, ConnectionsClosedWhileTheirServerIsLookedUpLeaveNoFile) {
  struct Case {
    const char* label;
    IceServer server;
    const char* host;
    Answer answer;
  };
  const std::vector<Case> cases = {
      {"a name not found",
       {{"turn:nosuchhost.invalid:3478"}, "user", "secret"},
       "nosuchhost.invalid",
       {Answer::not_found, 300ms}},
      {"a name answered late", {{"stun:stun.example.org"}, "", ""}, "stun.example.org", {Answer::loopback, 300ms}},
      {"a name never answered",
       {{"turn:turn.example.org:3478?transport=udp"}, "user", "secret"},
       "turn.example.org",
       {Answer::held}},
  };
  constexpr int kRounds = 40;
  const SessionDescription offer = an_offer(*factory_, exec_.poster());
  for (const Case& c : cases) lookups_.answer(c.host, c.answer);

  auto rounds = [&](const Case& c, int count) {
    const PeerConfig config{.ice_servers = {c.server}};
    for (int round = 0; round < count; ++round) {
      const int started = lookups_.started();
      const bool host = round % 2 == 0;
      auto pc = open(*factory_, config, exec_.poster(), host ? std::nullopt : std::optional(offer));
      ASSERT_TRUE(pc);
      ASSERT_TRUE(lookups_.wait_started_beyond(started)) << c.label << ": the name was never looked up";
      pc->close();
    }
  };
  // What the first connections set up for the whole process is there before the count.
  for (const Case& c : cases) ASSERT_NO_FATAL_FAILURE(rounds(c, 2));
  const test::ProcessCounts idle = test::settled_counts(0);
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(rounds(c, kRounds));
    const test::ProcessCounts now = test::counts_back_to(0, {.fds = idle.fds, .threads = 1 << 20});
    EXPECT_LE(now.fds, idle.fds) << c.label << ": files open after " << kRounds << " connections, " << idle.fds
                                 << " before";
  }
}

// A UDP socket on loopback that the test's servers listen on.
class LoopbackSocket {
 public:
  LoopbackSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no UDP socket on loopback";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  unsigned port() const { return port_; }

  // The STUN method of the first datagram that arrives; none by the deadline: nullopt.
  std::optional<unsigned> stun_method() const {
    pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
    if (poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())) != 1) return std::nullopt;
    std::uint8_t bytes[1500];
    const ssize_t size = recv(fd_, bytes, sizeof bytes, 0);
    // A STUN message: a header of 20 bytes, its two top bits zero, then its length (the agent
    // asks a STUN server in the older form, without the magic cookie).
    if (size < 20 || (bytes[0] & 0xC0) != 0 || ((bytes[2] << 8) | bytes[3]) != size - 20) return 0xFFFF;
    const unsigned type = (bytes[0] << 8) | bytes[1];
    return (type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2);
  }

 private:
  int fd_;
  unsigned port_ = 0;
};

// A server named by host is asked at the address its name resolves to, on its port, also when
// the answer comes after the connection's first steps were called.
TEST_F(NamedServers, AServerNamedByHostIsAskedAtItsAddress) {
  constexpr unsigned kBinding = 0x001;
  constexpr unsigned kAllocate = 0x003;
  struct Case {
    const char* label;
    const char* url;  // the port is appended
    const char* query;
    const char* username;
    const char* credential;
    unsigned method;
  };
  const std::vector<Case> cases = {
      {"STUN", "stun:servers.example.test:", "", "", "", kBinding},
      {"TURN over UDP", "turn:servers.example.test:", "?transport=udp", "user", "p@ss:word", kAllocate},
  };
  lookups_.answer("servers.example.test", {Answer::loopback, 100ms});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LoopbackSocket server;
    const PeerConfig config{
        .ice_servers = {
            IceServer{{std::string(c.url) + std::to_string(server.port()) + c.query}, c.username, c.credential}}};
    auto pc = open(*factory_, config, exec_.poster(), std::nullopt);
    ASSERT_TRUE(pc);
    EXPECT_EQ(server.stun_method(), c.method);
    pc->close();
  }
}

// A name that is not found leaves the connection without that server: it gathers its own
// addresses and ends its gathering.
TEST_F(NamedServers, AServerWhoseNameIsNotFoundIsLeftOut) {
  auto pc = factory_->create(PeerConfig{.ice_servers = {IceServer{{"stun:nosuchhost.invalid"}, "", ""},
                                                        IceServer{{"turn:nosuchhost.invalid"}, "user", "secret"}}},
                             exec_.poster());
  ASSERT_TRUE(pc.has_value()) << pc.error();
  auto gathered = std::make_shared<std::promise<int>>();
  auto candidates = std::make_shared<int>(0);
  (*pc)->set_ice_candidate_handler([gathered, candidates](const std::optional<IceCandidate>& c) {
    if (c) {
      ++*candidates;
    } else {
      gathered->set_value(*candidates);
    }
  });
  auto done = gathered->get_future();
  std::shared_ptr<PeerConnection> connection = *pc;
  ASSERT_TRUE(connection->create_data_channel("okey-v1").has_value());
  auto [offered, offer] = completion<SessionDescription>();
  connection->create_offer(offered);
  ASSERT_EQ(offer.wait_for(kDeadline), std::future_status::ready);
  auto made = offer.get();
  ASSERT_TRUE(made.has_value()) << made.error();
  auto [applied, apply] = completion<void>();
  connection->set_local_description(*made, applied);
  ASSERT_EQ(apply.wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(apply.get().has_value());
  ASSERT_EQ(done.wait_for(kDeadline), std::future_status::ready);
  EXPECT_GT(done.get(), 0);
  connection->close();
}

}  // namespace
}  // namespace veltrom::platform
