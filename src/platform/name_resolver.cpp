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

#include "platform/lookup_queue.hpp"
#include "platform/thread_handover.hpp"

namespace veltrom::platform {
namespace {

class Resolver;

std::atomic<Resolver*> g_resolver_impl{nullptr};  // the process's, set once before the GResolver is made
GResolver* g_wrapped = nullptr;                   // the default before, which does every lookup

// References of our own to GLib objects and contexts, given back when they go.
template <class T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct ContextUnref {
  void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using ContextRef = std::unique_ptr<GMainContext, ContextUnref>;

// A handler connected to a caller's cancellable, disconnected when it goes (waiting for the
// handler, where it runs meanwhile: never from within it).
class CancelHandler {
 public:
  CancelHandler() = default;
  CancelHandler(GCancellable* cancellable, gulong id)
      : cancellable_(G_CANCELLABLE(g_object_ref(cancellable))), id_(id) {}
  CancelHandler(CancelHandler&& other) noexcept
      : cancellable_(std::move(other.cancellable_)), id_(std::exchange(other.id_, 0)) {}
  CancelHandler& operator=(CancelHandler&& other) noexcept {
    if (this != &other) {
      reset();
      cancellable_ = std::move(other.cancellable_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  CancelHandler(const CancelHandler&) = delete;
  CancelHandler& operator=(const CancelHandler&) = delete;
  ~CancelHandler() { reset(); }

  void reset() {
    if (cancellable_) g_cancellable_disconnect(cancellable_.get(), id_);
    cancellable_.reset();
    id_ = 0;
  }

 private:
  Ref<GCancellable> cancellable_;
  gulong id_ = 0;
};

// A task's answer is handed to the caller's context through GLib: what went into it is handed
// over first.
void return_cancelled(Ref<GTask> task) {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the lookup's connection is closed");
  hand_over(task.get());
  g_task_return_error(task.get(), error);
}

// One more reference to an address of an answer, for another of its askers.
gpointer copy_address(gconstpointer address, gpointer) { return g_object_ref(const_cast<gpointer>(address)); }

// A lookup by name asked of the resolver, until it is answered.
struct Asker {
  Ref<GTask> task;
  GMainContext* context = nullptr;  // for matching only: the task holds it
  std::string name;
  CancelHandler cancel;  // on the caller's cancellable, if any
};

struct Watch {
  std::shared_ptr<const NameAnswered> answered;  // null once the context's lookups are ended
  ContextRef context;
  int telling = 0;  // answers being told now
};

// A lookup's task data: counts it among the lookups of its context until GLib frees the task, and
// hands the answer to the caller's callback.
struct TaskMark {
  Resolver* resolver;
  GMainContext* context;  // for matching only
  GAsyncReadyCallback callback;
  gpointer data;
  // The lookup failed, and its failure was told to the context's watcher.
  std::atomic<bool> told_failure{false};
};

// How many answers of failures told to a watcher this thread is handing to their callers now.
thread_local int t_answering_told_failure = 0;

// Hands a lookup's answer to its caller, on the caller's context.
void hand_answer(GObject* source, GAsyncResult* result, gpointer data) {
  take_over(data);
  const auto* mark = static_cast<const TaskMark*>(data);
  const bool told = mark->told_failure.load(std::memory_order_acquire);
  if (told) ++t_answering_told_failure;
  mark->callback(source, result, mark->data);
  if (told) --t_answering_told_failure;
  // GLib frees the task, and the mark with it, on whichever thread lets go of it last.
  hand_over(data);
}

// What a lookup passed on to the wrapped resolver, or a cancel, carries to the resolver's thread.
struct ToResolver {
  Resolver* resolver;
  std::uint64_t id;  // the lookup's query, or the asker cancelled
};

// Runs `run` with `data` on the resolver's context, in its thread.
void post(GMainContext* context, GSourceFunc run, ToResolver* data) {
  hand_over(data);
  GSource* source = g_idle_source_new();
  g_source_set_callback(source, run, data, nullptr);
  g_source_attach(source, context);
  g_source_unref(source);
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
    auto told = std::make_shared<const NameAnswered>(std::move(answered));
    ContextRef before;  // both let go outside the lock
    {
      std::lock_guard lock(mu_);
      Watch& w = watches_[context];
      before = std::exchange(w.context, ContextRef(g_main_context_ref(context)));
      std::swap(w.answered, told);
    }
  }

  int pending(GMainContext* context) override {
    std::lock_guard lock(mu_);
    int count = 0;
    for (const auto& [id, asker] : askers_) count += asker.context == context ? 1 : 0;
    return count;
  }

  bool end_lookups(GMainContext* context, std::chrono::milliseconds grace) override {
    std::vector<Asker> ended;
    std::shared_ptr<const NameAnswered> told;  // let go outside the lock
    bool start = false;
    {
      std::lock_guard lock(mu_);
      ended_.insert(context);
      if (auto it = watches_.find(context); it != watches_.end()) told = std::move(it->second.answered);
      for (auto it = askers_.begin(); it != askers_.end();) {
        if (it->second.context == context) {
          queue_.leave(it->first);
          ended.push_back(std::move(it->second));
          it = askers_.erase(it);
        } else {
          ++it;
        }
      }
      start = queue_.startable();
    }
    for (Asker& asker : ended) {
      asker.cancel.reset();
      return_cancelled(std::move(asker.task));
    }
    ended.clear();
    if (start) start_what_fits_later();
    ContextRef watched;
    bool taken = false;
    {
      std::unique_lock lock(mu_);
      // An answer being told is told in full before this returns (a lock and a line of log).
      changed_.wait(lock, [&] {
        const auto it = watches_.find(context);
        return it == watches_.end() || it->second.telling == 0;
      });
      taken = changed_.wait_for(lock, grace, [&] { return !live_.contains(context); });
      ended_.erase(context);
      if (auto it = watches_.find(context); it != watches_.end()) {
        watched = std::move(it->second.context);
        watches_.erase(it);
      }
    }
    return taken;
  }

  int lookups_under_way() override {
    std::lock_guard lock(mu_);
    return static_cast<int>(askers_.size());
  }

  int lookups_passed_on() override {
    std::lock_guard lock(mu_);
    return static_cast<int>(queue_.passed_on());
  }

  // -- called by the GResolver, on the caller's thread

  void lookup_async(GResolver* resolver, const gchar* name, GResolverNameLookupFlags flags, GCancellable* cancellable,
                    GAsyncReadyCallback callback, gpointer data) {
    start_thread();
    const std::uint64_t id = next_asker_.fetch_add(1);
    Ref<GTask> task;
    bool ended = false;
    bool start = false;
    {
      // Made and counted among its context's lookups under the lock: a close of the context either
      // sees it counted, or is seen by it.
      std::lock_guard lock(mu_);
      auto* mark = new TaskMark{this, nullptr, callback, data};
      task.reset(g_task_new(resolver, cancellable, &hand_answer, mark));
      g_task_set_source_tag(task.get(), reinterpret_cast<gpointer>(&install_resolver_ending_lookups_on_close));
      GMainContext* context = g_task_get_context(task.get());
      mark->context = context;
      hand_over(mark);
      g_task_set_task_data(task.get(), mark, [](gpointer data) {
        take_over(data);
        auto* m = static_cast<TaskMark*>(data);
        m->resolver->task_freed(m->context);
        delete m;
      });
      ++live_[context];
      ended = ended_.contains(context);
      if (!ended) {
        askers_.emplace(id, Asker{Ref<GTask>(G_TASK(g_object_ref(task.get()))), context, name, {}});
        queue_.ask(id, LookupQueue::Key{name, static_cast<int>(flags)});
        start = queue_.startable();
      }
    }
    if (ended) {
      return_cancelled(std::move(task));
      return;
    }
    if (cancellable != nullptr) {
      // Runs at once when the caller's cancellable is cancelled already. The asker is dropped on
      // the resolver's thread, which may disconnect the handler (never from within it).
      auto* cancelled = new ToResolver{this, id};
      hand_over(cancelled);
      const gulong handler =
          g_cancellable_connect(cancellable, G_CALLBACK(+[](GCancellable*, gpointer data) {
                                  take_over(data);
                                  const auto* c = static_cast<const ToResolver*>(data);
                                  post(c->resolver->context_, &Resolver::cancelled, new ToResolver{*c});
                                  hand_over(data);
                                }),
                                cancelled, [](gpointer data) {
                                  take_over(data);
                                  delete static_cast<ToResolver*>(data);
                                });
      CancelHandler connected(cancellable, handler);
      {
        std::lock_guard lock(mu_);
        if (auto it = askers_.find(id); it != askers_.end()) std::swap(it->second.cancel, connected);
      }
      // Answered meanwhile: disconnected here, outside the lock.
    }
    if (start) start_what_fits_later();
  }

 private:
  // Starts what the queue lets start, on the resolver's thread; once for many calls.
  void start_what_fits_later() {
    {
      std::lock_guard lock(mu_);
      if (start_posted_) return;
      start_posted_ = true;
    }
    post(context_, &Resolver::start_what_fits_now, new ToResolver{this, 0});
  }

  static gboolean start_what_fits_now(gpointer data) {
    take_over(data);
    const std::unique_ptr<ToResolver> posted(static_cast<ToResolver*>(data));
    posted->resolver->start_what_fits(true);
    return G_SOURCE_REMOVE;
  }

  // On the resolver's thread, where its context is the thread's default.
  void start_what_fits(bool posted) {
    std::vector<LookupQueue::Start> starts;
    {
      std::lock_guard lock(mu_);
      if (posted) start_posted_ = false;
      starts = queue_.take_startable();
    }
    for (const LookupQueue::Start& start : starts) {
      // No cancellable: the C library's lookup goes on whatever happens, and its answer tells when
      // the worker thread it takes is free again.
      auto* passed = new ToResolver{this, start.query};
      hand_over(passed);
      g_resolver_lookup_by_name_with_flags_async(g_wrapped, start.key.name.c_str(),
                                                 static_cast<GResolverNameLookupFlags>(start.key.flags), nullptr,
                                                 &Resolver::answered, passed);
    }
  }

  // A caller's cancel, on the resolver's thread.
  static gboolean cancelled(gpointer data) {
    take_over(data);
    const std::unique_ptr<ToResolver> posted(static_cast<ToResolver*>(data));
    Resolver* self = posted->resolver;
    std::optional<Asker> gone;
    {
      std::lock_guard lock(self->mu_);
      const auto it = self->askers_.find(posted->id);
      if (it == self->askers_.end()) return G_SOURCE_REMOVE;  // answered or ended meanwhile
      self->queue_.leave(it->first);
      gone = std::move(it->second);
      self->askers_.erase(it);
    }
    gone->cancel.reset();
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the lookup was cancelled");
    hand_over(gone->task.get());
    g_task_return_error(gone->task.get(), error);
    gone.reset();
    self->start_what_fits(false);
    return G_SOURCE_REMOVE;
  }

  // The wrapped resolver's answer, on the resolver's thread: every asker of the lookup has it.
  static void answered(GObject* source, GAsyncResult* result, gpointer data) {
    take_over(data);
    const std::unique_ptr<ToResolver> passed(static_cast<ToResolver*>(data));
    GError* error = nullptr;
    GList* found = g_resolver_lookup_by_name_with_flags_finish(G_RESOLVER(source), result, &error);
    if (error != nullptr) {
      // The error's text was written on a thread of GLib's and reached here through GLib's locks,
      // which the thread sanitizer does not see: GLib copies it here, and the copy goes on.
      GError* made_there = error;
      error = g_error_copy(made_there);
      g_error_free(made_there);
    }
    passed->resolver->take_answer(passed->id, found, error);
    g_resolver_free_addresses(found);
    if (error != nullptr) g_error_free(error);
    passed->resolver->start_what_fits(false);
  }

  void take_answer(LookupQueue::Query query, GList* found, const GError* error) {
    struct Told {
      Asker asker;
      std::shared_ptr<const NameAnswered> answered;
    };
    std::vector<Told> told;
    {
      std::lock_guard lock(mu_);
      for (const LookupQueue::Asker id : queue_.answered(query)) {
        const auto it = askers_.find(id);
        if (it == askers_.end()) continue;
        Told t{std::move(it->second), nullptr};
        askers_.erase(it);
        if (const auto w = watches_.find(t.asker.context); w != watches_.end() && w->second.answered) {
          t.answered = w->second.answered;
          ++w->second.telling;
        }
        told.push_back(std::move(t));
      }
    }
    const std::optional<std::string> why = error != nullptr ? std::optional<std::string>(error->message) : std::nullopt;
    for (Told& t : told) {
      t.asker.cancel.reset();
      if (t.answered) {
        (*t.answered)(t.asker.name, why);
        {
          std::lock_guard lock(mu_);
          if (const auto w = watches_.find(t.asker.context); w != watches_.end()) --w->second.telling;
        }
        changed_.notify_all();
      }
      GTask* task = t.asker.task.get();
      if (error != nullptr && t.answered) {
        static_cast<TaskMark*>(g_task_get_task_data(task))->told_failure.store(true, std::memory_order_release);
      }
      hand_over(task);
      if (error != nullptr) {
        g_task_return_error(task, g_error_copy(error));
      } else {
        g_task_return_pointer(task, g_list_copy_deep(found, copy_address, nullptr),
                              reinterpret_cast<GDestroyNotify>(g_resolver_free_addresses));
      }
    }
  }

  void task_freed(GMainContext* context) {
    {
      std::lock_guard lock(mu_);
      if (auto it = live_.find(context); it != live_.end() && --it->second == 0) live_.erase(it);
    }
    changed_.notify_all();
  }

  GMainContext* const context_;
  std::once_flag thread_started_;
  std::atomic<std::uint64_t> next_asker_{1};
  std::mutex mu_;
  std::condition_variable changed_;                        // a context's tasks freed or answers told
  LookupQueue queue_{kLookupsPassedOn, kLookupsSetApart};  // under mu_
  std::map<std::uint64_t, Asker> askers_;                  // by id, under mu_
  std::map<GMainContext*, int> live_;                      // lookup tasks not yet freed, by context; under mu_
  std::map<GMainContext*, Watch> watches_;                 // under mu_
  std::set<GMainContext*> ended_;                          // contexts whose lookups are being ended; under mu_
  bool start_posted_ = false;                              // under mu_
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

bool answering_told_failure() { return t_answering_told_failure > 0; }

}  // namespace veltrom::platform
