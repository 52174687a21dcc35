#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/stop.hpp"
#include "runtime/turns.hpp"
#include "support/log_capture.hpp"

namespace veltrom::rt {
namespace {

using namespace std::chrono_literals;

// Spins (without sleeping) until the condition holds, for at most ten seconds; the tests only
// wait for things that happen promptly.
template <class Pred>
void wait_until(Pred pred) {
  const auto deadline = Clock::now() + 10s;
  while (!pred()) {
    ASSERT_LT(Clock::now(), deadline) << "waited in vain";
    std::this_thread::yield();
  }
}

// Threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

Task<int> add(int a, int b) { co_return a + b; }

Task<int> nested() {
  int x = co_await add(1, 2);
  int y = co_await add(x, 10);
  co_return y;
}

Task<int> throws_after_await() {
  co_await add(0, 0);
  throw std::runtime_error("broken");
}

TEST(Task, ValuesAndExceptionsReachTheAwaiter) {
  Runtime runtime({.workers = 2});
  EXPECT_EQ(block_on(runtime, nested()), 13);
  EXPECT_THROW(block_on(runtime, throws_after_await()), std::runtime_error);
}

TEST(Runtime, SpawnedLambdaKeepsItsCaptures) {
  Runtime runtime({.workers = 2});
  std::atomic<int> seen{0};
  std::string text = "captured";
  spawn(runtime, [&seen, copy = text]() -> Task<void> {
    co_await sleep_for(1ms);
    if (copy == "captured") seen = 1;
  });
  wait_until([&] { return seen.load() == 1; });
}

TEST(Runtime, TaskThatThrowsIsLoggedAndTheRuntimeGoesOn) {
  Runtime runtime({.workers = 1});
  auto mark = test::LogCapture::get().size();
  std::atomic<bool> thrown{false};
  spawn(runtime, [&]() -> Task<void> {
    thrown = true;
    throw std::runtime_error("task exploded");
    co_return;
  });
  runtime.post([] { throw std::logic_error("posted function exploded"); });
  wait_until([&] { return thrown.load(); });
  // Both failures are reported and a later task still runs on the same single worker.
  EXPECT_EQ(block_on(runtime, add(2, 3)), 5);
  std::string log = test::LogCapture::get().since(mark);
  EXPECT_NE(log.find("ERROR veltrom_desktop_kesto_lib::core::logging: uncaught panic"), std::string::npos) << log;
  EXPECT_NE(log.find("task exploded"), std::string::npos) << log;
  EXPECT_NE(log.find("posted function exploded"), std::string::npos) << log;
}

TEST(Runtime, SleepUntilResumesAtOrAfterTheDeadline) {
  Runtime runtime({.workers = 2});
  auto deadline = Clock::now() + 20ms;
  auto woke = block_on(runtime, [](Clock::time_point d) -> Task<Clock::time_point> {
    co_await sleep_until(d);
    co_return Clock::now();
  }(deadline));
  EXPECT_GE(woke, deadline);
  // A deadline in the past resumes at once.
  block_on(runtime, []() -> Task<void> { co_await sleep_until(Clock::now() - 1s); }());
}

TEST(Runtime, BlockingWorkRunsOffTheWorkersAndReturnsItsResult) {
  Runtime runtime({.workers = 2});
  auto result = block_on(runtime, []() -> Task<std::pair<bool, int>> {
    Runtime* worker_rt = Runtime::current();
    bool off_worker = co_await blocking([] {
      // Blocking threads belong to the runtime but are not its workers.
      return Runtime::current() != nullptr;
    });
    int v = co_await blocking([] { return 7; });
    co_return std::pair{off_worker && worker_rt == Runtime::current(), v};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, 7);

  EXPECT_THROW(
      block_on(runtime, []() -> Task<void> { co_await blocking([] { throw std::runtime_error("io failed"); }); }()),
      std::runtime_error);

  // Many blocking jobs at once, more than the pool's limit: all of them finish.
  Runtime small({.workers = 1, .max_blocking = 2});
  std::atomic<int> done{0};
  for (int i = 0; i < 20; ++i) {
    spawn_blocking(small, [&done] {
      std::this_thread::yield();
      ++done;
    });
  }
  wait_until([&] { return done.load() == 20; });
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  Runtime runtime({.workers = 4});
  AsyncMutex mu;
  auto held = mu.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mu.try_lock());

  constexpr int kWaiters = 16;
  std::mutex order_mu;
  std::vector<int> order;
  std::atomic<int> finished{0};
  for (int i = 0; i < kWaiters; ++i) {
    spawn(runtime, [&, i]() -> Task<void> {
      auto guard = co_await mu.lock();
      {
        std::lock_guard lock(order_mu);
        order.push_back(i);
      }
      ++finished;
    });
    // The next task is started only once this one is queued, so arrival order is i.
    wait_until([&] { return mu.waiting() == static_cast<std::size_t>(i) + 1; });
  }
  // A newcomer trying while the queue is full does not overtake it.
  held->unlock();
  EXPECT_FALSE(mu.try_lock().has_value() && finished.load() < kWaiters);
  wait_until([&] { return finished.load() == kWaiters; });
  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, ExcludesUnderContention) {
  Runtime runtime({.workers = 4});
  AsyncMutex mu;
  long counter = 0;  // guarded by mu only
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 8, kRounds = 2000;
  std::atomic<int> finished{0};
  for (int t = 0; t < kTasks; ++t) {
    spawn(runtime, [&]() -> Task<void> {
      for (int r = 0; r < kRounds; ++r) {
        auto guard = co_await mu.lock();
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        inside.fetch_sub(1);
      }
      ++finished;
    });
  }
  wait_until([&] { return finished.load() == kTasks; });
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, long{kTasks} * kRounds);
}

TEST(Channel, BoundedOfferIsRefusedWhenFullAndAcceptedAfterOneReceive) {
  auto [tx, rx] = bounded_channel<int>(256);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(tx.try_send(i)) << i;
  EXPECT_FALSE(tx.try_send(256));
  EXPECT_EQ(rx.size(), 256u);

  Runtime runtime({.workers = 1});
  auto first = block_on(runtime, [](Receiver<int>& r) -> Task<std::optional<int>> { co_return co_await r.recv(); }(rx));
  EXPECT_EQ(first, 0);
  EXPECT_TRUE(tx.try_send(257));
  EXPECT_FALSE(tx.try_send(258));
}

TEST(Channel, ReceiverWaitsForSendsFromOtherThreadsAndEndsWhenSendersAreGone) {
  Runtime runtime({.workers = 2});
  auto [tx, rx] = unbounded_channel<int>();
  std::vector<int> got;
  std::atomic<bool> ended{false};
  spawn(runtime, [&got, &ended, r = std::move(rx)]() mutable -> Task<void> {
    while (auto item = co_await r.recv()) got.push_back(*item);
    ended = true;
  });

  constexpr int kProducers = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, copy = tx] {
      Sender<int> mine = copy;
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(mine.try_send(p * kEach + i));
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(ended.load());
  { auto last = std::move(tx); }
  wait_until([&] { return ended.load(); });

  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  // Items of one producer keep their order.
  std::vector<int> next(kProducers, 0);
  for (int v : got) {
    int p = v / kEach;
    EXPECT_EQ(v % kEach, next[p]++);
  }
}

TEST(Channel, SendAfterTheReceiverIsGoneIsRefused) {
  auto [tx, rx] = unbounded_channel<std::string>();
  EXPECT_TRUE(tx.try_send("kept"));
  EXPECT_EQ(rx.try_recv(), "kept");
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.try_send("lost"));
}

