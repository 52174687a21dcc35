// The process's resolver (GLib's default, installed where the program starts): host names are
// found as the machine's resolver finds them, with a resolv.conf, a hosts file and a name server
// of the test's own in namespaces of its own; a close ends the lookups of its context.
#include "platform/name_resolver.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/peer_connection_gst.hpp"
#include "platform/thread_handover.hpp"
#include "support/deadlines.hpp"
#include "support/name_server.hpp"
#include "support/process_counts.hpp"
#include "support/resolver_namespace.hpp"

namespace veltrom::platform {
namespace {

using namespace std::chrono_literals;
using test::TestNameServer;
const auto kDeadline = test::stretched(30s);

// The addresses of a lookup, as text, in the order given; or its error.
struct Found {
  bool done = false;
  std::vector<std::string> addresses;
  std::vector<GSocketFamily> families;
  GQuark domain = 0;
  int code = 0;
  std::string message;
  std::chrono::steady_clock::time_point at;

  void take(GList* list, GError* error) {
    done = true;
    at = std::chrono::steady_clock::now();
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
      message = error->message;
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
            take_over(result);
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

// What `getent ahosts` finds of a name, as addresses in order of first appearance; empty: nothing.
std::vector<std::string> getent(const std::string& name) {
  std::vector<std::string> out;
  gchar* output = nullptr;
  const gchar* argv[] = {"getent", "ahosts", name.c_str(), nullptr};
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &output,
                    nullptr, nullptr, nullptr)) {
    return out;
  }
  std::istringstream lines(output != nullptr ? output : "");
  g_free(output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string address = line.substr(0, line.find(' '));
    if (!address.empty() && std::ranges::find(out, address) == out.end()) out.push_back(address);
  }
  std::ranges::sort(out);
  return out;
}

class NameLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::in_resolver_namespace()) return;
    // What a case before this one in the same child wrote is not read by this one.
    test::write_resolver_file("resolv.conf", "nameserver 127.0.0.1\nnameserver ::1\n");
    test::write_resolver_file("hosts", "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n");
    dns_.emplace(std::vector<std::string>{"127.0.0.1", "::1"}, 53);
  }

  NameLookups& lookups() { return *NameLookups::installed(); }

  // Looks `name` up from the context; its answer.
  std::shared_ptr<Found> look_up(const std::string& name,
                                 GResolverNameLookupFlags flags = G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT) {
    auto found = std::make_shared<Found>();
    ice_.look_up(name, flags, nullptr, found);
    EXPECT_TRUE(ice_.wait_done(found)) << name << " was not answered";
    std::ranges::sort(found->addresses);
    return found;
  }

  std::optional<TestNameServer> dns_;
  ContextThread ice_;
};

TEST_F(NameLookupsTest, LookupsByNameGiveTheAddressesOfTheFamiliesAsked) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  dns_->answer("both.example.test", {.a = {"127.0.0.1"}, .aaaa = {"::1"}});
  dns_->answer("four.example.test", {.a = {"127.0.0.2"}});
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
    const auto async = look_up(c.name, c.flags);
    Found sync;
    GError* error = nullptr;
    GList* list = g_resolver_lookup_by_name_with_flags(ContextThread::resolver(), c.name, c.flags, nullptr, &error);
    sync.take(list, error);
    std::ranges::sort(sync.addresses);
    EXPECT_EQ(async->addresses, c.addresses);
    EXPECT_EQ(sync.addresses, c.addresses);
  }
  // A name that does not exist, and one with no address.
  dns_->answer("empty.example.test", {});
  for (const char* name : {"nosuchhost.test", "empty.example.test"}) {
    EXPECT_TRUE(look_up(name)->not_found()) << name;
    EXPECT_TRUE(getent(name).empty()) << name;
  }
  // Every other kind of lookup is answered by the resolver that was the default before.
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  gchar* name = g_resolver_lookup_by_address(ContextThread::resolver(), loopback, nullptr, nullptr);
  EXPECT_STREQ(name, "localhost");
  g_free(name);
  g_object_unref(loopback);
}

