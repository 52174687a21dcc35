#include "platform/name_resolver.hpp"

#include <ares.h>
#include <gio/gio.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/peer_connection_gst_util.hpp"

namespace veltrom::platform {
namespace {

class Resolver;

using gst::hand_over;
using gst::take_over;

// A task's answer is handed to the caller's context through GLib: what went into it is handed
// over first.
void return_addresses(GTask* task, GList* addresses) {
  hand_over(task);
  g_task_return_pointer(task, addresses, reinterpret_cast<GDestroyNotify>(g_resolver_free_addresses));
}

void return_cancelled(GTask* task, const char* why) {
  hand_over(task);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "%s", why);
}

// ---------------------------------------------------------------------------------------------
// The GResolver

struct CaresResolver {
  GResolver parent;
};
struct CaresResolverClass {
  GResolverClass parent_class;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): GLib's type system needs it
G_DEFINE_TYPE(CaresResolver, cares_resolver, G_TYPE_RESOLVER)

Resolver* g_resolver_impl = nullptr;  // the process's, set once before the GResolver is made

// ---------------------------------------------------------------------------------------------
// Lookups

// A lookup's task, made on the caller's thread and answered on the caller's context. Its data
// counts it among the lookups of that context until GLib frees it.
struct TaskMark {
  Resolver* resolver;
  GMainContext* context;  // for matching only: the task holds it
};

// Someone waiting for a query's answer.
struct Waiter {
  std::uint64_t id;
  GTask* task;  // a reference of the waiter's
  GMainContext* context;
  GCancellable* cancellable = nullptr;  // a reference of the waiter's
  gulong cancelled_id = 0;
};

// One name asked of the name servers for one family, for everyone waiting for it, on a channel
// of its own: its sockets and time-outs are its own, and it is dropped when nobody waits any more.
struct Query {
  Resolver* resolver;
  std::string name;
  int family;
  ares_channel channel = nullptr;
  std::vector<Waiter> waiters;
  std::map<ares_socket_t, gpointer> fds;  // the channel's sockets, each with its tag in the source
  bool finished = false;                  // answered, or dropped: its channel is to be destroyed
};

struct ContextWatch {
  NameLeftOut left_out;
  bool ended = false;
  bool gathering = false;  // the agent has begun to gather
};

// The answer to an ICE agent's lookup that found nothing, once the agent gathers.
//
// libnice (0.1.21) looks a STUN server's name up once it has begun to gather. When that lookup
// fails, it drops the server but does not check whether gathering is done: the link never ends
// its gathering when that server was the last thing it waited for. When the lookup succeeds, it
// makes a discovery for each address of a family it gathers on, then ends gathering unless a
// discovery is pending. So such a lookup is answered, once the agent gathers, as found with no
// address of any family it can use (one address of no IP family, which it skips): the server is
// left out all the same, and gathering ends when nothing else is pending. (A TURN server's lookup
// ends nothing either way once gathering has begun; the connection sees to that.)
GList* nothing_usable() {
  guint8 none[16] = {};
  return g_list_append(nullptr,
                       g_object_new(G_TYPE_INET_ADDRESS, "family", G_SOCKET_FAMILY_UNIX, "bytes", none, nullptr));
}

// The event source of the resolver's thread: what was posted to it, the queries' sockets, and one
// timer for the earliest time-out of any query.
struct EventSource {
  GSource source;
  Resolver* resolver;
};

gboolean event_source_prepare(GSource* source, gint* timeout);
gboolean event_source_check(GSource* source);
gboolean event_source_dispatch(GSource* source, GSourceFunc, gpointer);

GSourceFuncs* event_source_funcs() {
  static GSourceFuncs funcs = {
      event_source_prepare, event_source_check, event_source_dispatch, nullptr, nullptr, nullptr};
  return &funcs;
}

GResolverError resolver_error(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_ENODATA:
    case ARES_ENONAME:
      return G_RESOLVER_ERROR_NOT_FOUND;
    case ARES_ETIMEOUT:
    case ARES_ECONNREFUSED:
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
      return G_RESOLVER_ERROR_TEMPORARY_FAILURE;
    default:
      return G_RESOLVER_ERROR_INTERNAL;
  }
}