TEST(Channel, ASendersCloseEndsTheReceiverAfterWhatWaits) {
  Runtime runtime({.workers = 2});
  auto [tx, rx] = unbounded_channel<int>();
  Sender<int> other = tx;
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(other.try_send(2));
  other.close();
  EXPECT_FALSE(tx.try_send(3));
  EXPECT_TRUE(tx.is_closed());
  auto got = block_on(runtime, [](Receiver<int>& r) -> Task<std::vector<int>> {
    std::vector<int> items;
    while (auto item = co_await r.recv()) items.push_back(*item);
    co_return items;
  }(rx));
  EXPECT_EQ(got, (std::vector<int>{1, 2}));

  // A receiver already waiting is woken by the close.
  auto [tx2, rx2] = unbounded_channel<int>();
  std::promise<bool> ended;
  spawn(runtime, [&ended, r = std::move(rx2)]() mutable -> Task<void> {
    auto item = co_await r.recv();
    ended.set_value(!item.has_value());
  });
  wait_until([&] { return runtime.task_count() == 1; });
  tx2.close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(StopSignal, WakesSleepersAtOnceAndEndsLaterSleeps) {
  Runtime runtime({.workers = 2});
  StopSignal stop;
  std::atomic<int> slept{0};
  std::promise<bool> woke;
  spawn(runtime, [&]() -> Task<void> {
    ++slept;
    woke.set_value(co_await stop.sleep_until(Clock::now() + 1h));
  });
  wait_until([&] { return slept.load() == 1; });
  stop.request();
  auto f = woke.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_TRUE(stop.requested());
  EXPECT_FALSE(block_on(runtime, [&]() -> Task<bool> { co_return co_await stop.sleep_until(Clock::now() + 1h); }()));

  // Without a stop the deadline ends the sleep.
  StopSignal idle;
  EXPECT_TRUE(block_on(runtime, [&]() -> Task<bool> { co_return co_await idle.sleep_until(Clock::now() + 5ms); }()));
  EXPECT_TRUE(runtime.wait_tasks(10s));
}

TEST(TurnQueue, TurnsActInTheOrderTheyWereTaken) {
  Runtime runtime({.workers = 4});
  TurnQueue queue;
  constexpr int kTurns = 12;
  std::vector<Turn> turns;
  for (int i = 0; i < kTurns; ++i) turns.push_back(queue.take());
  std::mutex mu;
  std::vector<int> order;
  // Awaited from last to first; turns 3 and 7 are given up without acting, 3 before it is reached.
  turns[3].pass();
  for (int i = kTurns - 1; i >= 0; --i) {
    if (i == 3) continue;
    spawn(runtime, [&mu, &order, i, turn = std::move(turns[i])]() mutable -> Task<void> {
      co_await turn.wait();
      if (i == 7) co_return;  // the turn passes with the task
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  ASSERT_TRUE(runtime.wait_tasks(10s));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 4, 5, 6, 8, 9, 10, 11}));
  // An empty turn waits for nothing.
  block_on(runtime, []() -> Task<void> {
    Turn none;
    co_await none.wait();
  }());
}

// Turns of one key act in the order taken, whatever the order they are awaited in; other keys,
// and the same text in another group, go their own way meanwhile. A key's entry lives while one
// of its turns is held, moved or given up unawaited included.
TEST(KeyedTurns, EachKeyKeepsItsOwnOrderAndLeavesNothingBehind) {
  Runtime runtime({.workers = 4});
  KeyedTurns turns;
  std::mutex mu;
  std::vector<std::string> order;
  // Each task passes its turn before it ends, so that a task counted ended has passed its turn.
  const auto act = [&](std::string name, KeyedTurn turn) {
    spawn(runtime, [&mu, &order, name = std::move(name), turn = std::move(turn)]() mutable -> Task<void> {
      co_await turn.wait();
      {
        std::lock_guard lock(mu);
        order.push_back(name);
      }
      turn.pass();
    });
  };
  const auto acted = [&] {
    std::lock_guard lock(mu);
    return order;
  };

  KeyedTurn first = turns.take("match", "a");
  KeyedTurn given_up = turns.take("match", "a");
  KeyedTurn third = turns.take("match", "a");
  KeyedTurn last = turns.take("match", "a");
  KeyedTurn b = turns.take("match", "b");
  KeyedTurn other_group = turns.take("other", "a");
  EXPECT_EQ(turns.held("match", "a"), 4u);
  EXPECT_EQ(turns.keys(), 3u);
  act("a last", std::move(last));
  act("a third", std::move(third));
  act("b", std::move(b));
  act("a of another group", std::move(other_group));
  // While the first turn of "a" is held, the other keys act and leave.
  wait_until([&] { return acted().size() == 2; });
  wait_until([&] { return turns.keys() == 1; });
  EXPECT_EQ(turns.held("match", "b"), 0u);

  given_up.pass();  // before it is reached
  EXPECT_EQ(turns.held("match", "a"), 3u);
  first.pass();
  EXPECT_TRUE(runtime.wait_tasks(10s));
  std::vector<std::string> all = acted();
  ASSERT_EQ(all.size(), 4u);
  std::sort(all.begin(), all.begin() + 2);
  EXPECT_EQ(all, (std::vector<std::string>{"a of another group", "b", "a third", "a last"}));
  EXPECT_EQ(turns.held("match", "a"), 0u);
  EXPECT_EQ(turns.keys(), 0u);

  // A key used again starts afresh; an empty turn waits for nothing.
  block_on(runtime, [&]() -> Task<void> {
    KeyedTurn again = turns.take("match", "a");
    co_await again.wait();
    KeyedTurn none;
    co_await none.wait();
  }());
  EXPECT_EQ(turns.keys(), 0u);
}

TEST(Runtime, CountsItsTasksUntilTheirFramesEnd) {
  Runtime runtime({.workers = 2});
  EXPECT_EQ(runtime.task_count(), 0u);
  auto [tx, rx] = unbounded_channel<int>();
  spawn(runtime, [r = std::move(rx)]() mutable -> Task<void> { (void)co_await r.recv(); });
  spawn(runtime, []() -> Task<void> { throw std::runtime_error("ends by a fault"); });
  EXPECT_FALSE(runtime.wait_tasks(0s));
  wait_until([&] { return runtime.task_count() == 1; });
  tx.try_send(1);
  EXPECT_TRUE(runtime.wait_tasks(10s));
  EXPECT_EQ(runtime.task_count(), 0u);
}

TEST(Runtime, ShutDownJoinsEveryThreadAndDropsLatePosts) {
  const std::size_t before = thread_count();
  std::shared_ptr<Runtime::Handle> handle;
  std::atomic<bool> finished{false};
  std::atomic<int> posted{0};
  {
    Runtime runtime({.workers = 2, .max_blocking = 4});
    handle = runtime.handle();
    EXPECT_TRUE(handle->post([&posted] { ++posted; }));
    wait_until([&] { return posted.load() == 1; });
    // A blocking job still running at shut-down is waited for; the pool's threads are joined.
    std::promise<void> started;
    spawn_blocking(runtime, [&] {
      started.set_value();
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    started.get_future().wait();
    for (int i = 0; i < 3; ++i) spawn_blocking(runtime, [] {});
  }
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(thread_count(), before);
  EXPECT_FALSE(handle->post([&posted] { ++posted; }));
  EXPECT_EQ(posted.load(), 1);
}

// A spawned task still suspended when its runtime is destroyed: its frame (and every frame it
// awaits) is destroyed with the runtime, so what it holds is released; it never resumes, and
// whatever it waited on may outlive the runtime.
TEST(Runtime, DestructionDestroysTheTasksStillSuspended) {
  struct Case {
    const char* name;
    // Suspends (after setting `reached`) where the task is when the runtime goes.
    std::function<Task<void>(Receiver<int>&, std::atomic<bool>& reached)> wait;
  };
  const Case cases[] = {
      {"on a receive",
       [](Receiver<int>& rx, std::atomic<bool>& reached) -> Task<void> {
         reached = true;
         (void)co_await rx.recv();
       }},
      {"asleep",
       [](Receiver<int>&, std::atomic<bool>& reached) -> Task<void> {
         reached = true;
         co_await sleep_for(1h);
       }},
      {"inside a task it awaits",
       [](Receiver<int>& rx, std::atomic<bool>& reached) -> Task<void> {
         co_await [](Receiver<int>& r, std::atomic<bool>& at) -> Task<void> {
           at = true;
           (void)co_await r.recv();
         }(rx, reached);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> watch = held;
    std::atomic<bool> reached{false};
    std::atomic<bool> resumed{false};
    auto [tx, rx] = unbounded_channel<int>();
    {
      Runtime runtime({.workers = 2});
      spawn(runtime, [&, r = std::move(rx), h = std::move(held)]() mutable -> Task<void> {
        co_await c.wait(r, reached);
        resumed = true;
      });
      wait_until([&] { return reached.load(); });
      EXPECT_EQ(runtime.task_count(), 1u);
    }
    EXPECT_TRUE(watch.expired());
    // The receiver went with the frame: the sender is refused, and dropping it (the channel's
    // last sender) wakes nobody on the runtime that is gone.
    EXPECT_FALSE(tx.try_send(1));
    { auto last = std::move(tx); }
    EXPECT_FALSE(resumed.load());
  }
}

}  // namespace
}  // namespace veltrom::rt