// A name is found as the machine's resolver finds it: its hosts file, resolv.conf's options,
// servers and search rules, and a name's ASCII form; each as `getent ahosts` finds it there.
TEST_F(NameLookupsTest, NamesAreFoundAsTheMachineFindsThem) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  // A link-local name server, named with its interface.
  TestNameServer link_local({test::kLinkLocalAddress}, 53);
  link_local.answer("scoped.example.test", {.a = {"127.0.0.11"}});
  dns_->answer("stunhost", {.a = {"127.0.0.12"}});
  dns_->answer("xn--bcher-kva.example.test", {.a = {"127.0.0.13"}});
  dns_->answer("onlyinhosts.example.test", {.a = {"127.0.0.99"}});
  dns_->answer("dropped.example.test", {.a = {"127.0.0.14"}, .drop_aaaa = true});
  dns_->answer("silent.example.test", {.never = true});
  const std::string hosts =
      "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n127.0.0.15 onlyinhosts.example.test\n";
  struct Case {
    const char* label;
    std::string resolv_conf;
    std::string name;
    GResolverNameLookupFlags flags;
    std::vector<std::string> addresses;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"a name the hosts file alone knows",
       "nameserver 127.0.0.1\n",
       "onlyinhosts.example.test",
       G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT,
       {"127.0.0.15"}},
      {"a name with non-ASCII letters, asked in its ASCII form",
       "nameserver 127.0.0.1\n",
       "bücher.example.test",
       G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT,
       {"127.0.0.13"}},
      {"one label under systemd-resolved's stub file",
       "nameserver 127.0.0.1\noptions edns0 trust-ad\nsearch .\n",
       "stunhost",
       G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT,
       {"127.0.0.12"}},
      {"A answered, AAAA never, on IPv4 alone",
       "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
       "dropped.example.test",
       G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY,
       {"127.0.0.14"}},
      {"A answered, AAAA never, both families",
       "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
       "dropped.example.test",
       G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT,
       {"127.0.0.14"}},
      {"a silent name server, given up after resolv.conf's time-out",
       "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n",
       "silent.example.test",
       G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT,
       {}},
      {"a silent name server, given up after the C library's own time-outs",
       "nameserver 127.0.0.1\n",
       "silent.example.test",
       G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT,
       {}},
      {"a link-local name server with its interface",
       std::string("nameserver ") + test::kLinkLocalAddress + "\n",
       "scoped.example.test",
       G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT,
       {"127.0.0.11"}},
  };
  test::write_resolver_file("hosts", hosts);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::write_resolver_file("resolv.conf", c.resolv_conf);
    const auto started = std::chrono::steady_clock::now();
    const auto found = look_up(c.name, c.flags);
    std::printf("\"%s\": answered in %.2f s\n", c.label, std::chrono::duration<double>(found->at - started).count());
    EXPECT_EQ(found->addresses, c.addresses) << found->message;
    if (c.addresses.empty()) {
      EXPECT_NE(found->domain, 0u);
    }
    if (c.flags == G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT) {
      EXPECT_EQ(getent(c.name), c.addresses);
    }
  }
  EXPECT_EQ(dns_->asked("onlyinhosts.example.test"), 0);
}

