// The networked game commands and okey_transport_close: their answers and texts, and what they
// leave in the registry and the transport.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "app/state.hpp"
#include "commands/okey_game_cmds.hpp"
#include "dispatch/command_table.hpp"
#include "dispatch/dispatcher.hpp"
#include "dispatch/page_emitter.hpp"
#include "json/parse.hpp"
#include "okey/seat_view.hpp"
#include "okey_transport/game_runtime.hpp"
#include "platform/credential_store.hpp"
#include "session/session_manager.hpp"
#include "support/match_fixture.hpp"

namespace veltrom::commands {
namespace {

using namespace okey_transport;
using Channel = test::MatchBench::Channel;
using W = WireMessage;

const std::string kMatch = "0123456789abcdef0123456789abcdef";
// A well-formed id that no test opens, so a refusal is about the missing match and not about the
// id's form.
const std::string kNever = "ffffffffffffffffffffffffffffffff";

okey::Action draw() { return okey::Action{okey::Action::Draw{}}; }

// Runs the command bodies without a dispatcher. The session manager decides whether a user is
// signed in, and the bench supplies the registry, the transport with its links, and the page that
// records events. A test prepares a runtime with opened() or hosting(), adds channels with
// bench_.link() where frames matter, runs a command through answer(), and then looks at what the
// registry, the peers and the page received. The user is signed in from the start, so only tests
// of the session need to change that.
class GameCommands : public ::testing::Test {
 protected:
  GameCommands() { sign_in(); }

  void sign_in() {
    sessions_.locked([](session::SessionRecord& r) { r.user = session::PublicUser{.id = 42}; });
  }
  void sign_out() {
    sessions_.locked([](session::SessionRecord& r) { r.user.reset(); });
  }

  // Built anew for each command from the fixture's own members, so a sign-out or a new runtime
  // between two calls is seen by the second.
  GameCommandState state() { return GameCommandState{sessions_, bench_.transport(), *bench_.registry}; }

  // The text a failed command answers, or "null" / the JSON text of a success.
  std::string answer(rt::Task<dispatch::CommandResult> task) {
    auto result = bench_.run(std::move(task));
    if (!result) return result.error().text();
    return result->text();
  }

  // A client runtime at `seat`, as okey_transport_open leaves it.
  void opened(std::uint8_t seat, std::array<bool, 4> vacant = {}) {
    // Replaces whatever runtime the match had, which lets one test walk through several seats
    // under the same id.
    auto runtime = MatchRuntime::client(kMatch, seat);
    runtime.vacant = vacant;
    bench_.put(std::move(runtime));
  }

  // Seat 0 opened and started the match with the default settings.
  void hosting(std::array<bool, 4> vacant = {}) {
    opened(0, vacant);
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_EQ(answer(okey_game_start(state(), kMatch, std::nullopt)), "null");
  }

  // Valid only after hosting(), since it reads the authority that a start gives to the runtime.
  okey::SeatView host_view() { return okey::host_seat_view(*bench_.get(kMatch)->authority, 0); }

