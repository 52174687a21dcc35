#include "platform/name_resolver.hpp"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

std::atomic<Resolver*> g_resolver_impl{nullptr};  // the process's, set once before the GResolver is made
GResolver* g_wrapped = nullptr;                   // the default before, which does every lookup

// A task's answer is handed to the caller's context through GLib: what went into it is handed
// over first.
void return_cancelled(GTask* task) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the lookup's connection is closed");
  hand_over(task);
  g_task_return_error(task, error);
}

// A lookup by name waiting for the wrapped resolver's answer.
struct Pending {
  GTask* task = nullptr;            // a reference of ours
  GMainContext* context = nullptr;  // for matching only: the task holds it
  std::string name;
  GCancellable* inner = nullptr;  // ours, handed to the wrapped resolver; a reference of ours
  GCancellable* outer = nullptr;  // the caller's, a reference of ours
  gulong outer_id = 0;
};

struct Watch {
  std::shared_ptr<const NameAnswered> answered;  // null once the context's lookups are ended
  GMainContext* context = nullptr;               // a reference of ours
};

// A lookup's task data: counts it among the lookups of its context until GLib frees the task.
struct TaskMark {
  Resolver* resolver;
  GMainContext* context;  // for matching only
};

// What a lookup passed on to the wrapped resolver carries to its answer.
struct PassedOn {
  Resolver* resolver;
  std::uint64_t id;
  std::string name;
  GResolverNameLookupFlags flags;
  GCancellable* inner;  // a reference of the lookup's
};

void disconnect_outer(Pending& p) {
  if (p.outer == nullptr) return;
  // Waits for a cancel handler running meanwhile, which only cancels the inner cancellable.
  g_cancellable_disconnect(p.outer, p.outer_id);
  g_object_unref(p.outer);
  p.outer = nullptr;
}

class Resolver final : public NameLookups {
 public:
  // The wrapped resolver's asynchronous lookups are started from a context of the resolver's own,
  // run by a thread of its own: the task GLib keeps for such a lookup until the C library
  // returns holds that context, never a link's. The thread starts with the first lookup, so that
  // a program that forks before it looks a name up forks with no thread of the resolver's.
  Resolver() : context_(g_main_context_new()) {}

  void start_thread() {
    std::call_once(thread_started_, [context = context_] {
      std::thread([context] {
        g_main_context_push_thread_default(context);
        for (;;) g_main_context_iteration(context, TRUE);
      }).detach();
    });
  }

  void watch(GMainContext* context, NameAnswered answered) override {
    g_main_context_ref(context);
    GMainContext* before = nullptr;
    {
      std::lock_guard lock(mu_);
      Watch& w = watches_[context];
      before = w.context;
      w.context = context;
      w.answered = std::make_shared<const NameAnswered>(std::move(answered));
    }
    if (before != nullptr) g_main_context_unref(before);
  }

  int pending(GMainContext* context) override {
    std::lock_guard lock(mu_);
    int count = 0;
    for (const auto& [id, p] : pending_) count += p.context == context ? 1 : 0;
    return count;
  }