int family_of(GResolverNameLookupFlags flags) {
  if ((flags & G_RESOLVER_NAME_LOOKUP_FLAGS_IPV4_ONLY) != 0) return AF_INET;
  if ((flags & G_RESOLVER_NAME_LOOKUP_FLAGS_IPV6_ONLY) != 0) return AF_INET6;
  return AF_UNSPEC;
}

GList* addresses_of(const ares_addrinfo* found) {
  GList* out = nullptr;
  for (const ares_addrinfo_node* node = found != nullptr ? found->nodes : nullptr; node != nullptr;
       node = node->ai_next) {
    GSocketAddress* address = g_socket_address_new_from_native(node->ai_addr, node->ai_addrlen);
    if (address == nullptr) continue;
    if (G_IS_INET_SOCKET_ADDRESS(address)) {
      GInetAddress* inet = g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address));
      out = g_list_append(out, g_object_ref(inet));
    }
    g_object_unref(address);
  }
  return out;
}

class Resolver final : public NameLookups {
 public:
  Resolver() : context_(g_main_context_new()) {
    ares_library_init(ARES_LIB_INIT_ALL);
    source_ = g_source_new(event_source_funcs(), sizeof(EventSource));
    reinterpret_cast<EventSource*>(source_)->resolver = this;
    g_source_attach(source_, context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      for (;;) g_main_context_iteration(context_, TRUE);
    });
    thread_.detach();
  }

  void use_name_servers(std::vector<std::string> servers) override {
    std::string csv;
    for (const std::string& server : servers) csv += (csv.empty() ? "" : ",") + server;
    std::lock_guard lock(mu_);
    name_servers_ = std::move(csv);
  }

  void watch(GMainContext* context, NameLeftOut left_out) override {
    std::lock_guard lock(mu_);
    watches_[context] = ContextWatch{std::move(left_out)};
  }

  void gathering_started(GMainContext* context) override {
    std::lock_guard lock(mu_);
    if (const auto it = watches_.find(context); it != watches_.end()) it->second.gathering = true;
  }

  bool end_lookups(GMainContext* context, std::chrono::milliseconds grace) override {
    {
      std::lock_guard lock(mu_);
      if (auto it = watches_.find(context); it != watches_.end()) {
        it->second.ended = true;
        it->second.left_out = nullptr;
      }
    }
    post([this, context] { cancel_where([context](const Waiter& w) { return w.context == context; }); });
    std::unique_lock lock(mu_);
    const bool taken = tasks_left_.wait_for(lock, grace, [&] { return !live_.contains(context); });
    watches_.erase(context);
    return taken;
  }

  int queries_under_way() override {
    std::lock_guard lock(mu_);
    return queries_under_way_;
  }

  // -- called by the GResolver, on the caller's thread

  void lookup_async(GResolver* resolver, const gchar* name, int family, GCancellable* cancellable,
                    GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(resolver, cancellable, callback, data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(&cares_resolver_get_type));
    GMainContext* context = g_task_get_context(task);
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      ++live_[context];
      const auto it = watches_.find(context);
      ended = it != watches_.end() && it->second.ended;
    }
    auto* mark = new TaskMark{this, context};
    hand_over(mark);
    g_task_set_task_data(task, mark, [](gpointer data) {
      take_over(data);
      auto* m = static_cast<TaskMark*>(data);
      m->resolver->task_freed(m->context);
      delete m;
    });
    if (ended) {
      return_cancelled(task, "the lookup's connection is closed");
      g_object_unref(task);
      return;
    }
    Waiter waiter{next_id_.fetch_add(1), task, context};
    if (cancellable != nullptr) waiter.cancellable = G_CANCELLABLE(g_object_ref(cancellable));
    post([this, host = std::string(name), family, waiter] { start(host, family, waiter); });
  }

 private:
  // -- posting to the resolver's thread

  void post(std::function<void()> work) {
    {
      std::lock_guard lock(posts_mu_);
      posts_.push_back(std::move(work));
    }
    g_main_context_wakeup(context_);
  }

  friend gboolean event_source_prepare(GSource* source, gint* timeout);
  friend gboolean event_source_check(GSource* source);
  friend gboolean event_source_dispatch(GSource* source, GSourceFunc, gpointer);

  bool has_posts() {
    std::lock_guard lock(posts_mu_);
    return !posts_.empty();
  }

  void task_freed(GMainContext* context) {
    {
      std::lock_guard lock(mu_);
      if (auto it = live_.find(context); it != live_.end() && --it->second == 0) live_.erase(it);
    }
    tasks_left_.notify_all();
  }

  // -- on the resolver's thread

  void dispatch() {
    for (;;) {
      std::deque<std::function<void()>> posts;
      {
        std::lock_guard lock(posts_mu_);
        posts.swap(posts_);
      }
      if (posts.empty()) break;
      for (auto& work : posts) work();
    }
    // Each socket that is ready, then the time-outs that are due.
    std::vector<std::tuple<Query*, ares_socket_t, ares_socket_t>> ready;
    for (const auto& query : queries_) {
      for (const auto& [fd, tag] : query->fds) {
        const GIOCondition events = g_source_query_unix_fd(source_, tag);
        if (events == 0) continue;
        ready.emplace_back(query.get(), (events & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0 ? fd : ARES_SOCKET_BAD,
                           (events & G_IO_OUT) != 0 ? fd : ARES_SOCKET_BAD);
      }
    }
    for (const auto& [query, readable, writable] : ready) {
      if (!query->finished) ares_process_fd(query->channel, readable, writable);
    }
    const gint64 now = g_get_monotonic_time();
    gint64 next = -1;
    for (const auto& query : queries_) {
      if (query->finished) continue;
      timeval left{};
      if (ares_timeout(query->channel, nullptr, &left) == nullptr) continue;
      if (left.tv_sec == 0 && left.tv_usec == 0) {
        ares_process_fd(query->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        if (query->finished || ares_timeout(query->channel, nullptr, &left) == nullptr) continue;
      }
      const gint64 due = now + (static_cast<gint64>(left.tv_sec) * 1000000) + left.tv_usec;
      if (next < 0 || due < next) next = due;
    }
    reap();
    g_source_set_ready_time(source_, next);
  }

  void start(const std::string& name, int family, Waiter waiter) {
    if (waiter.cancellable != nullptr) {
      // Runs at once when the lookup is cancelled already: the cancel is posted, and taken before
      // this dispatch ends.
      waiter.cancelled_id =
          g_cancellable_connect(waiter.cancellable, reinterpret_cast<GCallback>(&Resolver::cancelled),
                                handed(new std::pair<Resolver*, std::uint64_t>(this, waiter.id)), [](gpointer posted) {
                                  take_over(posted);
                                  delete static_cast<std::pair<Resolver*, std::uint64_t>*>(posted);
                                });
    }
    for (const auto& query : queries_) {
      if (!query->finished && query->name == name && query->family == family) {
        query->waiters.push_back(waiter);
        return;
      }
    }
    auto query = std::make_unique<Query>(Query{this, name, family});
    query->waiters.push_back(waiter);
    ares_options options{};
    options.sock_state_cb = [](void* data, ares_socket_t fd, int readable, int writable) {
      auto* q = static_cast<Query*>(data);
      q->resolver->socket_state(q, fd, readable != 0, writable != 0);
    };
    options.sock_state_cb_data = query.get();
    std::string servers;
    {
      std::lock_guard lock(mu_);
      servers = name_servers_;
    }
    int status = ares_init_options(&query->channel, &options, ARES_OPT_SOCK_STATE_CB);
    if (status == ARES_SUCCESS && !servers.empty())
      status = ares_set_servers_ports_csv(query->channel, servers.c_str());
    Query* q = query.get();
    queries_.push_back(std::move(query));
    {
      std::lock_guard lock(mu_);
      ++queries_under_way_;
    }
    if (status != ARES_SUCCESS) {
      answer(q, status, nullptr);
    } else {
      ares_addrinfo_hints hints{};
      hints.ai_family = family;
      ares_getaddrinfo(
          q->channel, q->name.c_str(), nullptr, &hints,
          [](void* data, int result, int, ares_addrinfo* found) {
            auto* query = static_cast<Query*>(data);
            if (result != ARES_EDESTRUCTION) query->resolver->answer(query, result, found);
            if (found != nullptr) ares_freeaddrinfo(found);
          },
          q);
    }
    dispatch_later();
  }

  template <class T>
  static T* handed(T* data) {
    hand_over(data);
    return data;
  }

  // A lookup's cancellable was cancelled (on any thread).
  static void cancelled(GCancellable*, gpointer posted) {
    take_over(posted);
    auto* p = static_cast<std::pair<Resolver*, std::uint64_t>*>(posted);
    p->first->post([r = p->first, id = p->second] { r->cancel_where([id](const Waiter& w) { return w.id == id; }); });
  }

  // The source runs once more (after what is posted now): due time-outs and the next one.
  void dispatch_later() { g_source_set_ready_time(source_, 0); }

  void socket_state(Query* query, ares_socket_t fd, bool readable, bool writable) {
    const auto condition =
        static_cast<GIOCondition>((readable ? G_IO_IN | G_IO_HUP | G_IO_ERR : 0) | (writable ? G_IO_OUT : 0));
    const auto it = query->fds.find(fd);
    if (condition == 0) {
      if (it != query->fds.end()) {
        g_source_remove_unix_fd(source_, it->second);
        query->fds.erase(it);
      }
    } else if (it != query->fds.end()) {
      g_source_modify_unix_fd(source_, it->second, condition);
    } else {
      query->fds.emplace(fd, g_source_add_unix_fd(source_, fd, condition));
    }
  }

  void answer(Query* query, int status, const ares_addrinfo* found) {
    if (query->finished) return;
    finish(query);
    GList* addresses = status == ARES_SUCCESS ? addresses_of(found) : nullptr;
    if (status == ARES_SUCCESS && addresses == nullptr) status = ARES_ENODATA;
    const std::string why = ares_strerror(status);
    for (Waiter& waiter : query->waiters) {
      const bool cancelled = g_cancellable_is_cancelled(waiter.cancellable);
      release_cancellable(waiter);
      if (addresses != nullptr) {
        GList* copy = g_list_copy_deep(
            addresses, [](gconstpointer a, gpointer) -> gpointer { return g_object_ref(G_OBJECT(a)); }, nullptr);
        return_addresses(waiter.task, copy);
      } else if (cancelled || !left_out(waiter, query->name, why)) {
        hand_over(waiter.task);
        g_task_return_new_error(waiter.task, G_RESOLVER_ERROR, resolver_error(status), "Error resolving “%s”: %s",
                                query->name.c_str(), why.c_str());
      }
      g_object_unref(waiter.task);
    }
    query->waiters.clear();
    if (addresses != nullptr) g_resolver_free_addresses(addresses);
  }

  // A lookup of a watched context that found nothing: told to the watch (before the answer, so
  // whoever takes the answer finds it told), and answered as nothing_usable once the agent
  // gathers. False: the lookup is to be answered with its error.
  bool left_out(Waiter& waiter, const std::string& name, const std::string& why) {
    bool gathering = false;
    {
      std::lock_guard lock(mu_);
      const auto it = watches_.find(waiter.context);
      if (it == watches_.end() || it->second.ended) return false;
      gathering = it->second.gathering;
      if (it->second.left_out) it->second.left_out(name, why);
    }
    if (!gathering) return false;
    return_addresses(waiter.task, nothing_usable());
    return true;
  }

  // The waiters that `which` picks are answered as cancelled; a query left without waiters is
  // dropped, its sockets closed.
  template <class Which>
  void cancel_where(Which which) {
    std::vector<GTask*> cancelled;
    for (const auto& query : queries_) {
      if (query->finished) continue;
      std::erase_if(query->waiters, [&](Waiter& waiter) {
        if (!which(waiter)) return false;
        release_cancellable(waiter);
        cancelled.push_back(waiter.task);
        return true;
      });
      if (query->waiters.empty()) finish(query.get());
    }
    // The queries nobody waits for are dropped before the answers go out.
    reap();
    for (GTask* task : cancelled) {
      return_cancelled(task, "the lookup was cancelled");
      g_object_unref(task);
    }
  }

  static void release_cancellable(Waiter& waiter) {
    if (waiter.cancellable == nullptr) return;
    // Waits for a cancel handler running meanwhile, which only posts.
    g_cancellable_disconnect(waiter.cancellable, waiter.cancelled_id);
    g_object_unref(waiter.cancellable);
    waiter.cancellable = nullptr;
  }

  // The query is answered or dropped: no longer under way; its channel is destroyed by reap.
  void finish(Query* query) {
    query->finished = true;
    std::lock_guard lock(mu_);
    --queries_under_way_;
  }

  // Destroys the channels of the queries that are finished, outside c-ares' own calls.
  void reap() {
    if (reaping_) return;
    reaping_ = true;
    for (;;) {
      const auto it = std::ranges::find_if(queries_, [](const auto& query) { return query->finished; });
      if (it == queries_.end()) break;
      std::unique_ptr<Query> query = std::move(*it);
      queries_.erase(it);
      if (query->channel != nullptr) ares_destroy(query->channel);  // its sockets' states told as closed
      for (const auto& [fd, tag] : query->fds) g_source_remove_unix_fd(source_, tag);
    }
    reaping_ = false;
  }

  GMainContext* context_;
  GSource* source_;
  std::thread thread_;
  std::atomic<std::uint64_t> next_id_{1};

  std::mutex posts_mu_;
  std::deque<std::function<void()>> posts_;  // under posts_mu_

  std::mutex mu_;
  std::condition_variable tasks_left_;
  std::map<GMainContext*, int> live_;              // lookup tasks not yet freed, by context
  std::map<GMainContext*, ContextWatch> watches_;  // under mu_
  std::string name_servers_;                       // under mu_
  int queries_under_way_ = 0;                      // under mu_

  // The resolver's thread alone.
  std::vector<std::unique_ptr<Query>> queries_;
  bool reaping_ = false;
};

gboolean event_source_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return reinterpret_cast<EventSource*>(source)->resolver->has_posts() ? TRUE : FALSE;
}

