#include "platform/peer_connection_gst_drain.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/logging.hpp"
#include "platform/name_resolver.hpp"

namespace veltrom::platform::gst {
namespace {

constexpr std::string_view kPeerLogTarget = "veltrom_desktop_kesto_lib::platform::peer";

// Sources dispatched from one context in one pass, so that one context never holds the others up.
constexpr int kDispatchesPerPass = 64;

// How long the thread waits for a context that made no progress (its agent still held, an answer
// still on its way) before it looks again.
constexpr std::chrono::milliseconds kRecheck{5};

}  // namespace

struct IceContextDrainer::Left {
  Left(GMainContext* handed, GObject* agent_now, bool named, std::chrono::steady_clock::time_point until)
      : context(handed), by_name(named), deadline(until) {
    g_weak_ref_init(&agent, agent_now);
  }
  ~Left() {
    g_weak_ref_clear(&agent);
    g_main_context_unref(context);
  }
  Left(const Left&) = delete;
  Left& operator=(const Left&) = delete;

  GMainContext* const context;  // a reference of ours
  GWeakRef agent;
  const bool by_name;
  const std::chrono::steady_clock::time_point deadline;
};

enum class IceContextDrainer::Drained : std::uint8_t { done, waiting, progressed };

struct IceContextDrainer::State {
  explicit State(std::chrono::milliseconds drain_bound) : bound(drain_bound) {}

  const std::chrono::milliseconds bound;
  std::mutex mu;
  std::condition_variable ended;            // told when the thread stops looking at `left`
  std::vector<std::unique_ptr<Left>> left;  // under mu
  bool running = false;                     // a thread runs, and looks at `left` again; under mu
};

IceContextDrainer::IceContextDrainer(std::chrono::milliseconds bound) : state_(std::make_shared<State>(bound)) {}

IceContextDrainer::~IceContextDrainer() {
  std::unique_lock lock(state_->mu);
  state_->ended.wait(lock, [this] { return !state_->running; });
}

void IceContextDrainer::hand_over(GMainContext* context, GObject* agent, bool by_name) {
  auto left = std::make_unique<Left>(context, agent, by_name, std::chrono::steady_clock::now() + state_->bound);
  std::lock_guard lock(state_->mu);
  state_->left.push_back(std::move(left));
  if (state_->running) return;
  state_->running = true;
  std::thread([state = state_] { run(*state); }).detach();
}

// One pass over a context: nothing while its agent lives or another thread runs it (the loop of
// GStreamer's ICE transport, which is ending); then the lookups still pending from it are ended,
// and what is queued there is dispatched.
IceContextDrainer::Drained IceContextDrainer::drain(Left& left) {
  if (GObject* agent = G_OBJECT(g_weak_ref_get(&left.agent)); agent != nullptr) {
    g_object_unref(agent);
    return Drained::waiting;
  }
  if (!g_main_context_acquire(left.context)) return Drained::waiting;
  g_main_context_push_thread_default(left.context);
  // True: every lookup by name made from the context has been answered and its answer taken.
  NameLookups* lookups = left.by_name ? NameLookups::installed() : nullptr;
  const bool taken = lookups == nullptr || lookups->end_lookups(left.context, std::chrono::milliseconds(0));
  int dispatched = 0;
  while (dispatched < kDispatchesPerPass && g_main_context_iteration(left.context, FALSE)) ++dispatched;
  const bool queued = g_main_context_pending(left.context) != FALSE;
  g_main_context_pop_thread_default(left.context);
  g_main_context_release(left.context);
  if (taken && !queued) return Drained::done;
  return dispatched > 0 ? Drained::progressed : Drained::waiting;
}

void IceContextDrainer::run(State& state) {
  std::unique_lock lock(state.mu);
  while (!state.left.empty()) {
    std::vector<std::unique_ptr<Left>> pass;
    pass.swap(state.left);
    lock.unlock();
    bool progressed = false;
    std::vector<std::unique_ptr<Left>> waiting;
    for (std::unique_ptr<Left>& left : pass) {
      const Drained drained = drain(*left);
      if (drained == Drained::done) continue;
      if (std::chrono::steady_clock::now() >= left->deadline) {
        // The agent is still held elsewhere: its lookups by name are ended all the same, so that
        // the resolver keeps neither the context nor its watch of it once the context is let go.
        if (NameLookups* lookups = left->by_name ? NameLookups::installed() : nullptr; lookups != nullptr) {
          (void)lookups->end_lookups(left->context, std::chrono::milliseconds(0));
        }
        VLOG_WARN(kPeerLogTarget, "the closed connection's ICE context was not drained",
                  core::display("bound_ms", std::to_string(state.bound.count())));
        continue;
      }
      progressed = progressed || drained == Drained::progressed;
      waiting.push_back(std::move(left));
    }
    // Let go outside the lock: the reference let go here may be the context's last.
    pass.clear();
    lock.lock();
    for (std::unique_ptr<Left>& left : waiting) state.left.push_back(std::move(left));
    if (!progressed && !state.left.empty()) {
      // A context still held by its agent or waiting for an answer. Nothing tells its change: it is
      // looked at again shortly.
      lock.unlock();
      std::this_thread::sleep_for(kRecheck);
      lock.lock();
    }
  }
  state.running = false;
  state.ended.notify_all();
}

}  // namespace veltrom::platform::gst
