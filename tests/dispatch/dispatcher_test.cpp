#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/state.hpp"
#include "core/fault.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/page_emitter.hpp"
#include "json/parse.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "support/log_capture.hpp"

namespace veltrom::dispatch {
namespace {

using app::ManagedState;

// Text that does not parse marks the test as failed but does not stop it: the caller goes on with
// a default Value.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

struct Login {
  std::string email;
  std::string password;
  bool remember_me = false;
};

// The order of the field calls is also the order of a positional array, so ["a@b","p",false] sets
// remember_me to false. The struct name given to the Record turns up in the error for an array of
// the wrong length. The Record fills l through the fields it was given, so l is moved out only in
// finish, after they have been read.
json::Result<Login> read_login(const json::Value& v) {
  Login l;
  json::Record r(v, "struct LoginArgs");
  r.field("email", l.email).field("password", l.password).field("rememberMe", l.remember_me);
  return r.finish(std::move(l));
}

// A table of stand-in commands of each kind and argument shape.
class DispatcherTest : public testing::Test {
 protected:
  DispatcherTest() : runtime_({.workers = 2}) {
    table_.add_inline("echo_flag", "enabled",
                      [](Invocation& c) -> CommandResult { return json::Value(c.args.boolean("enabled")); });
    table_.add_inline("no_args", "", [](Invocation&) -> CommandResult { return json::Value("fine"); });
    // The names are split by spaces and a trailing ? marks an optional one. The body reads token,
    // code, remember and device in that order without checking in between, so the first one that
    // fails decides the error the caller sees.
    table_.add_sync("verify", "challengeToken code rememberMe deviceId?", [](Invocation& c) -> CommandResult {
      auto token = c.args.string("challengeToken");
      auto code = c.args.string("code");
      bool remember = c.args.boolean("rememberMe");
      auto device = c.args.optional_string("deviceId");
      return json::obj({{"token", token},
                        {"code", code},
                        {"remember", remember},
                        {"device", device ? json::Value(*device) : json::Value()}});
    });
    // The whole record is one argument named args, so an error inside it is reported against args
    // and not against the field.
    table_.add_sync("login", "args", [](Invocation& c) -> CommandResult {
      Login l = c.args.read("args", read_login);
      return json::obj({{"email", l.email}, {"remember", l.remember_me}});
    });
    table_.add_sync("refuse", "", [](Invocation&) -> CommandResult {
      return std::unexpected(core::CommandError::invalid_input("oturum gerekli"));
    });
    table_.add_sync("explode", "", [](Invocation&) -> CommandResult { throw std::runtime_error("broken state"); });
    table_.add_async("async_echo", "matchId", [](Invocation& c) -> rt::Task<CommandResult> {
      auto id = c.args.string("matchId");
      co_return json::Value(id);
    });
    // The body stays suspended until the test sends a number. An empty receive would answer -1, so
    // an answer of 42 shows that the sent value itself came through.
    table_.add_async("async_gate", "", [this](Invocation&) -> rt::Task<CommandResult> {
      auto opened = co_await gate_rx_.recv();
      co_return json::Value(opened.value_or(-1));
    });
    // The text has to be read before it is released. The second lookup then tells whether the
    // argument is still there: "gone" when nothing is found, "kept" otherwise.
    table_.add_async("async_release", "args", [](Invocation& c) -> rt::Task<CommandResult> {
      auto text = c.args.string("args");
      c.args.release("args");
      co_return json::obj({{"read", text}, {"after", c.args.find_optional("args") == nullptr ? "gone" : "kept"}});
    });
    // Answers true only if the body runs where a runtime is current, which is how a test sees that
    // it was taken to a worker.
    table_.add_async("async_thread", "", [](Invocation&) -> rt::Task<CommandResult> {
      co_return json::Value(rt::Runtime::current() != nullptr);
    });
  }

  // Dispatches and returns the answer (waiting for it for async commands).
  Answer call(std::string cmd, Payload payload) {
    // The promise lives on this stack frame and the callback refers to it, so the function must
    // not return before the answer is in; get() sees to that. A call that is never answered would
    // block here for good, and a second answer would make set_value throw.
    std::promise<Answer> answered;
    auto done = answered.get_future();
    Call c{std::move(cmd), std::move(payload), "main", [&answered](Answer a) { answered.set_value(std::move(a)); }};
    dispatcher_.handle(std::move(c));
    return done.get();
  }
  Answer call_json(std::string cmd, std::string_view args_json) { return call(std::move(cmd), parse(args_json)); }

