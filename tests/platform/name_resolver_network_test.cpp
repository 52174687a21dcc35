// The process's resolver (GLib's default once GStreamer is set up for peer connections): host
// names looked up with c-ares, asked of a name server of the test's own on loopback.
#include "platform/name_resolver.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/peer_connection_gst.hpp"
#include "platform/peer_connection_gst_util.hpp"
#include "support/deadlines.hpp"
#include "support/name_server.hpp"
#include "support/process_counts.hpp"

namespace veltrom::platform {
namespace {

using namespace std::chrono_literals;
using test::TestNameServer;
const auto kDeadline = test::stretched(10s);

// The addresses of a lookup, as text, in the order given; or its error.
struct Found {
  bool done = false;
  std::vector<std::string> addresses;
  std::vector<GSocketFamily> families;
  GQuark domain = 0;
  int code = 0;

  void take(GList* list, GError* error) {
    done = true;
    for (GList* at = list; at != nullptr; at = at->next) {
      gchar* text = g_inet_address_to_string(G_INET_ADDRESS(at->data));
      addresses.emplace_back(text);
      families.push_back(g_inet_address_get_family(G_INET_ADDRESS(at->data)));
      g_free(text);
    }
    g_resolver_free_addresses(list);
    if (error != nullptr) {
      domain = error->domain;
      code = error->code;
      g_error_free(error);
    }
  }
  bool cancelled() const { return domain == G_IO_ERROR && code == G_IO_ERROR_CANCELLED; }
  bool not_found() const { return domain == G_RESOLVER_ERROR && code == G_RESOLVER_ERROR_NOT_FOUND; }
};

// A main context run by a thread of its own, like an ICE agent's: lookups are started from it and
// answered on it.
class ContextThread {
 public:
  ContextThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~ContextThread() {
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  ContextThread(const ContextThread&) = delete;
  ContextThread& operator=(const ContextThread&) = delete;

  GMainContext* context() const { return context_; }

  // Runs `work` on the context's thread (handed over through a queue of the test's own, which
  // the thread sanitizer sees).
  void run(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      work_.push_back(std::move(work));
    }
    g_main_context_invoke(
        context_,
        [](gpointer self) {
          static_cast<ContextThread*>(self)->run_work();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Starts a lookup of `name` from the context; `found` is filled there.
  void look_up(const std::string& name, GResolverNameLookupFlags flags, GCancellable* cancellable,
               const std::shared_ptr<Found>& found) {
    run([this, name, flags, cancellable, found] {
      g_resolver_lookup_by_name_with_flags_async(
          resolver(), name.c_str(), flags, cancellable,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            gst::take_over(result);
            auto* self = static_cast<std::pair<ContextThread*, std::shared_ptr<Found>>*>(data);
            GError* error = nullptr;
            GList* list = g_resolver_lookup_by_name_with_flags_finish(G_RESOLVER(source), result, &error);
            {
              std::lock_guard lock(self->first->mu_);
              self->second->take(list, error);
            }
            self->first->cv_.notify_all();
            delete self;
          },
          new std::pair<ContextThread*, std::shared_ptr<Found>>(this, found));
    });
  }

  // Whether the lookup has been answered, now.
  bool answered(const std::shared_ptr<Found>& found) {
    std::lock_guard lock(mu_);
    return found->done;
  }

  bool wait_done(const std::shared_ptr<Found>& found) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return found->done; });
  }

  static GResolver* resolver() {
    GResolver* resolver = g_resolver_get_default();
    g_object_unref(resolver);  // GLib keeps the default
    return resolver;
  }

 private:
  void run_work() {
    std::vector<std::function<void()>> work;
    {
      std::lock_guard lock(mu_);
      work.swap(work_);
    }
    for (auto& w : work) w();
  }

  std::vector<std::function<void()>> work_;  // under mu_
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
};

class NameLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GStreamer's set-up installs the resolver; the factory hands it the test's name server.
    make_gst_peer_factory({.name_servers = {dns_.address()}});
  }

  NameLookups& lookups() { return NameLookups::installed(); }

  TestNameServer dns_;
  ContextThread ice_;
};