gboolean event_source_check(GSource* source) {
  return reinterpret_cast<EventSource*>(source)->resolver->has_posts() ? TRUE : FALSE;
}

gboolean event_source_dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<EventSource*>(source)->resolver->dispatch();
  return G_SOURCE_CONTINUE;
}

// ---------------------------------------------------------------------------------------------
// The GResolver's functions

GResolver* fallback = nullptr;  // the default before, which answers every other kind of lookup

void by_name_async(GResolver* resolver, const gchar* name, GCancellable* cancellable, GAsyncReadyCallback callback,
                   gpointer data) {
  g_resolver_impl->lookup_async(resolver, name, AF_UNSPEC, cancellable, callback, data);
}

void by_name_with_flags_async(GResolver* resolver, const gchar* name, GResolverNameLookupFlags flags,
                              GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  g_resolver_impl->lookup_async(resolver, name, family_of(flags), cancellable, callback, data);
}

GList* by_name_finish(GResolver*, GAsyncResult* result, GError** error) {
  return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}

// A lookup made and waited for on a context of its own.
GList* by_name_sync(GResolver* resolver, const gchar* name, int family, GCancellable* cancellable, GError** error) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct Result {
    bool done = false;
    GList* addresses = nullptr;
    GError* error = nullptr;
  } result;
  g_resolver_impl->lookup_async(
      resolver, name, family, cancellable,
      [](GObject*, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Result*>(data);
        r->addresses = static_cast<GList*>(g_task_propagate_pointer(G_TASK(res), &r->error));
        r->done = true;
      },
      &result);
  while (!result.done) g_main_context_iteration(context, TRUE);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  if (result.error != nullptr) g_propagate_error(error, result.error);
  return result.addresses;
}