// Lookups never answered, more than GIO's pool has worker threads, delay no other: those asking
// for one name share one lookup, and those whose askers cancelled hold no place; a name asked by
// several shares its answer; one cancelled is answered so at once; a context's close answers what
// is still pending from it (as cancelled) and waits until its answer is taken.
TEST_F(NameLookupsTest, EachLookupEndsOnItsOwnAndACloseEndsItsContexts) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  constexpr int kMany = 12;  // GIO's pool has 10 threads before it grows
  dns_->answer("late.example.test", {.a = {"127.0.0.1"}, .delay = 300ms});
  dns_->answer("silent.example.test", {.never = true});
  dns_->answer("quick.example.test", {.a = {"127.0.0.3"}});

  std::vector<std::shared_ptr<Found>> late(3);
  for (auto& found : late) {
    found = std::make_shared<Found>();
    ice_.look_up("late.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY, nullptr, found);
  }
  GCancellable* cancellable = g_cancellable_new();
  std::vector<std::shared_ptr<Found>> silent(kMany);
  for (auto& found : silent) {
    found = std::make_shared<Found>();
    ice_.look_up("silent.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT,
                 &found == &silent.front() ? cancellable : nullptr, found);
  }
  auto kept = std::make_shared<Found>();
  ice_.look_up("silent.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY, nullptr, kept);
  ASSERT_TRUE(dns_->wait_asked_beyond("silent.example.test", 1, kDeadline));
  // Names of their own, their askers gone at once (the last asked first: those still waiting to
  // be passed on are never asked).
  std::vector<GCancellable*> gone_cancellables;
  std::vector<std::shared_ptr<Found>> gone;
  for (int i = 0; i < kMany; ++i) {
    const std::string name = "gone-" + std::to_string(i) + ".example.test";
    dns_->answer(name, {.never = true});
    gone_cancellables.push_back(g_cancellable_new());
    gone.push_back(std::make_shared<Found>());
    ice_.look_up(name, G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, gone_cancellables.back(), gone.back());
  }
  ASSERT_TRUE(dns_->wait_asked_beyond("gone-0.example.test", 0, kDeadline));
  for (int i = kMany - 1; i >= 0; --i) g_cancellable_cancel(gone_cancellables[i]);
  for (int i = 0; i < kMany; ++i) {
    ASSERT_TRUE(ice_.wait_done(gone[i]));
    EXPECT_TRUE(gone[i]->cancelled()) << i;
    g_object_unref(gone_cancellables[i]);
  }
  EXPECT_LE(lookups().lookups_passed_on(), static_cast<int>(kLookupsPassedOn + kLookupsSetApart));

  // Answered while every lookup never answered is still under way.
  const auto quick = look_up("quick.example.test");
  EXPECT_EQ(quick->addresses, std::vector<std::string>{"127.0.0.3"});
  for (auto& found : late) {
    ASSERT_TRUE(ice_.wait_done(found));
    EXPECT_EQ(found->addresses, std::vector<std::string>{"127.0.0.1"});
  }
  EXPECT_EQ(dns_->asked("late.example.test"), 1) << "one lookup for its three askers";
  EXPECT_EQ(dns_->asked("gone-" + std::to_string(kMany - 1) + ".example.test"), 0);
  EXPECT_EQ(lookups().lookups_under_way(), kMany + 1);
  EXPECT_EQ(lookups().pending(ice_.context()), kMany + 1);
  for (const auto& found : silent) EXPECT_FALSE(ice_.answered(found));
  g_cancellable_cancel(cancellable);
  ASSERT_TRUE(ice_.wait_done(silent.front()));
  EXPECT_TRUE(silent.front()->cancelled());
  g_object_unref(cancellable);
  EXPECT_EQ(lookups().lookups_under_way(), kMany);

  // The context's close ends the lookups still pending there, and waits until their answers are
  // taken.
  lookups().watch(ice_.context(), [](const std::string&, const std::optional<std::string>&) {});
  EXPECT_TRUE(lookups().end_lookups(ice_.context(), kDeadline));
  ASSERT_TRUE(ice_.answered(kept)) << "the close returned before the answer was taken";
  EXPECT_TRUE(kept->cancelled());
  for (const auto& found : silent) {
    ASSERT_TRUE(ice_.answered(found));
    EXPECT_TRUE(found->cancelled());
  }
  EXPECT_EQ(lookups().lookups_under_way(), 0);
  EXPECT_EQ(lookups().pending(ice_.context()), 0);
}

// Contexts closed while their lookups, of names of their own or of one name, are under way on a
// name server that never answers (the last asked closed first): a new context's lookup of another
// name is passed on and answered while none of theirs has ended, those still waiting to be passed
// on never are, and no more than the bounds are ever with GLib's resolver.
TEST_F(NameLookupsTest, LookupsOfClosedContextsHoldNoLaterOne) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  // Longer than the case: no lookup of a closed context ends within it.
  test::write_resolver_file("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
  constexpr int kClosed = 30;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "one name" : "names of their own");
    const std::string prefix = shared ? "shared" : "own";
    std::vector<std::unique_ptr<ContextThread>> closed;
    std::vector<std::shared_ptr<Found>> found;
    // Asked one after the other, in this order.
    const auto asked_by = std::chrono::steady_clock::now() + kDeadline;
    for (int i = 0; i < kClosed; ++i) {
      const std::string name = prefix + "-" + std::to_string(shared ? 0 : i) + ".example.test";
      dns_->answer(name, {.never = true});
      closed.push_back(std::make_unique<ContextThread>());
      found.push_back(std::make_shared<Found>());
      closed.back()->look_up(name, G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, nullptr, found.back());
      while (lookups().lookups_under_way() <= i && std::chrono::steady_clock::now() < asked_by) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(lookups().lookups_under_way(), i + 1);
    }
    ASSERT_TRUE(dns_->wait_asked_beyond(prefix + "-0.example.test", 0, kDeadline));
    EXPECT_LE(lookups().lookups_passed_on(), static_cast<int>(kLookupsPassedOn + kLookupsSetApart));
    for (int i = kClosed - 1; i >= 0; --i) EXPECT_TRUE(lookups().end_lookups(closed[i]->context(), kDeadline));
    for (int i = 0; i < kClosed; ++i) {
      ASSERT_TRUE(closed[i]->answered(found[i]));
      EXPECT_TRUE(found[i]->cancelled());
    }
    const int before = lookups().lookups_passed_on();
    EXPECT_GT(before, 0) << "the closed ones' lookups go on";
    EXPECT_LE(before, static_cast<int>(kLookupsPassedOn + kLookupsSetApart));

    const std::string next = prefix + "-next.example.test";
    dns_->answer(next, {.a = {"127.0.0.5"}});
    ContextThread fresh;
    auto answer = std::make_shared<Found>();
    fresh.look_up(next, G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, nullptr, answer);
    ASSERT_TRUE(fresh.wait_done(answer));
    EXPECT_EQ(answer->addresses, std::vector<std::string>{"127.0.0.5"});
    EXPECT_EQ(lookups().lookups_passed_on(), before) << "a closed one's lookup ended first";
    if (!shared) {
      EXPECT_EQ(dns_->asked(prefix + "-" + std::to_string(kClosed - 1) + ".example.test"), 0)
          << "a lookup whose asker closed before it was passed on was passed on";
    }
  }
}

