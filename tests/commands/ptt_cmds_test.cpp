/*
 * Checks push-to-talk from three sides. The fixture sends JSON through the dispatcher and the
 * command table, then reads the stored binding word to see what an accepted or refused call left
 * behind. Other tests use the push-to-talk object itself, once with its listener thread running on
 * a fake keyboard shared with the test, elsewhere with polls made by hand on the test's own
 * thread. Events go to a recorder and are compared as text such as "ptt-state true".
 */
#include "commands/ptt_cmds.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/state.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_key_state.hpp"

namespace veltrom::commands {
namespace {

using app::ManagedState;
using app::register_all_commands;
using dispatch::Answer;
using dispatch::Call;
using dispatch::CommandTable;
using dispatch::Dispatcher;
using dispatch::NullEmitter;
using dispatch::PageEmitter;

using test::FakeKeyState;

// The listener thread can emit while the test thread reads the list, so both sides take the mutex.
class RecordingEmitter final : public PageEmitter {
 public:
  void emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(event) + " " + payload);
  }
  // The label goes in front, so an event sent to one label does not compare equal to the same
  // event sent through emit.
  void emit_to(std::string_view label, std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::string(label) + ": " + std::string(event) + " " + payload);
  }
  // Empties the list as it reads it, so the next take holds only what was sent in between.
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  // Copies without emptying, because the waiting loop asks repeatedly and needs the total so far.
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// The listener's keyboard, shared with the test that presses its keys.
class SharedKeys final : public platform::KeyState {
 public:
  explicit SharedKeys(std::shared_ptr<FakeKeyState> keys) : keys_(std::move(keys)) {}
  void sample() override { keys_->sample(); }
  bool is_down(std::uint8_t vk) const override { return keys_->is_down(vk); }

 private:
  std::shared_ptr<FakeKeyState> keys_;
};

// Each call of the factory makes a new wrapper around the same fake, so keys pressed by the test
// reach whichever KeyState the listener was given. The shared pointer keeps the fake alive for
// both.
PushToTalk::KeyStateFactory keys_of(std::shared_ptr<FakeKeyState> keys) {
  return [keys = std::move(keys)] { return std::make_unique<SharedKeys>(keys); };
}

// Counts threads by name through Linux's /proc. The kernel keeps at most 15 characters of a thread
// name; "ptt-listener" has 12 and so compares whole.
int listener_threads() {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the directory read and this open; the name then stays empty and is
    // not counted.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "ptt-listener") ++n;
  }
  ::closedir(dir);
  return n;
}

class PttCommandTest : public testing::Test {
 protected:
  // The dispatcher is already constructed when this body runs, so it has to see the commands and
  // the ptt filled in here when a call arrives. The fake keyboard keeps an accepted binding from
  // depending on real keys.
  PttCommandTest() : runtime_({.workers = 1}) {
    register_all_commands(table_);
    state_.ptt = std::make_shared<PushToTalk>(keys_of(std::make_shared<FakeKeyState>()));
  }

  // Blocks until the command answers, whichever thread does so. The callback refers to the local
  // promise, which stays alive because get() waits for it. The command must answer exactly once:
  // no answer would hang the test, and a second set_value would throw. The text must be valid
  // JSON, since the parsed value is dereferenced.
  Answer call(std::string_view args_json) {
    auto args = json::parse(args_json);
    EXPECT_TRUE(args) << args_json;
    std::promise<Answer> answered;
    auto done = answered.get_future();
    dispatcher_.handle(Call{"ptt_set_binding", *args, "main", [&](Answer a) { answered.set_value(std::move(a)); }});
    return done.get();
  }

  // The dispatcher is built from the four members above it, so it must stay declared last.
  rt::Runtime runtime_;
  ManagedState state_;
  NullEmitter events_;
  CommandTable table_;
  Dispatcher dispatcher_{table_, state_, runtime_, events_};
};