GList* by_name(GResolver* resolver, const gchar* name, GCancellable* cancellable, GError** error) {
  return by_name_sync(resolver, name, AF_UNSPEC, cancellable, error);
}

GList* by_name_with_flags(GResolver* resolver, const gchar* name, GResolverNameLookupFlags flags,
                          GCancellable* cancellable, GError** error) {
  return by_name_sync(resolver, name, family_of(flags), cancellable, error);
}

// Every other kind of lookup goes to the resolver that was the default before, its answer taken
// on the caller's context and handed on from there.

gchar* by_address(GResolver*, GInetAddress* address, GCancellable* cancellable, GError** error) {
  return g_resolver_lookup_by_address(fallback, address, cancellable, error);
}

void by_address_async(GResolver* resolver, GInetAddress* address, GCancellable* cancellable,
                      GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  g_resolver_lookup_by_address_async(
      fallback, address, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer t) {
        GError* error = nullptr;
        gchar* name = g_resolver_lookup_by_address_finish(G_RESOLVER(source), result, &error);
        auto* handed = G_TASK(t);
        if (name != nullptr) {
          g_task_return_pointer(handed, name, g_free);
        } else {
          g_task_return_error(handed, error);
        }
        g_object_unref(handed);
      },
      task);
}

gchar* by_address_finish(GResolver*, GAsyncResult* result, GError** error) {
  return static_cast<gchar*>(g_task_propagate_pointer(G_TASK(result), error));
}