  bool end_lookups(GMainContext* context, std::chrono::milliseconds grace) override {
    std::vector<Pending> ended;
    {
      std::lock_guard lock(mu_);
      ended_.insert(context);
      if (auto it = watches_.find(context); it != watches_.end()) it->second.answered = nullptr;
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.context == context) {
          ended.push_back(std::move(it->second));
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (Pending& p : ended) {
      disconnect_outer(p);
      g_cancellable_cancel(p.inner);  // the wrapped resolver's answer comes at once, and is dropped
      g_object_unref(p.inner);
      return_cancelled(p.task);
      g_object_unref(p.task);
    }
    GMainContext* watched = nullptr;
    bool taken = false;
    {
      std::unique_lock lock(mu_);
      taken = tasks_left_.wait_for(lock, grace, [&] { return !live_.contains(context); });
      ended_.erase(context);
      if (auto it = watches_.find(context); it != watches_.end()) {
        watched = it->second.context;
        watches_.erase(it);
      }
    }
    if (watched != nullptr) g_main_context_unref(watched);
    return taken;
  }

  int lookups_under_way() override {
    std::lock_guard lock(mu_);
    return static_cast<int>(pending_.size());
  }

  // -- called by the GResolver, on the caller's thread

  void lookup_async(GResolver* resolver, const gchar* name, GResolverNameLookupFlags flags, GCancellable* cancellable,
                    GAsyncReadyCallback callback, gpointer data) {
    start_thread();
    GTask* task = g_task_new(resolver, cancellable, callback, data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(&install_resolver_ending_lookups_on_close));
    GMainContext* context = g_task_get_context(task);
    auto* mark = new TaskMark{this, context};
    hand_over(mark);
    g_task_set_task_data(task, mark, [](gpointer data) {
      take_over(data);
      auto* m = static_cast<TaskMark*>(data);
      m->resolver->task_freed(m->context);
      delete m;
    });
    const std::uint64_t id = next_id_.fetch_add(1);
    GCancellable* inner = g_cancellable_new();
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      ++live_[context];
      ended = ended_.contains(context);
      if (!ended) {
        pending_[id] = Pending{G_TASK(g_object_ref(task)), context, name, G_CANCELLABLE(g_object_ref(inner))};
      }
    }
    if (ended) {
      return_cancelled(task);
      g_object_unref(task);
      g_object_unref(inner);
      return;
    }
    if (cancellable != nullptr) {
      // Runs at once when the caller's cancellable is cancelled already.
      const gulong handler = g_cancellable_connect(
          cancellable, G_CALLBACK(+[](GCancellable*, gpointer inner) { g_cancellable_cancel(G_CANCELLABLE(inner)); }),
          g_object_ref(inner), g_object_unref);
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        it->second.outer = G_CANCELLABLE(g_object_ref(cancellable));
        it->second.outer_id = handler;
      } else {
        g_cancellable_disconnect(cancellable, handler);
      }
    }
    g_object_unref(task);
    auto* passed = new PassedOn{this, id, name, flags, inner};
    hand_over(passed);
    // Always on the resolver's thread (g_main_context_invoke would run it here whenever that
    // thread is between two iterations), where the resolver's context is the thread's default.
    GSource* start = g_idle_source_new();
    g_source_set_callback(
        start,
        [](gpointer data) -> gboolean {
          take_over(data);
          auto* p = static_cast<PassedOn*>(data);
          g_resolver_lookup_by_name_with_flags_async(g_wrapped, p->name.c_str(), p->flags, p->inner,
                                                     &Resolver::answered, p);
          return G_SOURCE_REMOVE;
        },
        passed, nullptr);
    g_source_attach(start, context_);
    g_source_unref(start);
  }

 private:
  // The wrapped resolver's answer, on the resolver's thread.
  static void answered(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PassedOn> passed(static_cast<PassedOn*>(data));
    GError* error = nullptr;
    GList* found = g_resolver_lookup_by_name_with_flags_finish(G_RESOLVER(source), result, &error);
    if (error != nullptr) {
      // The error's text was written on a thread of GLib's and reached here through GLib's locks,
      // which the thread sanitizer does not see: GLib copies it here, and the copy goes on.
      GError* made_there = error;
      error = g_error_copy(made_there);
      g_error_free(made_there);
    }
    passed->resolver->take_answer(*passed, found, error);
    g_object_unref(passed->inner);
  }

  void take_answer(const PassedOn& passed, GList* found, GError* error) {
    Pending p;
    std::shared_ptr<const NameAnswered> told;
    {
      std::lock_guard lock(mu_);
      const auto it = pending_.find(passed.id);
      if (it != pending_.end()) {
        p = std::move(it->second);
        pending_.erase(it);
        if (const auto w = watches_.find(p.context); w != watches_.end()) told = w->second.answered;
      }
    }
    if (p.task == nullptr) {
      // Ended by its context's close, and answered then.
      g_resolver_free_addresses(found);
      if (error != nullptr) g_error_free(error);
      return;
    }
    disconnect_outer(p);
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (told && !cancelled) {
      (*told)(p.name, error != nullptr ? std::optional<std::string>(error->message) : std::nullopt);
    }
    hand_over(p.task);
    if (error != nullptr) {
      g_task_return_error(p.task, error);
    } else {
      g_task_return_pointer(p.task, found, reinterpret_cast<GDestroyNotify>(g_resolver_free_addresses));
    }
    g_object_unref(p.task);
    g_object_unref(p.inner);
  }

  void task_freed(GMainContext* context) {
    {
      std::lock_guard lock(mu_);
      if (auto it = live_.find(context); it != live_.end() && --it->second == 0) live_.erase(it);
    }
    tasks_left_.notify_all();
  }

  GMainContext* const context_;
  std::once_flag thread_started_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex mu_;
  std::condition_variable tasks_left_;
  std::map<std::uint64_t, Pending> pending_;  // under mu_
  std::map<GMainContext*, int> live_;         // lookup tasks not yet freed, by context; under mu_
  std::map<GMainContext*, Watch> watches_;    // under mu_
  std::set<GMainContext*> ended_;             // contexts whose lookups are being ended; under mu_
};