TEST_F(NameLookupsTest, LookupsByNameGiveTheAddressesOfTheFamiliesAsked) {
  dns_.answer("both.example.test", {.a = {"127.0.0.1"}, .aaaa = {"::1"}});
  dns_.answer("four.example.test", {.a = {"127.0.0.2"}});
  struct Case {
    const char* name;
    GResolverNameLookupFlags flags;
    std::vector<std::string> addresses;  // in any order
  };
  const std::vector<Case> cases = {
      {"both.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, {"127.0.0.1", "::1"}},
      {"both.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY, {"127.0.0.1"}},
      {"both.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_IPV6_ONLY, {"::1"}},
      {"four.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, {"127.0.0.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
    auto async = std::make_shared<Found>();
    ice_.look_up(c.name, c.flags, nullptr, async);
    ASSERT_TRUE(ice_.wait_done(async));
    Found sync;
    GError* error = nullptr;
    GList* list = g_resolver_lookup_by_name_with_flags(ContextThread::resolver(), c.name, c.flags, nullptr, &error);
    sync.take(list, error);
    for (Found* found : {async.get(), &sync}) {
      std::ranges::sort(found->addresses);
      EXPECT_EQ(found->addresses, c.addresses);
    }
  }
  // A name that does not exist, and one with no address.
  dns_.answer("empty.example.test", {});
  for (const char* name : {"nosuchhost.test", "empty.example.test"}) {
    auto found = std::make_shared<Found>();
    ice_.look_up(name, G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, nullptr, found);
    ASSERT_TRUE(ice_.wait_done(found));
    EXPECT_TRUE(found->not_found()) << name;
  }
  // Every other kind of lookup is answered by the resolver that was the default before.
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  gchar* name = g_resolver_lookup_by_address(ContextThread::resolver(), loopback, nullptr, nullptr);
  EXPECT_NE(name, nullptr);
  g_free(name);
  g_object_unref(loopback);
}

// Lookups of one name made together share one query; a lookup that is never answered delays no
// other, and one cancelled is answered so at once, its query dropped when nobody else waits.
TEST_F(NameLookupsTest, LookupsAreSharedPerNameAndEachEndsOnItsOwn) {
  dns_.answer("late.example.test", {.a = {"127.0.0.1"}, .delay = 300ms});
  dns_.answer("silent.example.test", {.never = true});
  dns_.answer("quick.example.test", {.a = {"127.0.0.3"}});

  std::vector<std::shared_ptr<Found>> late(3);
  for (auto& found : late) {
    found = std::make_shared<Found>();
    ice_.look_up("late.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY, nullptr, found);
  }
  GCancellable* cancellable = g_cancellable_new();
  auto silent = std::make_shared<Found>();
  auto kept = std::make_shared<Found>();
  ice_.look_up("silent.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, cancellable, silent);
  ice_.look_up("silent.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY, nullptr, kept);
  ASSERT_TRUE(dns_.wait_asked_beyond("silent.example.test", 1, kDeadline));

  auto quick = std::make_shared<Found>();
  ice_.look_up("quick.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, nullptr, quick);
  ASSERT_TRUE(ice_.wait_done(quick));
  EXPECT_EQ(quick->addresses, std::vector<std::string>{"127.0.0.3"});
  for (auto& found : late) {
    ASSERT_TRUE(ice_.wait_done(found));
    EXPECT_EQ(found->addresses, std::vector<std::string>{"127.0.0.1"});
  }
  EXPECT_EQ(dns_.asked("late.example.test"), 1) << "one question (A) for three lookups";

  const int under_way = lookups().queries_under_way();
  EXPECT_EQ(under_way, 2);  // the silent name, for both families and for IPv4
  g_cancellable_cancel(cancellable);
  ASSERT_TRUE(ice_.wait_done(silent));
  EXPECT_TRUE(silent->cancelled());
  EXPECT_EQ(lookups().queries_under_way(), 1);
  g_object_unref(cancellable);

  // The context's close ends the lookup still pending there, and waits until its answer is taken.
  lookups().watch(ice_.context(), [](const std::string&, const std::string&) {});
  EXPECT_TRUE(lookups().end_lookups(ice_.context(), kDeadline));
  ASSERT_TRUE(ice_.answered(kept)) << "the close returned before the answer was taken";
  EXPECT_TRUE(kept->cancelled());
  EXPECT_EQ(lookups().queries_under_way(), 0);
}

// A name that does not resolve is told to the watch of the context it was looked up from, with
// why; a cancelled lookup tells nothing, and neither does a context that is not watched.
TEST_F(NameLookupsTest, ANameThatDoesNotResolveIsToldToItsContextsWatch) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> told;
  lookups().watch(ice_.context(), [&](const std::string& name, const std::string& why) {
    std::lock_guard lock(mu);
    told.emplace_back(name, why);
  });
  dns_.answer("silent.example.test", {.never = true});
  GCancellable* cancellable = g_cancellable_new();
  auto silent = std::make_shared<Found>();
  ice_.look_up("silent.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, cancellable, silent);
  ASSERT_TRUE(dns_.wait_asked_beyond("silent.example.test", 0, kDeadline));
  g_cancellable_cancel(cancellable);
  ASSERT_TRUE(ice_.wait_done(silent));
  g_object_unref(cancellable);
  auto missing = std::make_shared<Found>();
  ice_.look_up("nosuchhost.test", G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, nullptr, missing);
  ASSERT_TRUE(ice_.wait_done(missing));
  ContextThread other;
  auto unwatched = std::make_shared<Found>();
  other.look_up("nosuchhost.test", G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, nullptr, unwatched);
  ASSERT_TRUE(other.wait_done(unwatched));
  EXPECT_TRUE(missing->not_found());
  // Once the context's agent gathers, such a name is answered as found with no address of an IP
  // family (the agent leaves the server out and can end its gathering).
  lookups().gathering_started(ice_.context());
  auto gathering = std::make_shared<Found>();
  ice_.look_up("nosuchhost.test", G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, nullptr, gathering);
  ASSERT_TRUE(ice_.wait_done(gathering));
  EXPECT_EQ(gathering->domain, 0u);
  ASSERT_EQ(gathering->families.size(), 1u);
  EXPECT_NE(gathering->families[0], G_SOCKET_FAMILY_IPV4);
  EXPECT_NE(gathering->families[0], G_SOCKET_FAMILY_IPV6);
  EXPECT_TRUE(lookups().end_lookups(ice_.context(), kDeadline));
  std::lock_guard lock(mu);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].first, "nosuchhost.test");
  EXPECT_FALSE(told[0].second.empty());
}

}  // namespace
}  // namespace veltrom::platform