  rt::Runtime runtime_;
  ManagedState state_;
  NullEmitter events_;
  CommandTable table_;
  // The dispatcher is given the four members above, so it is declared after them. It is also built
  // before the constructor body adds the commands, so it has to find commands that enter table_
  // later.
  Dispatcher dispatcher_{table_, state_, runtime_, events_};
  std::pair<rt::Sender<int>, rt::Receiver<int>> gate_ = rt::unbounded_channel<int>();
  // Short names for the two halves of the pair, which must be declared first because these
  // references bind to it.
  rt::Sender<int>& gate_tx_ = gate_.first;
  rt::Receiver<int>& gate_rx_ = gate_.second;
};

TEST_F(DispatcherTest, NamesMatchByteForByte) {
  // Near misses of no_args: a space on either side, other case, one letter short, one character
  // more, and the empty name. None may be trimmed, folded or matched by prefix.
  for (std::string name : {"no_args ", "NO_ARGS", "no_arg", "no_args2", " no_args", "", "plugin:window|set_size"}) {
    Call c{name, json::Value::object(), "main", [](Answer) { ADD_FAILURE() << "answered"; }};
    // For an unknown name invoke only returns false and leaves the call unanswered, so the
    // callback fails the test if it runs. The next line sends the same name through handle, which
    // does answer.
    EXPECT_FALSE(dispatcher_.invoke(c)) << name;
    EXPECT_EQ(call_json(name, "{}"), std::unexpected("Command " + name + " not found")) << name;
  }
  EXPECT_EQ(call_json("no_args", "{}"), "\"fine\"");
}

TEST_F(DispatcherTest, ArgumentErrorsHaveTheExactTexts) {
  struct Case {
    const char* cmd;
    const char* args;  // JSON, or "bytes"
    std::string expected;
  };
  // The common start of the expected texts, so that each row shows only the reason. It names both
  // the argument and the command.
  const std::string flag = "invalid args `enabled` for command `echo_flag`: ";
  const std::string ver = "invalid args `challengeToken` for command `verify`: ";
  // An array or a bare string has no keys, so for echo_flag it gives the same error as an empty
  // object, and "Enabled" does not count as "enabled". A key that is present but null is a type
  // error, not a missing key. Only a bytes payload has a text of its own.
  const std::vector<Case> cases = {
      {"echo_flag", "{}", flag + "command echo_flag missing required key enabled"},
      {"echo_flag", "[true]", flag + "command echo_flag missing required key enabled"},
      {"echo_flag", "\"enabled\"", flag + "command echo_flag missing required key enabled"},
      {"echo_flag", "{\"Enabled\":true}", flag + "command echo_flag missing required key enabled"},
      {"echo_flag", "{\"enabled\":\"yes\"}", flag + "invalid type: string \"yes\", expected a boolean"},
      {"echo_flag", "{\"enabled\":null}", flag + "invalid type: null, expected a boolean"},
      {"echo_flag", "{\"enabled\":1}", flag + "invalid type: integer `1`, expected a boolean"},
      {"echo_flag", "bytes",
       flag + "command echo_flag expected a value for key enabled but the IPC call used a bytes payload"},
      // Only the first failing argument, in reading order, is reported.
      {"verify", "{\"challengeToken\":7,\"code\":false}", ver + "invalid type: integer `7`, expected a string"},
      {"verify", "{\"challengeToken\":\"t\",\"code\":false}",
       "invalid args `code` for command `verify`: invalid type: boolean `false`, expected a string"},
      {"verify", "{\"challengeToken\":\"t\",\"code\":\"1\"}",
       "invalid args `rememberMe` for command `verify`: command verify missing required key rememberMe"},
      {"verify", "{\"challengeToken\":\"t\",\"code\":\"1\",\"rememberMe\":true,\"deviceId\":5}",
       "invalid args `deviceId` for command `verify`: invalid type: integer `5`, expected a string"},
      // Record fields are visited in byte order of their keys: "email" before "password".
      {"login", "{\"args\":{\"password\":1,\"email\":2,\"rememberMe\":true}}",
       "invalid args `args` for command `login`: invalid type: integer `2`, expected a string"},
      {"login", "{\"args\":{\"email\":\"a@b\",\"password\":\"p\"}}",
       "invalid args `args` for command `login`: missing field `rememberMe`"},
      {"login", "{\"args\":[]}",
       "invalid args `args` for command `login`: invalid length 0, expected struct LoginArgs with 3 elements"},
      {"async_echo", "{}",
       "invalid args `matchId` for command `async_echo`: command async_echo missing required key matchId"},
      {"async_echo", "{\"matchId\":7}",
       "invalid args `matchId` for command `async_echo`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) {
    // The word bytes is compared before any parsing, since it is not JSON; it stands for a
    // two-byte binary payload.
    Payload payload = std::string_view(c.args) == "bytes" ? Payload(Bytes{1, 2}) : Payload(parse(c.args));
    EXPECT_EQ(call(c.cmd, std::move(payload)), std::unexpected(c.expected)) << c.cmd << " " << c.args;
  }
}

TEST_F(DispatcherTest, ArgumentsThatRead) {
  struct Case {
    const char* cmd;
    const char* args;
    const char* result;
  };
  // Unknown keys are passed over, both beside the arguments ("extra") and inside a record ("x"),
  // and the order of keys in the JSON makes no difference.
  const std::vector<Case> cases = {
      {"echo_flag", "{\"enabled\":false,\"extra\":[1,2]}", "false"},
      // A key given twice: the last one counts, as in a map.
      {"echo_flag", "{\"enabled\":\"no\",\"enabled\":true}", "true"},
      // Optional: absent and null alike.
      {"verify", "{\"challengeToken\":\"t\",\"code\":\"1\",\"rememberMe\":true}",
       R"({"token":"t","code":"1","remember":true,"device":null})"},
      {"verify", "{\"deviceId\":null,\"challengeToken\":\"t\",\"code\":\"1\",\"rememberMe\":false}",
       R"({"token":"t","code":"1","remember":false,"device":null})"},
      {"verify", "{\"deviceId\":\"d\",\"challengeToken\":\"t\",\"code\":\"1\",\"rememberMe\":false}",
       R"({"token":"t","code":"1","remember":false,"device":"d"})"},
      // A record from an object or from a positional array.
      {"login", "{\"args\":{\"rememberMe\":true,\"password\":\"p\",\"email\":\"a@b\",\"x\":0}}",
       R"({"email":"a@b","remember":true})"},
      {"login", "{\"args\":[\"a@b\",\"p\",false]}", R"({"email":"a@b","remember":false})"},
      {"async_echo", "{\"matchId\":\"m-1\"}", "\"m-1\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call_json(c.cmd, c.args), std::string(c.result)) << c.cmd << " " << c.args;
  }
}

// A body lets go of an argument it has read (every member of a repeated key); it reads as absent.
TEST_F(DispatcherTest, AnArgumentLetGoReadsAsAbsent) {
  // The key is repeated on purpose. Were only the last member dropped, the lookup would find
  // "first" and the answer would say "kept".
  EXPECT_EQ(call_json("async_release", R"({"args":"first","args":"last"})"), R"({"read":"last","after":"gone"})");
}

TEST_F(DispatcherTest, CommandWithoutArgumentsAcceptsAnyPayload) {
  // The command reads nothing, so the shape of the payload is never looked at, not even a lone
  // 0xff byte. The loop variable is a copy, which is what lets each payload be moved into the
  // call.
  for (Payload p : {Payload(parse("{}")), Payload(parse("[1,2]")), Payload(parse("null")), Payload(Bytes{0xff}),
                    Payload(parse("\"x\""))}) {
    EXPECT_EQ(call("no_args", std::move(p)), "\"fine\"");
  }
}

TEST_F(DispatcherTest, BodyFailuresAreAnsweredAsCommandErrors) {
  EXPECT_EQ(call_json("refuse", "{}"), std::unexpected(std::string("invalid input: oturum gerekli")));
  // The log is shared by the whole process, so its size is noted just before the faulting call and
  // only the text added after that is searched.
  auto mark = test::LogCapture::get().size();
  // A program fault is logged and answered as an internal error; the next call still works.
  EXPECT_EQ(call_json("explode", "{}"), std::unexpected(std::string("internal: broken state")));
  std::string log = test::LogCapture::get().since(mark);
  EXPECT_NE(log.find("uncaught panic"), std::string::npos) << log;
  EXPECT_NE(log.find("broken state"), std::string::npos) << log;
  EXPECT_EQ(call_json("no_args", "{}"), "\"fine\"");
}

TEST_F(DispatcherTest, InlineAndSyncAnswerBeforeReturningAsyncAfter) {
  // These two are written by the callback without a lock. That holds because echo_flag is inline:
  // the callback runs on this thread inside invoke, so both are set by the time invoke returns.
  std::optional<Answer> got;
  auto caller = std::this_thread::get_id();
  std::thread::id answered_on;
  Call c{"echo_flag", parse("{\"enabled\":true}"), "main", [&](Answer a) {
           got = std::move(a);
           answered_on = std::this_thread::get_id();
         }};
  ASSERT_TRUE(dispatcher_.invoke(c));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "true");
  EXPECT_EQ(answered_on, caller);

  // An async command answers only when its body ends, on a worker.
  std::promise<Answer> answered;
  auto fut = answered.get_future();
  Call a{"async_gate", json::Value::object(), "main", [&](Answer x) { answered.set_value(std::move(x)); }};
  ASSERT_TRUE(dispatcher_.invoke(a));
  // Nothing has been sent to the gate yet, so the body cannot have ended, and a wait of zero must
  // report a timeout. It checks the state without slowing the test.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  gate_tx_.try_send(42);
  EXPECT_EQ(fut.get(), "42");
  EXPECT_EQ(call_json("async_thread", "{}"), "true");
}

TEST_F(DispatcherTest, ConcurrentAsyncCallsAreEachAnsweredOnce) {
  constexpr int kCalls = 1000;
  std::mutex mu;
  std::vector<int> answers(kCalls, 0);
  std::atomic<int> total{0};
  for (int i = 0; i < kCalls; ++i) {
    std::string args = "{\"matchId\":\"" + std::to_string(i) + "\"}";
    // The index is captured by value because the loop moves on while earlier calls still run; the
    // counters and the lock are shared by reference. Answers may come from two workers at once,
    // hence the lock around the vector.
    dispatcher_.handle(Call{"async_echo", parse(args), "main", [&, i](Answer a) {
                              std::lock_guard lock(mu);
                              EXPECT_EQ(a, std::string("\"").append(std::to_string(i)) + "\"");
                              ++answers[i];
                              ++total;
                            }});
  }
  // Each call is answered inside its task: once the tasks have ended, every answer is in.
  ASSERT_TRUE(runtime_.wait_tasks(std::chrono::seconds(30)));
  // The total alone would not be enough: if call 3 were answered twice and call 4 never, it would
  // still be 1000. The loop below finds such a pair.
  EXPECT_EQ(total.load(), kCalls);
  std::lock_guard lock(mu);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(answers[i], 1) << i;
}

// Calls of ordered commands, on a runtime of one worker: a call's body runs there as soon as the
// calls queued before it have run or are waiting, so a body that does not wait for its place
// starts before an earlier one of its key resumes. The body of each records its start and end;
// the one tagged "hold" waits for the test's gate in between.
class OrderedCalls : public testing::Test {
 protected:
  OrderedCalls() {
    // The tag is taken by value so that it lives in the coroutine's own frame across the wait. The
    // captured this stays in the lambda object instead, so that object has to outlive the calls
    // running from it.
    const auto body = [this](std::string tag) -> rt::Task<CommandResult> {
      note("start " + tag);
      if (tag == "hold") {
        // Counted after the start is noted and before the wait, so a test that sees the count rise
        // knows the call is running and holds its place.
        ++holding_;
        (void)co_await gate_rx_.recv();
      }
      note("end " + tag);
      co_return json::Value(tag);
    };
    // A plain function, not a coroutine: both arguments are read before body is called. A missing
    // or non-text matchId therefore refuses the call with no "start" in the log, although the
    // value itself is not used.
    const AsyncBody flat = [body](Invocation& c) {
      (void)c.args.string("matchId");
      return body(c.args.string("tag"));
    };
    // The order names a group and the argument that holds the key. step and nested share the group
    // "match", so a matchId of "m" puts both in one line, though nested finds it a level deeper,
    // at args.matchId. other_group has the same key under "seat" and stands in a separate line.
    table_.add_async("step", "matchId tag", flat, CallOrder{"match", "matchId"});
    table_.add_async(
        "nested", "args", [body](Invocation& c) { return body(c.args.read("args", read_tag)); },
        CallOrder{"match", "args.matchId"});
    table_.add_async("other_group", "matchId tag", flat, CallOrder{"seat", "matchId"});
  }

  // Only the tag is returned, but matchId is declared as a field too, so a record without it is
  // refused.
  static json::Result<std::string> read_tag(const json::Value& v) {
    std::string match_id;
    std::string tag;
    json::Record r(v, "struct Nested");
    r.field("matchId", match_id).field("tag", tag);
    return r.finish(std::move(tag));
  }

  // Bodies write the log from the worker while the test clears and reads it from its own thread,
  // so every access takes the lock.
  void note(std::string what) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(what));
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // The call handed to the dispatcher; its answer, recorded as it is given, comes through the
  // future.
  std::future<Answer> start(std::string cmd, std::string_view args_json) {
    // Shared with the callback because start returns before the answer comes; the promise has to
    // live on until then.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto done = answered->get_future();
    dispatcher_.handle(Call{std::move(cmd), parse(args_json), "main", [this, answered](Answer a) {
                              // Noted before the promise is set: once a future is ready, its
                              // "answer" line is sure to be in the log. The text is also read here
                              // before the answer is moved away.
                              note(a ? "answer " + *a : "refused");
                              answered->set_value(std::move(a));
                            }});
    return done;
  }

  // Polls for states that no future announces, and gives up after ten seconds with false, so a
  // broken order fails the test rather than hanging it.
  template <class Pred>
  static bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

  rt::Runtime runtime_{{.workers = 1}};
  ManagedState state_;
  NullEmitter events_;
  CommandTable table_;
  Dispatcher dispatcher_{table_, state_, runtime_, events_};
  std::pair<rt::Sender<int>, rt::Receiver<int>> gate_ = rt::unbounded_channel<int>();
  rt::Receiver<int>& gate_rx_ = gate_.second;
  std::atomic<int> holding_{0};
  std::mutex mu_;
  std::vector<std::string> log_;
};

// A call waits for every earlier call of its group with the same key to be answered, and only
// those; a call without a readable key takes no place.
TEST_F(OrderedCalls, ACallOfTheSameKeyStartsOnceTheEarlierOneHasAnswered) {
  const struct {
    const char* name;
    const char* command;
    const char* args;
    bool waits;
    bool refused;  // its arguments, by the body
  } rows[] = {
      {"same command, same key", "step", R"({"matchId":"m","tag":"next"})", true, false},
      {"another command of the group, its key in an object", "nested", R"({"args":{"matchId":"m","tag":"next"}})", true,
       false},
      {"another key", "step", R"({"matchId":"m2","tag":"next"})", false, false},
      {"the same text in another group", "other_group", R"({"matchId":"m","tag":"next"})", false, false},
      {"no key", "step", R"({"tag":"next"})", false, true},
      {"a key that is no text", "step", R"({"matchId":7,"tag":"next"})", false, true},
      {"an object without the key", "nested", R"({"args":{"tag":"next"}})", false, true},
  };
  // holding_ is not reset between rows, so the first row waits for 1, the second for 2, and so on.
  int held = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mu_);
      log_.clear();
    }
    // The second call starts only once this one is known to be inside its body, so which of them
    // came first is never in doubt.
    auto first = start("step", R"({"matchId":"m","tag":"hold"})");
    ASSERT_TRUE(eventually([&] { return holding_.load() == held + 1; }));
    ++held;
    auto second = start(row.command, row.args);
    if (row.waits) {
      // Two places: the running call's and the waiting one's. The count is read as soon as start
      // has returned, so the place must be taken while the call is handed over, not later on the
      // worker.
      EXPECT_EQ(dispatcher_.places_held("match", "m"), 2u);
    } else {
      // It answers while the first call still holds its place.
      ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    }
    // One value lets exactly one "hold" body go on. A "next" body never reads the gate, so nothing
    // is left over for the following row.
    gate_.first.try_send(1);
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::vector<std::string> next = row.refused
                                              ? std::vector<std::string>{"refused"}
                                              : std::vector<std::string>{"start next", "end next", "answer \"next\""};
    std::vector<std::string> want{"start hold", "end hold", "answer \"hold\""};
    // A waiting call adds its lines at the end, after answer "hold". One that does not wait fits
    // in right after "start hold": start hold, start next, end next, answer "next", end hold,
    // answer "hold".
    want.insert(row.waits ? want.end() : want.begin() + 1, next.begin(), next.end());
    EXPECT_EQ(log(), want);
    const Answer got = second.get();
    if (row.refused) {
      EXPECT_TRUE(!got && got.error().starts_with("invalid args `")) << (got ? *got : got.error());
    }
    // The places pass once their calls have been answered.
    EXPECT_TRUE(eventually([&] { return dispatcher_.places_held("match", "m") == 0; }));
  }
}

TEST(CallOrderRows, AnOrderKeyedOnAnArgumentTheCommandDoesNotReadIsAFault) {
  CommandTable table;
  const AsyncBody body = [](Invocation&) -> rt::Task<CommandResult> { co_return json::Value(nullptr); };
  // The first part of the key, args, has to be among the names the command declares. With "grant"
  // the row is rejected when it is added, before any call is made; with "args" it is accepted and
  // the full path is kept.
  EXPECT_THROW(table.add_async("open", "grant", body, CallOrder{"match", "args.matchId"}), core::ProgramFault);
  table.add_async("open", "args", body, CallOrder{"match", "args.matchId"});
  ASSERT_NE(table.find("open"), nullptr);
  EXPECT_EQ(table.find("open")->order->key, "args.matchId");
}

}  // namespace
}  // namespace veltrom::dispatch