// ---------------------------------------------------------------------------------------------
// The GResolver

struct VeltromClosableResolver {
  GResolver parent;
};
struct VeltromClosableResolverClass {
  GResolverClass parent_class;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): GLib's type system needs it
G_DEFINE_TYPE(VeltromClosableResolver, veltrom_closable_resolver, G_TYPE_RESOLVER)

void by_name_async(GResolver* resolver, const gchar* name, GCancellable* cancellable, GAsyncReadyCallback callback,
                   gpointer data) {
  g_resolver_impl.load()->lookup_async(resolver, name, G_RESOLVER_NAME_LOOKUP_FLAGS_DEFAULT, cancellable, callback,
                                       data);
}

void by_name_with_flags_async(GResolver* resolver, const gchar* name, GResolverNameLookupFlags flags,
                              GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  g_resolver_impl.load()->lookup_async(resolver, name, flags, cancellable, callback, data);
}

GList* by_name_finish(GResolver*, GAsyncResult* result, GError** error) {
  return static_cast<GList*>(g_task_propagate_pointer(G_TASK(result), error));
}

// Everything else goes straight to the wrapped resolver: a lookup that waits holds no context,
// and an asynchronous one by address or of records is answered by it, its finish called on it.

GList* by_name(GResolver*, const gchar* name, GCancellable* cancellable, GError** error) {
  return g_resolver_lookup_by_name(g_wrapped, name, cancellable, error);
}

GList* by_name_with_flags(GResolver*, const gchar* name, GResolverNameLookupFlags flags, GCancellable* cancellable,
                          GError** error) {
  return g_resolver_lookup_by_name_with_flags(g_wrapped, name, flags, cancellable, error);
}

gchar* by_address(GResolver*, GInetAddress* address, GCancellable* cancellable, GError** error) {
  return g_resolver_lookup_by_address(g_wrapped, address, cancellable, error);
}

void by_address_async(GResolver*, GInetAddress* address, GCancellable* cancellable, GAsyncReadyCallback callback,
                      gpointer data) {
  g_resolver_lookup_by_address_async(g_wrapped, address, cancellable, callback, data);
}

gchar* by_address_finish(GResolver*, GAsyncResult* result, GError** error) {
  return g_resolver_lookup_by_address_finish(g_wrapped, result, error);
}

GList* records(GResolver*, const gchar* rrname, GResolverRecordType type, GCancellable* cancellable, GError** error) {
  return g_resolver_lookup_records(g_wrapped, rrname, type, cancellable, error);
}

void records_async(GResolver*, const gchar* rrname, GResolverRecordType type, GCancellable* cancellable,
                   GAsyncReadyCallback callback, gpointer data) {
  g_resolver_lookup_records_async(g_wrapped, rrname, type, cancellable, callback, data);
}

GList* records_finish(GResolver*, GAsyncResult* result, GError** error) {
  return g_resolver_lookup_records_finish(g_wrapped, result, error);
}

void veltrom_closable_resolver_class_init(VeltromClosableResolverClass* klass) {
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

void veltrom_closable_resolver_init(VeltromClosableResolver*) {}

}  // namespace

void install_resolver_ending_lookups_on_close() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_wrapped = g_resolver_get_default();
    g_resolver_impl = new Resolver();
    GResolver* ours = G_RESOLVER(g_object_new(veltrom_closable_resolver_get_type(), nullptr));
    g_resolver_set_default(ours);
    g_object_unref(ours);
  });
}

NameLookups* NameLookups::installed() { return g_resolver_impl.load(); }

}  // namespace veltrom::platform