TEST_F(PttCommandTest, BindingsAreCheckedAndRefusalsKeepTheOldOne) {
  const std::string arg = "invalid args `binding` for command `ptt_set_binding`: ";
  struct Case {
    const char* args;
    std::string answer;  // the result, or the error text
    std::uint32_t word;  // stored afterwards
  };
  // The rows share one state and their order matters: 65 is stored first and must survive each
  // refusal until 159 replaces it. The key code fills the low byte and ctrl, alt, shift and meta
  // add 0x100, 0x200, 0x400 and 0x800, so 254 with ctrl, shift and meta gives 0xDFE. The row with
  // key 1 makes the word non-zero again, so that the missing binding after it visibly clears
  // something.
  const std::vector<Case> cases = {
      {R"({"binding":{"vk":65}})", "null", 65},
      {R"({"binding":{"vk":0}})", "invalid input: invalid key", 65},
      {R"({"binding":{"vk":255}})", "invalid input: invalid key", 65},
      {R"({"binding":{"vk":256}})", "invalid input: invalid key", 65},
      {R"({"binding":{"vk":1000,"ctrl":true}})", "invalid input: invalid key", 65},
      {R"({"binding":{"vk":17,"ctrl":true}})", "invalid input: modifier key cannot be bound", 65},
      {R"({"binding":{"vk":16}})", "invalid input: modifier key cannot be bound", 65},
      {R"({"binding":{"vk":18}})", "invalid input: modifier key cannot be bound", 65},
      {R"({"binding":{"vk":91,"meta":true}})", "invalid input: modifier key cannot be bound", 65},
      {R"({"binding":{"vk":92}})", "invalid input: modifier key cannot be bound", 65},
      {R"({"binding":{"vk":160}})", "invalid input: modifier key cannot be bound", 65},
      {R"({"binding":{"vk":165}})", "invalid input: modifier key cannot be bound", 65},
      {R"({"binding":{"vk":65.5}})", arg + "invalid type: floating point `65.5`, expected u32", 65},
      {R"({"binding":{"vk":-1}})", arg + "invalid value: integer `-1`, expected u32", 65},
      {R"({"binding":{"vk":4294967296}})", arg + "invalid value: integer `4294967296`, expected u32", 65},
      {R"({"binding":{"ctrl":true}})", arg + "missing field `vk`", 65},
      {R"({"binding":{"vk":66,"ctrl":1}})", arg + "invalid type: integer `1`, expected a boolean", 65},
      {R"({"binding":{"vk":66,"vk":67}})", arg + "duplicate field `vk`", 65},
      // Key codes between the modifiers, and extra keys, are fine.
      {R"({"binding":{"vk":159,"note":"x"}})", "null", 159},
      {R"({"binding":{"vk":166}})", "null", 166},
      {R"({"binding":{"vk":254,"ctrl":true,"alt":false,"shift":true,"meta":true}})", "null",
       254 | 0x100 | 0x400 | 0x800},
      {R"({"binding":{"vk":32,"alt":true}})", "null", 32 | 0x200},
      {R"({"binding":null})", "null", 0},
      {R"({"binding":{"vk":1}})", "null", 1},
      {R"({})", "null", 0},
  };
  for (const auto& c : cases) {
    Answer a = call(c.args);
    EXPECT_EQ(a ? *a : a.error(), c.answer) << c.args;
    EXPECT_EQ(state_.ptt->binding_word(), c.word) << c.args;
  }
}

TEST(PushToTalk, OneListenerForTheProcessLifeAndNoneForAClear) {
  auto keys = std::make_shared<FakeKeyState>();
  auto ptt = std::make_shared<PushToTalk>(keys_of(keys));
  auto events = std::make_shared<RecordingEmitter>();
  ptt->attach_events(events);
  // Listeners started by earlier tests may still be running, so the checks compare with this count
  // instead of zero.
  const int before = listener_threads();

  ASSERT_TRUE(ptt->set_binding(std::nullopt));
  ASSERT_FALSE(ptt->set_binding(PttBinding{.vk = 0}));
  EXPECT_FALSE(ptt->listener_started());
  EXPECT_EQ(listener_threads(), before);

  ASSERT_TRUE(ptt->set_binding(PttBinding{.vk = 65}));
  ASSERT_TRUE(ptt->set_binding(PttBinding{.vk = 66, .ctrl = true}));
  EXPECT_TRUE(ptt->listener_started());
  EXPECT_EQ(listener_threads(), before + 1);

  // The listener reports through the events it was given.
  auto wait_for = [&](std::size_t n) {
    // The deadline turns a missing event into a failed comparison instead of an endless wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events->seen().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return events->seen();
  };
  keys->press(17);
  keys->press(66);
  EXPECT_EQ(wait_for(1), std::vector<std::string>{"ptt-state true"});
  ASSERT_TRUE(ptt->set_binding(std::nullopt));  // cleared while held
  EXPECT_EQ(wait_for(2), (std::vector<std::string>{"ptt-state true", "ptt-state false"}));
  // Clearing stops the events but not the thread: the same single listener is still there.
  EXPECT_EQ(listener_threads(), before + 1);
}

// Key sets seen by consecutive polls, and what each poll must send.
struct Poll {
  std::set<std::uint8_t> down;
  const char* sent;  // "true", "false" or nullptr
};

struct Scenario {
  const char* name;
  PttBinding binding;
  std::vector<Poll> polls;
};

