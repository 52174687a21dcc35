#include "platform/lookup_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/name_resolver.hpp"

namespace veltrom::platform {
namespace {

using Key = LookupQueue::Key;

// The queue as its resolver drives it: the test is the wrapped resolver, answering the lookups
// passed on when it chooses.
class Queue {
 public:
  Queue(std::size_t bound, std::size_t apart) : queue_(bound, apart) {}

  // The names passed on by this step.
  std::vector<std::string> ask(LookupQueue::Asker asker, const std::string& name, int flags = 0) {
    queue_.ask(asker, {name, flags});
    return take();
  }
  std::vector<std::string> leave(LookupQueue::Asker asker) {
    EXPECT_TRUE(queue_.leave(asker)) << asker;
    return take();
  }
  // The askers answered, and the names passed on after it.
  std::pair<std::vector<LookupQueue::Asker>, std::vector<std::string>> answer(const std::string& name, int flags = 0) {
    const auto it = under_way_.find({name, flags});
    if (it == under_way_.end()) {
      ADD_FAILURE() << name << " is not under way";
      return {};
    }
    const LookupQueue::Query query = it->second;
    under_way_.erase(it);
    auto askers = queue_.answered(query);
    std::ranges::sort(askers);
    return {askers, take()};
  }
  LookupQueue& raw() { return queue_; }

 private:
  std::vector<std::string> take() {
    std::vector<std::string> names;
    for (const auto& start : queue_.take_startable()) {
      EXPECT_TRUE(under_way_.emplace(start.key, start.query).second) << start.key.name << " passed on twice at once";
      names.push_back(start.key.name);
    }
    return names;
  }