  session::SessionManager sessions_{std::make_shared<platform::MemoryCredentialStore>()};
  test::MatchBench bench_;
};

TEST_F(GameCommands, EveryCommandNeedsASignedInUser) {
  opened(0);
  sign_out();
  // The plus sign turns each captureless lambda into a plain function pointer; without it the
  // lambdas would have different types and could not share one list. The op "anything" is not a
  // valid one, so its row also shows that the session is tested before the op.
  for (auto* task : {+[](GameCommandState s) { return okey_game_start(s, kMatch, std::nullopt); },
                     +[](GameCommandState s) { return okey_game_action(s, kMatch, "m", draw()); },
                     +[](GameCommandState s) { return okey_game_control(s, kMatch, "anything"); },
                     +[](GameCommandState s) { return okey_game_next_hand(s, kMatch); },
                     +[](GameCommandState s) { return okey_game_view(s, kMatch); },
                     +[](GameCommandState s) { return okey_transport_close(s, kMatch); }}) {
    EXPECT_EQ(answer(task(state())), "invalid input: oturum gerekli");
  }
  // Seat 0 could have started or closed this match if signed in, so an unchanged role shows that
  // neither command had an effect.
  EXPECT_EQ(bench_.get(kMatch)->role, RuntimeRole::Client);
}

TEST_F(GameCommands, StartTexts) {
  const auto with_hands = [](std::uint8_t hands) {
    auto s = okey::standard_game_settings();
    s.hands = hands;
    return s;
  };
  const RandomSource broken = [](std::span<std::uint8_t>) { return false; };

  EXPECT_EQ(answer(okey_game_start(state(), kNever, std::nullopt)), "invalid input: okey game: NoMatch");
  // Being seat 0 is what makes a host; each of the other three seats is refused even though its
  // runtime is open.
  for (std::uint8_t seat : {1, 2, 3}) {
    opened(seat);
    EXPECT_EQ(answer(okey_game_start(state(), kMatch, std::nullopt)), "invalid input: okey game: NotHost");
  }
  opened(0);
  // The refusals come before the success on purpose: the same opened runtime must survive both and
  // still be startable below.
  EXPECT_EQ(answer(okey_game_start(state(), kMatch, std::nullopt, broken)), "internal: okey game: rng");
  EXPECT_EQ(answer(okey_game_start(state(), kMatch, with_hands(2))), "invalid input: okey game: InvalidSettings");
  EXPECT_EQ(bench_.get(kMatch)->role, RuntimeRole::Client);  // the opened runtime stays

  EXPECT_EQ(answer(okey_game_start(state(), kMatch, with_hands(1))), "null");
  const auto runtime = bench_.get(kMatch);
  EXPECT_EQ(runtime->role, RuntimeRole::Host);
  EXPECT_EQ(runtime->authority->match_parts.settings.hands, 1);
  // A networked host gives its bots a delay, while a practice game has none.
  EXPECT_EQ(runtime->authority->bot_delay_ms, std::optional<std::uint64_t>(650));
}

TEST_F(GameCommands, StartTwiceDealsAFreshMatchAndSendsTheSnapshots) {
  opened(0);
  // Seat 3 is linked but its channel is closed, and the start must succeed all the same.
  bench_.link(kMatch, 0, {{1, Channel::open}, {2, Channel::open}, {3, Channel::closed}});
  ASSERT_EQ(answer(okey_game_start(state(), kMatch, std::nullopt)), "null");
  // Copied by value, because the second start replaces the match it is compared with.
  const auto first = bench_.get(kMatch)->authority->round;
  const auto to1 = bench_.sent(kMatch, 1);
  // The order is part of the check: the snapshot goes out first and the match settings follow.
  ASSERT_EQ(to1.size(), 2u);
  EXPECT_EQ(to1[0].envelope.body.tag(), "snapshot");
  EXPECT_EQ(to1[1].envelope.body.tag(), "match_info");
  EXPECT_EQ(bench_.page->names(), (std::vector<std::string>{"okey-seat-view"}));

  ASSERT_EQ(answer(okey_game_start(state(), kMatch, std::nullopt)), "null");
  // The match is already hosted here, so a second start is accepted and deals again from new
  // random seeds.
  EXPECT_NE(bench_.get(kMatch)->authority->round.hands, first.hands);
}

TEST_F(GameCommands, VacantSeatsBecomeBotsButNeverTheHostsOwn) {
  // Seat 0 is marked vacant although the host sits there. The start clears that mark, so {true,
  // false, true, true} becomes {false, false, true, true} and only seats 2 and 3 go to bots.
  hosting({true, false, true, true});
  const auto runtime = bench_.get(kMatch);
  EXPECT_EQ(runtime->vacant, (std::array<bool, 4>{false, false, true, true}));
  const auto& controls = runtime->authority->controls;
  EXPECT_TRUE(controls[0].is_human());
  EXPECT_TRUE(controls[1].is_human());
  EXPECT_TRUE(controls[2].is_bot());
  EXPECT_TRUE(controls[3].is_bot());
  const auto view = bench_.run(okey_game_view(state(), kMatch));
  ASSERT_TRUE(view);
  // The page learns of the bots through the view, in seat order.
  EXPECT_NE(view->text().find("\"bots\":[false,false,true,true]"), std::string::npos);
}

TEST_F(GameCommands, ActionTextsOnTheHost) {
  EXPECT_EQ(answer(okey_game_action(state(), kNever, "m1", draw())), "invalid input: okey game: NoMatch");
  hosting();
  const auto discard = okey::Action{okey::Action::Discard{host_view().ownHand.front()}};
  // The rows share one game and depend on their order. Refused attempts do not use up an id, so
  // "m1" is still free for the discard in the fourth row. After that the id belongs to that
  // discard: repeating it gives the same answer, and using it for a draw is a bad request. "m2" is
  // a new id, but the turn has passed on.
  const struct {
    const char* id;
    okey::Action action;
    const char* answer;
  } cases[] = {
      {"m1", draw(), "invalid input: okey game: WrongPhase"},  // the starter discards first
      {"m1", okey::Action{okey::Action::Timeout{1}}, "invalid input: okey game: BadRequest"},
      {"bad id!", discard, "invalid input: okey game: BadRequest"},
      {"m1", discard, "null"},
      {"m1", discard, "null"},  // the same move again: answered, not applied twice
      {"m1", draw(), "invalid input: okey game: BadRequest"},
      {"m2", draw(), "invalid input: okey game: NotYourTurn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(answer(okey_game_action(state(), kMatch, c.id, c.action)), c.answer);
  }
  // Seven attempts, one applied move: the repeated discard did not raise the version a second
  // time.
  EXPECT_EQ(bench_.get(kMatch)->authority->version, 1u);
}

TEST_F(GameCommands, ActionOnAnotherSeatSendsTheMoveToTheHost) {
  opened(2);
  // No channel to the host yet: the move is lost, the answer is the same.
  EXPECT_EQ(answer(okey_game_action(state(), kMatch, "c1", draw())), "null");
  // The link comes after the first move, so "c1" had nowhere to go. Finding only "c2" below shows
  // that a lost move is not kept and sent later.
  bench_.link(kMatch, 2, {{0, Channel::open}, {1, Channel::open}});
  EXPECT_EQ(answer(okey_game_action(state(), kMatch, "c2", draw())), "null");
  const auto sent = bench_.sent(kMatch, 0);
  ASSERT_EQ(sent.size(), 1u);
  const auto* move = sent[0].envelope.body.get_if<W::Move>();
  ASSERT_NE(move, nullptr);
  EXPECT_EQ(move->seat, 2);
  EXPECT_EQ(move->clientMoveId, "c2");
  // A client that has heard nothing from the host sends the values it was opened with, epoch 1 and
  // version 0.
  EXPECT_EQ(move->epoch, 1u);
  EXPECT_EQ(move->baseVersion, 0u);
  // Seat 1 has an open channel too, but moves go to the host alone.
  EXPECT_TRUE(bench_.sent(kMatch, 1).empty());
  EXPECT_TRUE(bench_.page->events().empty());  // no view yet
}

TEST_F(GameCommands, ControlTexts) {
  // The op is matched exactly, with case and trailing space counting. The match does not exist, so
  // BadRequest here and NoMatch for "leave" below show that the op is tested before the match.
  for (const char* op : {"Leave", "RETURN", "", "leave "}) {
    SCOPED_TRACE(op);
    EXPECT_EQ(answer(okey_game_control(state(), kNever, op)), "invalid input: okey game: BadRequest");
  }
  EXPECT_EQ(answer(okey_game_control(state(), kNever, "leave")), "invalid input: okey game: NoMatch");

  opened(3);
  bench_.link(kMatch, 3, {{0, Channel::open}});
  EXPECT_EQ(answer(okey_game_control(state(), kMatch, "return")), "null");
  EXPECT_EQ(answer(okey_game_control(state(), kMatch, "leave")), "null");
  std::vector<std::string> tags;
  for (const auto& f : bench_.sent(kMatch, 0)) tags.emplace_back(f.envelope.body.tag());
  // Two commands make three frames: a return sends "rejoin" and then "confirm", a leave sends a
  // single frame. The return is accepted although the seat had not left.
  EXPECT_EQ(tags, (std::vector<std::string>{"rejoin", "confirm", "leave"}));
}

TEST_F(GameCommands, HostLeavesAndReturns) {
  hosting();
  EXPECT_EQ(answer(okey_game_control(state(), kMatch, "leave")), "null");
  auto runtime = bench_.get(kMatch);
  // Leaving hands the host's seat to a bot but keeps the match and its authority running on this
  // side.
  EXPECT_TRUE(runtime->authority->controls[0].is_bot());
  EXPECT_NE(bench_.run(okey_game_view(state(), kMatch))->text().find("\"bots\":[true,false,false,false]"),
            std::string::npos);
  EXPECT_EQ(answer(okey_game_control(state(), kMatch, "return")), "null");
  runtime = bench_.get(kMatch);
  EXPECT_EQ(runtime->conns[0], 2u);
  // The return raises the connection number of seat 0 to 2, and the control carries that number.
  // The seat is still played by a bot at this point; the command alone does not make it human
  // again.
  EXPECT_EQ(runtime->authority->controls[0], okey::Control::bot(std::nullopt, 2));
}

TEST_F(GameCommands, NextHandTexts) {
  EXPECT_EQ(answer(okey_game_next_hand(state(), kNever)), "invalid input: okey game: NoMatch");
  opened(1);
  EXPECT_EQ(answer(okey_game_next_hand(state(), kMatch)), "invalid input: okey game: NotHost");
  bench_.put(MatchRuntime::client(kMatch, 0));
  hosting();
  // The hand has just been dealt, so the host passes the role test and is stopped by the phase of
  // the game.
  EXPECT_EQ(answer(okey_game_next_hand(state(), kMatch)), "invalid input: okey game: HandNotFinished");
}

TEST_F(GameCommands, ViewAnswersNullUntilThereIsAView) {
  // Unlike the other game commands, the view does not answer NoMatch for an unknown match. The
  // page gets the same null as for a client that has not yet received a view.
  EXPECT_EQ(answer(okey_game_view(state(), kNever)), "null");
  opened(1);
  EXPECT_EQ(answer(okey_game_view(state(), kMatch)), "null");
  bench_.put(MatchRuntime::client(kMatch, 0));
  hosting();
  const std::string view = answer(okey_game_view(state(), kMatch));
  // Compared as text, so the order of the keys is fixed as well as their values. A new match
  // begins at epoch 1 and version 0.
  EXPECT_TRUE(view.starts_with("{\"matchId\":\"" + kMatch + "\",\"epoch\":1,\"version\":0,\"view\":{\"viewer\":0,"));
  EXPECT_NE(view.find(",\"match\":{\"settings\":{\"mode\":\"single\""), std::string::npos);
  EXPECT_TRUE(view.ends_with(",\"bots\":[false,false,false,false]}"));
}

TEST_F(GameCommands, CloseForgetsTheRuntimeAndTheLink) {
  // Neither map.
  EXPECT_EQ(answer(okey_transport_close(state(), kMatch)), "invalid input: okey transport: not_open");
  // A runtime without a link, a client's or a host's: removed all the same.
  opened(1);
  // The answer depends on the link alone: it says not_open even though the runtime was there and
  // is now removed. The next line is what proves the removal.
  EXPECT_EQ(answer(okey_transport_close(state(), kMatch)), "invalid input: okey transport: not_open");
  EXPECT_FALSE(bench_.get(kMatch));
  hosting();
  EXPECT_EQ(answer(okey_transport_close(state(), kMatch)), "invalid input: okey transport: not_open");
  EXPECT_FALSE(bench_.get(kMatch));
  // Runtime and link with peers; a second close finds nothing.
  opened(1);
  bench_.link(kMatch, 1, {{0, Channel::open}, {2, Channel::none}});
  // Taken before the close so that each connection can be asked afterwards, including that of seat
  // 2, which has no channel.
  const auto connections = bench_.factory->connections();
  EXPECT_EQ(answer(okey_transport_close(state(), kMatch)), "null");
  EXPECT_FALSE(bench_.get(kMatch));
  for (const auto& c : connections) EXPECT_TRUE(c->closed());
  EXPECT_EQ(answer(okey_transport_close(state(), kMatch)), "invalid input: okey transport: not_open");
  // A link without peers, under a match id of any form.
  bench_.link("", 1, {});
  // The id serves only as a key here, so even an empty one finds its link.
  EXPECT_EQ(answer(okey_transport_close(state(), "")), "null");
}

// Argument errors come from the dispatcher before any body runs.
TEST(GameCommandArguments, ReadInTableOrderBeforeTheBody) {
  // Uses the real command table and dispatcher with nobody signed in. A body that ran would answer
  // with the session error, so any other text shows that the call stopped at its arguments.
  dispatch::CommandTable table;
  register_okey_game_commands(table);
  app::ManagedState state(std::make_shared<platform::MemoryCredentialStore>());
  rt::Runtime runtime;
  dispatch::NullEmitter events;
  dispatch::Dispatcher dispatcher(table, state, runtime, events, nullptr);
  const auto call = [&](std::string name, const std::string& args) {
    auto parsed = json::parse(args);
    EXPECT_TRUE(parsed);
    std::promise<dispatch::Answer> answered;
    auto done = answered.get_future();
    dispatcher.handle(dispatch::Call{std::move(name), std::move(*parsed), "main",
                                     [&answered](dispatch::Answer a) { answered.set_value(std::move(a)); }});
    // Waits for the answer before returning, since the callback writes to a promise that lives in
    // this call.
    return done.get();
  };
  // Where two arguments are wrong, the first in table order is named: the second row has a bad
  // clientMoveId and a bad action, and only clientMoveId is reported. An empty array for settings
  // is read as a struct given by position, hence the complaint about length 0, while null means no
  // settings and gets as far as the session test.
  const struct {
    const char* command;
    const char* args;
    const char* answer;
  } cases[] = {
      {"okey_game_view", R"({"matchId":7})",
       "invalid args `matchId` for command `okey_game_view`: invalid type: integer `7`, expected a string"},
      {"okey_game_action", R"({"matchId":"m","clientMoveId":1,"action":2})",
       "invalid args `clientMoveId` for command `okey_game_action`: invalid type: integer `1`, expected a string"},
      {"okey_game_action", R"({"matchId":"m","clientMoveId":"c"})",
       "invalid args `action` for command `okey_game_action`: command okey_game_action missing required key action"},
      {"okey_game_start", R"({"matchId":"m","settings":[]})",
       "invalid args `settings` for command `okey_game_start`: invalid length 0, expected struct GameSettings with 20 "
       "elements"},
      {"okey_game_control", R"({"matchId":"m"})",
       "invalid args `op` for command `okey_game_control`: command okey_game_control missing required key op"},
      {"okey_transport_close", R"({})",
       "invalid args `matchId` for command `okey_transport_close`: command okey_transport_close missing required key "
       "matchId"},
      // Arguments read, then the session test.
      {"okey_game_start", R"({"matchId":"m","settings":null})", "invalid input: oturum gerekli"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto answered = call(c.command, c.args);
    // Every row must fail, and error() may be read only when there is no value, so a success has
    // to stop the test here.
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error(), c.answer);
  }
}

}  // namespace
}  // namespace veltrom::commands