TEST(PushToTalk, PollsSendOneEventPerChange) {
  constexpr const char* T = "true";
  constexpr const char* F = "false";
  const std::vector<Scenario> scenarios = {
      {"ctrl+space, ctrl released first",
       {.vk = 32, .ctrl = true},
       {{{32}, nullptr},
        {{}, nullptr},
        {{17}, nullptr},
        {{17, 32}, T},
        {{17, 32}, nullptr},
        {{17, 32}, nullptr},
        {{32}, F},
        {{}, nullptr}}},
      {"space released first", {.vk = 32, .ctrl = true}, {{{17, 32}, T}, {{17}, F}, {{17, 32}, T}, {{}, F}}},
      {"a key alone stays held with other modifiers",
       {.vk = 65},
       {{{65}, T}, {{65, 16}, nullptr}, {{65, 16, 17, 18, 91}, nullptr}, {{16}, F}}},
      {"either windows key",
       {.vk = 80, .meta = true},
       {{{80}, nullptr}, {{80, 92}, T}, {{80, 91}, nullptr}, {{80, 91, 92}, nullptr}, {{80}, F}}},
      {"sided keys do not stand for the either-side codes",
       {.vk = 80, .shift = true},
       {{{80, 160}, nullptr}, {{80, 161}, nullptr}, {{80, 16}, T}}},
      {"every modifier",
       {.vk = 112, .ctrl = true, .alt = true, .shift = true, .meta = true},
       {{{112, 17, 18, 16}, nullptr}, {{112, 17, 18, 16, 91}, T}, {{112, 17, 16, 91}, F}, {{112, 17, 18, 16, 91}, T}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // No key factory is needed, because poll_once gets its keyboard as an argument. One object
    // serves all polls of a scenario, so the held state carries over from poll to poll.
    auto ptt = std::make_shared<PushToTalk>(nullptr);
    ASSERT_TRUE(ptt->store_binding(s.binding));
    RecordingEmitter events;
    FakeKeyState keys;
    for (std::size_t i = 0; i < s.polls.size(); ++i) {
      // Each poll lists the complete set of keys down, so keys left from the previous poll are
      // released first.
      for (std::uint8_t vk = 1; vk < 255; ++vk) keys.release(vk);
      for (std::uint8_t vk : s.polls[i].down) keys.press(vk);
      EXPECT_EQ(ptt->poll_once(keys, events), kPttBoundInterval);
      std::vector<std::string> expected;
      if (s.polls[i].sent) expected.push_back(std::string("ptt-state ") + s.polls[i].sent);
      EXPECT_EQ(events.take(), expected) << "poll " << i;
    }
  }
}

TEST(PushToTalk, ClearingReportsFalseOnceAndStopsReadingTheKeyboard) {
  auto ptt = std::make_shared<PushToTalk>(nullptr);
  RecordingEmitter events;
  FakeKeyState keys;

  // Unbound from the start: idle cadence, no keyboard reading, nothing sent.
  EXPECT_EQ(ptt->poll_once(keys, events), kPttIdleInterval);
  EXPECT_EQ(keys.samples, 0);

  ASSERT_TRUE(ptt->store_binding(PttBinding{.vk = 65}));
  keys.press(65);
  EXPECT_EQ(ptt->poll_once(keys, events), kPttBoundInterval);
  EXPECT_EQ(keys.samples, 1);
  EXPECT_TRUE(ptt->held());

  // A new binding that the held keys do not satisfy is reported at the next poll.
  ASSERT_TRUE(ptt->store_binding(PttBinding{.vk = 65, .alt = true}));
  ptt->poll_once(keys, events);
  EXPECT_EQ(events.take(), (std::vector<std::string>{"ptt-state true", "ptt-state false"}));
  keys.press(18);
  ptt->poll_once(keys, events);
  EXPECT_EQ(events.take(), std::vector<std::string>{"ptt-state true"});

  ASSERT_TRUE(ptt->store_binding(std::nullopt));
  EXPECT_EQ(ptt->poll_once(keys, events), kPttIdleInterval);
  EXPECT_EQ(ptt->poll_once(keys, events), kPttIdleInterval);
  EXPECT_EQ(events.take(), std::vector<std::string>{"ptt-state false"});
  // Three polls ran with a binding: the first with 65, then two with alt added. The polls before
  // binding and after clearing add nothing.
  EXPECT_EQ(keys.samples, 3);
  EXPECT_FALSE(ptt->held());
}

TEST(PushToTalk, ModifiersAreAskedInOrderUntilTheFirstOneUp) {
  const std::uint32_t all = *pack_ptt_binding({.vk = 65, .ctrl = true, .alt = true, .shift = true, .meta = true});
  struct Case {
    std::set<std::uint8_t> down;
    std::vector<std::uint8_t> asked;
  };
  // The expected list is the exact sequence of questions. With 65, 17, 18 and 16 down, both 91 and
  // 92 are asked, since either can satisfy meta; once 91 is down, 92 is skipped.
  const std::vector<Case> cases = {
      {{17, 18, 16, 91}, {65}},                      // main key up: nothing else asked
      {{65, 18, 16, 91}, {65, 17}},                  // stops at Ctrl
      {{65, 17, 18, 16}, {65, 17, 18, 16, 91, 92}},  // the right Windows key after the left
      {{65, 17, 18, 16, 91}, {65, 17, 18, 16, 91}},
  };
  for (const auto& c : cases) {
    FakeKeyState keys;
    for (std::uint8_t vk : c.down) keys.press(vk);
    keys.sample();
    ptt_combination_held(all, keys);
    EXPECT_EQ(keys.asked, c.asked);
  }
}

}  // namespace
}  // namespace veltrom::commands