  LookupQueue queue_;
  std::map<Key, LookupQueue::Query> under_way_;
};

using Names = std::vector<std::string>;
using Askers = std::vector<LookupQueue::Asker>;

TEST(LookupQueue, ANameIsLookedUpOnceAtATimeForItsAskers) {
  Queue q(4, 4);
  EXPECT_EQ(q.ask(1, "stun.example"), Names{"stun.example"});
  EXPECT_EQ(q.ask(2, "stun.example"), Names{});
  EXPECT_EQ(q.ask(3, "stun.example", 1), Names{"stun.example"}) << "other flags, another lookup";
  EXPECT_EQ(q.raw().askers(), 3u);
  EXPECT_EQ(q.raw().passed_on(), 2u);
  EXPECT_EQ(q.answer("stun.example"), std::pair(Askers{1, 2}, Names{}));
  // Asked again once answered: looked up again.
  EXPECT_EQ(q.ask(4, "stun.example"), Names{"stun.example"});
  EXPECT_EQ(q.answer("stun.example").first, Askers{4});
  EXPECT_EQ(q.answer("stun.example", 1).first, Askers{3});
  EXPECT_EQ(q.raw().askers(), 0u);
  EXPECT_EQ(q.raw().passed_on(), 0u);
}

TEST(LookupQueue, AtMostTheBoundIsPassedOnTheRestWaitInOrder) {
  Queue q(2, 2);
  EXPECT_EQ(q.ask(1, "a"), Names{"a"});
  EXPECT_EQ(q.ask(2, "b"), Names{"b"});
  EXPECT_EQ(q.ask(3, "c"), Names{});
  EXPECT_EQ(q.ask(4, "d"), Names{});
  EXPECT_EQ(q.ask(5, "c"), Names{}) << "joins c, waiting";
  EXPECT_EQ(q.raw().waiting(), 2u);
  EXPECT_EQ(q.answer("b"), std::pair(Askers{2}, Names{"c"}));
  EXPECT_EQ(q.answer("a"), std::pair(Askers{1}, Names{"d"}));
  EXPECT_EQ(q.answer("c").first, (Askers{3, 5}));
}

TEST(LookupQueue, ALookupWhoseAskersAllLeftBeforeItWasPassedOnNeverIs) {
  Queue q(1, 1);
  EXPECT_EQ(q.ask(1, "a"), Names{"a"});
  EXPECT_EQ(q.ask(2, "b"), Names{});
  EXPECT_EQ(q.ask(3, "b"), Names{});
  EXPECT_EQ(q.ask(4, "c"), Names{});
  EXPECT_EQ(q.leave(2), Names{});
  EXPECT_EQ(q.leave(3), Names{});
  EXPECT_EQ(q.raw().waiting(), 1u);
  EXPECT_EQ(q.answer("a"), std::pair(Askers{1}, Names{"c"})) << "b is never passed on";
  EXPECT_FALSE(q.raw().leave(2)) << "gone already";
}

// A lookup nobody waits for any more goes on apart from the bound, up to the number set apart;
// beyond that it keeps its place until one set apart is over.
TEST(LookupQueue, LookupsOfClosedAskersHoldNoPlaceWhileThereIsRoomApart) {
  Queue q(2, 1);
  EXPECT_EQ(q.ask(1, "a"), Names{"a"});
  EXPECT_EQ(q.ask(2, "b"), Names{"b"});
  EXPECT_EQ(q.ask(3, "c"), Names{});
  EXPECT_EQ(q.ask(4, "d"), Names{});
  EXPECT_EQ(q.leave(1), Names{"c"}) << "a set apart: c takes its place";
  EXPECT_EQ(q.raw().detached(), 1u);
  EXPECT_EQ(q.leave(2), Names{}) << "no room apart: b keeps its place";
  EXPECT_EQ(q.raw().passed_on(), 3u);
  EXPECT_EQ(q.answer("a"), std::pair(Askers{}, Names{"d"})) << "a over: b set apart, d passed on";
  EXPECT_EQ(q.raw().detached(), 1u);
  EXPECT_EQ(q.raw().passed_on(), 3u);
  // Asked again while set apart: the lookup under way is shared, and holds a place again.
  EXPECT_EQ(q.ask(5, "b"), Names{});
  EXPECT_EQ(q.raw().detached(), 0u);
  EXPECT_EQ(q.ask(6, "e"), Names{});
  EXPECT_EQ(q.answer("b"), std::pair(Askers{5}, Names{}));
  EXPECT_EQ(q.answer("c"), std::pair(Askers{3}, Names{"e"}));
}

// A hundred askers of names of their own, or of one name, all leaving while their lookups are
// waiting or under way: the next asker's lookup is passed on at once where the lookups left fit
// apart; where they do not (closed in the order of asking, each place freed went to the next
// waiting, which closed too), once the first of those passed on before it is over, no later.
TEST(LookupQueue, TheNextAskerIsNotQueuedBehindClosedOnes) {
  struct Case {
    const char* label;
    bool shared;
    bool last_first;
    std::size_t left_under_way;
    bool next_at_once;
  };
  const Case cases[] = {
      {"names of their own, the last asked leaving first", false, true, kLookupsPassedOn, true},
      {"names of their own, leaving in order", false, false, kLookupsPassedOn + kLookupsSetApart, false},
      {"one name, the last asked leaving first", true, true, 1, true},
      {"one name, leaving in order", true, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Queue q(kLookupsPassedOn, kLookupsSetApart);
    std::vector<std::string> first;
    for (LookupQueue::Asker a = 1; a <= 100; ++a) {
      const auto started = q.ask(a, c.shared ? "silent" : "silent-" + std::to_string(a));
      first.insert(first.end(), started.begin(), started.end());
    }
    for (LookupQueue::Asker a = 1; a <= 100; ++a) {
      const auto started = q.leave(c.last_first ? 101 - a : a);
      first.insert(first.end(), started.begin(), started.end());
    }
    EXPECT_EQ(q.raw().waiting(), 0u);
    EXPECT_EQ(q.raw().askers(), 0u);
    EXPECT_EQ(q.raw().passed_on(), c.left_under_way);
    if (c.next_at_once) {
      EXPECT_EQ(q.ask(101, "next"), Names{"next"});
    } else {
      EXPECT_EQ(q.ask(101, "next"), Names{});
      EXPECT_EQ(q.answer(first.front()).second, Names{"next"});
    }
    EXPECT_LE(q.raw().passed_on(), kLookupsPassedOn + kLookupsSetApart);
  }
}

// Whatever the order of asks, leaves and answers, no more than the bound and the number set apart
// are under way, no key twice, and every asker is answered or left exactly once.
TEST(LookupQueue, TheBoundsHoldInAnyOrder) {
  std::mt19937 random(72);
  Queue q(3, 2);
  std::vector<LookupQueue::Asker> waiting;
  std::map<LookupQueue::Asker, int> done;
  std::vector<std::string> under_way;
  LookupQueue::Asker next = 1;
  auto started = [&](const Names& names) { under_way.insert(under_way.end(), names.begin(), names.end()); };
  for (int step = 0; step < 20000; ++step) {
    const int what = static_cast<int>(random() % 3);
    if (what == 0) {
      waiting.push_back(next);
      started(q.ask(next++, "n" + std::to_string(random() % 8)));
    } else if (what == 1 && !waiting.empty()) {
      const auto at = waiting.begin() + static_cast<long>(random() % waiting.size());
      ++done[*at];
      started(q.leave(*at));
      waiting.erase(at);
    } else if (!under_way.empty()) {
      const auto at = under_way.begin() + static_cast<long>(random() % under_way.size());
      const std::string name = *at;
      under_way.erase(at);
      auto [askers, more] = q.answer(name);
      for (auto a : askers) {
        ++done[a];
        std::erase(waiting, a);
      }
      started(more);
    }
    ASSERT_LE(q.raw().passed_on(), 3u + 2u);
    ASSERT_EQ(q.raw().askers(), waiting.size());
  }
  for (const auto& [asker, times] : done) ASSERT_EQ(times, 1) << asker;
}

}  // namespace
}  // namespace veltrom::platform