GList* records(GResolver*, const gchar* rrname, GResolverRecordType type, GCancellable* cancellable, GError** error) {
  return g_resolver_lookup_records(fallback, rrname, type, cancellable, error);
}

void records_async(GResolver* resolver, const gchar* rrname, GResolverRecordType type, GCancellable* cancellable,
                   GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  g_resolver_lookup_records_async(
      fallback, rrname, type, cancellable,
      [](GObject* source, GAsyncResult* result, gpointer t) {
        GError* error = nullptr;
        GList* found = g_resolver_lookup_records_finish(G_RESOLVER(source), result, &error);
        auto* handed = G_TASK(t);
        if (error == nullptr) {
          g_task_return_pointer(handed, found, [](gpointer list) {
            g_list_free_full(static_cast<GList*>(list), reinterpret_cast<GDestroyNotify>(g_variant_unref));
          });
        } else {
          g_task_return_error(handed, error);
        }
        g_object_unref(handed);
      },
      task);
}

GList* records_finish(GResolver*, GAsyncResult* result, GError** error) {
  return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}

void cares_resolver_class_init(CaresResolverClass* klass) {
  GResolverClass* resolver = G_RESOLVER_CLASS(klass);
  resolver->lookup_by_name = by_name;
  resolver->lookup_by_name_async = by_name_async;
  resolver->lookup_by_name_finish = by_name_finish;
  resolver->lookup_by_name_with_flags = by_name_with_flags;
  resolver->lookup_by_name_with_flags_async = by_name_with_flags_async;
  resolver->lookup_by_name_with_flags_finish = by_name_finish;
  resolver->lookup_by_address = by_address;
  resolver->lookup_by_address_async = by_address_async;
  resolver->lookup_by_address_finish = by_address_finish;
  resolver->lookup_records = records;
  resolver->lookup_records_async = records_async;
  resolver->lookup_records_finish = records_finish;
  // Services are looked up as SRV records by GLib, through lookup_records.
}

void cares_resolver_init(CaresResolver*) {}

}  // namespace

NameLookups& NameLookups::installed() {
  static Resolver* const resolver = [] {
    fallback = g_resolver_get_default();
    auto* made = new Resolver();
    g_resolver_impl = made;
    GResolver* ours = G_RESOLVER(g_object_new(cares_resolver_get_type(), nullptr));
    g_resolver_set_default(ours);
    g_object_unref(ours);
    return made;
  }();
  return *resolver;
}

}  // namespace veltrom::platform