// The watch of a context is told each answer of a lookup made from it: the name, and why it did
// not resolve; a cancelled lookup tells nothing, neither does a context that is not watched, and
// a name not found is answered as not found.
TEST_F(NameLookupsTest, EachAnswerIsToldToItsContextsWatch) {
  VELTROM_IN_RESOLVER_NAMESPACE();
  std::mutex mu;
  std::vector<std::pair<std::string, std::optional<std::string>>> told;
  lookups().watch(ice_.context(), [&](const std::string& name, const std::optional<std::string>& error) {
    std::lock_guard lock(mu);
    told.emplace_back(name, error);
  });
  dns_->answer("silent.example.test", {.never = true});
  dns_->answer("found.example.test", {.a = {"127.0.0.4"}});
  GCancellable* cancellable = g_cancellable_new();
  auto silent = std::make_shared<Found>();
  ice_.look_up("silent.example.test", G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, cancellable, silent);
  ASSERT_TRUE(dns_->wait_asked_beyond("silent.example.test", 0, kDeadline));
  g_cancellable_cancel(cancellable);
  ASSERT_TRUE(ice_.wait_done(silent));
  g_object_unref(cancellable);
  EXPECT_TRUE(look_up("nosuchhost.test")->not_found());
  EXPECT_EQ(look_up("found.example.test")->addresses, std::vector<std::string>{"127.0.0.4"});
  ContextThread other;
  auto unwatched = std::make_shared<Found>();
  other.look_up("nosuchhost.test", G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, nullptr, unwatched);
  ASSERT_TRUE(other.wait_done(unwatched));
  EXPECT_TRUE(unwatched->not_found());
  EXPECT_TRUE(lookups().end_lookups(ice_.context(), kDeadline));
  std::lock_guard lock(mu);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].first, "nosuchhost.test");
  ASSERT_TRUE(told[0].second.has_value());
  EXPECT_FALSE(told[0].second->empty());
  EXPECT_EQ(told[1].first, "found.example.test");
  EXPECT_FALSE(told[1].second.has_value());
}

}  // namespace
}  // namespace veltrom::platform
