/*
 * Checks practice games of one player against three bots at two levels. The first tests call the
 * slot functions directly on a BotGame built from fixed seeds; one accepted player move returns
 * the seat views for that move and for the bot moves that follow it. The later tests run the
 * command bodies on a BotSlot, which keeps the running game behind a lock, and compare their JSON
 * or error texts. There a game must be started before it can be acted on, and start draws its
 * seeds from a random source that a test can replace.
 */
#include "commands/okey_bot_cmds.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "json/parse.hpp"
#include "okey/command_errors.hpp"

namespace veltrom::commands {
namespace {

using okey::Action;
using okey::TurnPhase;

// The cast keeps the low eight bits, so seed(1) runs from 37 to 68 and seed(7) starts at 259 - 256
// = 3. Since 37 is odd, different tags give different seeds.
okey::Hash32 seed(std::uint8_t tag) {
  okey::Hash32 s{};
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(tag * 37 + i);
  return s;
}

// The two seeds must differ, hence the offset of 50: for tag 1 they start at 37 and 95. A refused
// game throws, because a fatal gtest assertion cannot be used in a function that returns a value.
BotGame new_game(std::uint8_t tag = 1, okey::GameSettings settings = okey::standard_game_settings()) {
  auto game = bot_slot_start(settings, seed(tag), seed(static_cast<std::uint8_t>(tag + 50)), 1'700'000'000'000);
  if (!game) throw std::runtime_error("practice game refused");
  return std::move(*game);
}

// The player's simplest legal move: draw from the stock, or discard the first tile held.
Action simple_move(const okey::HostAuthority& host) {
  if (host.round.phase == TurnPhase::draw) return Action{Action::Draw{okey::DrawSource::stock}};
  // Every phase but draw lands here, a finished hand included, so a caller that plays on must test
  // for the end first.
  return Action{Action::Discard{host.round.hands[0].front()}};
}

std::string word_of(const okey::OkeyCommandError& e) { return okey::okey_command_error_word(e); }

TEST(BotSlotStart, ThePlayerDiscardsFirstAndTheOtherSeatsAreBots) {
  BotGame game = new_game();
  const auto& host = game.host;
  EXPECT_EQ(host.match_id, std::string(kPracticeMatchId));
  EXPECT_EQ(host.round.turn, 0);
  EXPECT_EQ(host.round.phase, TurnPhase::discard);
  // The starter holds one tile more than the 21 of a hand at rest, which is why the first move is
  // a discard with no draw.
  EXPECT_EQ(host.round.hands[0].size(), 22u);
  EXPECT_EQ(host.controls[0], okey::Control::human(1));
  for (int s = 1; s < 4; ++s) EXPECT_EQ(host.controls[s], okey::Control::bot()) << s;
  EXPECT_FALSE(host.bot_delay_ms.has_value());
  EXPECT_EQ(game.move_counter, 0u);
  EXPECT_TRUE(host.applied.empty());
}

TEST(BotSlotStart, SettingsTheRefereeRefusesAreInternal) {
  okey::GameSettings two_hands;
  // The same hand count sent to the networked start answers InvalidSettings; here it becomes
  // Internal.
  two_hands.hands = 2;
  auto game = bot_slot_start(two_hands, seed(1), seed(2), 0);
  ASSERT_FALSE(game);
  EXPECT_EQ(word_of(game.error()), "Internal");
}

TEST(BotSlotAction, ADiscardIsFollowedByEachBotsDrawAndDiscard) {
  BotGame game = new_game();
  auto steps = bot_slot_action(game, simple_move(game.host));
  ASSERT_TRUE(steps);
  struct Expect {
    okey::Seat turn;
    TurnPhase phase;
  };
  // One view for the player's own discard, then two moves for each of three bots: 1 + 3 * 2 = 7.
  // Each row is the state after a move, so the first already shows seat 1 to draw.
  const Expect expected[] = {{1, TurnPhase::draw},    {1, TurnPhase::discard}, {2, TurnPhase::draw},
                             {2, TurnPhase::discard}, {3, TurnPhase::draw},    {3, TurnPhase::discard},
                             {0, TurnPhase::draw}};
  ASSERT_EQ(steps->size(), std::size(expected));
  for (std::size_t i = 0; i < steps->size(); ++i) {
    const auto& v = (*steps)[i];
    EXPECT_EQ(v.viewer, 0) << i;
    EXPECT_EQ(v.version, i + 1) << i;
    EXPECT_EQ(v.turn, expected[i].turn) << i;
    EXPECT_EQ(v.phase, expected[i].phase) << i;
    // The player went from 22 to 21 with the discard, and no bot move touches that hand.
    EXPECT_EQ(v.handCounts[0], 21u) << i;
  }
  EXPECT_EQ(steps->back(), *okey::seat_view(game.host.round, 0));
  // The move id is built from the counter after it was raised, so the first attempt is number 1,
  // not 0.
  EXPECT_TRUE(game.host.applied.contains(okey::AppliedKey{0, "human-1"}));
}

TEST(BotSlotAction, EveryAttemptThatReachesTheRefereeTakesAMoveNumber) {
  BotGame game = new_game();
  const auto before = game.host.round.version;

  // Refused by the rules: the counter moves, the game does not.
  auto refused = bot_slot_action(game, Action{Action::Draw{okey::DrawSource::stock}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(word_of(refused.error()), "WrongPhase");
  EXPECT_EQ(game.move_counter, 1u);
  EXPECT_EQ(game.host.round.version, before);

  // Refused before the rules (a time-out is never the player's to send): counted too.
  auto timeout = bot_slot_action(game, Action{Action::Timeout{60'000}});
  ASSERT_FALSE(timeout);
  EXPECT_EQ(word_of(timeout.error()), "BadRequest");
  EXPECT_EQ(game.move_counter, 2u);

  ASSERT_TRUE(bot_slot_action(game, simple_move(game.host)));
  EXPECT_EQ(game.move_counter, 3u);
  EXPECT_TRUE(game.host.applied.contains(okey::AppliedKey{0, "human-3"}));
  // Numbers spent on refused attempts are not handed out again: 1 and 2 are gone, and the accepted
  // move is the third.
  EXPECT_FALSE(game.host.applied.contains(okey::AppliedKey{0, "human-1"}));
}

TEST(BotSlotAction, AHandEndedByABotEndsTheStepsAndRefusesThePlayer) {
  BotGame game = new_game(7);
  std::vector<okey::SeatView> last_steps;
  // The cap turns a game that never ends into a failed assertion below instead of a hang. The
  // phase is tested before simple_move, which has no answer for a finished hand.
  for (int i = 0; i < 200 && game.host.round.phase != TurnPhase::finished; ++i) {
    auto steps = bot_slot_action(game, simple_move(game.host));
    ASSERT_TRUE(steps) << okey::okey_bot_error_text(steps.error());
    last_steps = std::move(*steps);
  }
  ASSERT_EQ(game.host.round.phase, TurnPhase::finished);
  // Everyone draws from the stock only, so the seat after the player meets the empty stock.
  ASSERT_EQ(game.host.round.turn, 1);
  ASSERT_FALSE(last_steps.empty());
  EXPECT_EQ(last_steps.back().phase, TurnPhase::finished);

  const auto counter = game.move_counter;
  const auto version = game.host.round.version;
  // The turn rests on seat 1, so the player is turned away before a number is taken, unlike the
  // refusals in the test above, which raised the counter.
  auto out_of_turn = bot_slot_action(game, Action{Action::Draw{okey::DrawSource::stock}});
  ASSERT_FALSE(out_of_turn);
  EXPECT_EQ(okey::okey_bot_error_text(out_of_turn.error()), "okey bot: NotYourTurn");
  EXPECT_EQ(game.move_counter, counter);
  EXPECT_EQ(game.host.round.version, version);
}

TEST(BotSlotSteps, KeepsOnlySeatZerosUpdatesInOrder) {
  BotGame game = new_game();
  // Goes straight to the referee to get its raw outputs, which bot_slot_action would already have
  // filtered. The request carries the current epoch and version.
  auto outputs = okey::host_check_move(game.host, 1,
                                       okey::MoveRequest{std::string(kPracticeMatchId), 0, "m-1", game.host.epoch,
                                                         game.host.round.version, simple_move(game.host)});
  ASSERT_TRUE(outputs);
  std::vector<okey::SeatView> expected;
  for (const auto& o : *outputs) {
    if (const auto* u = o.get_if<okey::HostOutput::Update>(); u && u->seat == 0) expected.push_back(u->view);
  }
  // Without this, two empty lists would compare equal and prove nothing.
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(bot_slot_steps(*outputs), expected);
  // Snapshots, escrow messages and other seats' updates are dropped.
  okey::HostOutputs others;
  // The exact complement of the loop above: whatever is not an update for seat 0.
  for (const auto& o : *outputs) {
    if (const auto* u = o.get_if<okey::HostOutput::Update>(); !u || u->seat != 0) others.push_back(o);
  }
  EXPECT_TRUE(bot_slot_steps(others).empty());
}

// ---- the slot and the command bodies ----------------------------------------------------------

std::string error_text(const dispatch::CommandResult& r) { return r ? "<ok>" : r.error().text(); }

json::Value answer_json(const dispatch::CommandResult& r) {
  if (!r) throw std::runtime_error(r.error().text());
  auto v = json::parse(r->text());
  if (!v) throw std::runtime_error("answer is no JSON");
  return *v;
}

TEST(BotSlotLock, AFaultWhileHoldingTheSlotBreaksItForEveryCommand) {
  BotSlot slot;
  ASSERT_TRUE(okey_bot_start(slot, std::nullopt));
  {
    // The inner scope matters: the commands take this lock themselves, so the guard must be gone
    // before the next one runs.
    auto guard = bot_slot_lock(slot);
    ASSERT_TRUE(guard);
  }  // an ordinary release leaves the slot usable
  ASSERT_TRUE(okey_bot_view(slot));

  try {
    auto guard = bot_slot_lock(slot);
    ASSERT_TRUE(guard);
    // The guard is destroyed while the exception unwinds, and that is what marks the slot as
    // broken.
    throw std::logic_error("geçerli koltuk");
  } catch (const std::logic_error&) {
  }

  const std::string kilit = "internal: okey bot: kilit";
  EXPECT_EQ(error_text(okey_bot_view(slot)), kilit);
  EXPECT_EQ(error_text(okey_bot_action(slot, Action{Action::Discard{0}})), kilit);
  EXPECT_EQ(error_text(okey_bot_next_hand(slot)), kilit);
  // Starting a new game does not repair the slot either.
  EXPECT_EQ(error_text(okey_bot_start(slot, std::nullopt)), kilit);
  auto again = bot_slot_lock(slot);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "okey bot: kilit");
}

TEST(OkeyBotStart, WithoutRandomnessNothingChanges) {
  BotSlot slot;
  const RandomSource broken = [](std::span<std::uint8_t>) { return false; };
  EXPECT_EQ(error_text(okey_bot_start(slot, std::nullopt, broken)), "internal: okey bot: rng");
  EXPECT_TRUE(answer_json(okey_bot_view(slot)).is_null());

  ASSERT_TRUE(okey_bot_start(slot, std::nullopt));
  const std::string before = okey_bot_view(slot)->text();
  // The second seed fails: the running game stays.
  int calls = 0;
  // Start asks for two seeds, one call each. The first call reports success and the second
  // failure, so the fault comes when half the work is done.
  const RandomSource second_fails = [&calls](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{7});
    return ++calls == 1;
  };
  EXPECT_EQ(error_text(okey_bot_start(slot, std::nullopt, second_fails)), "internal: okey bot: rng");
  EXPECT_EQ(okey_bot_view(slot)->text(), before);
}

TEST(OkeyBotStart, ANewGameReplacesTheRunningOneAndNumbersMovesAfresh) {
  BotSlot slot;
  ASSERT_TRUE(okey_bot_start(slot, std::nullopt));
  json::Value first = answer_json(okey_bot_view(slot));
  const json::Value* tile = first.find("view")->find("ownHand");
  // A fresh game waits for the player's discard, so any tile of the own hand is legal. This leaves
  // a used move number and an applied move for the restart to clear.
  ASSERT_TRUE(okey_bot_action(slot, Action{Action::Discard{static_cast<okey::TileId>(tile->as_array()[0].as_u64())}}));

  json::Value restarted = answer_json(okey_bot_start(slot, std::nullopt));
  EXPECT_EQ(restarted.find("view")->find("version")->as_u64(), 0u);
  EXPECT_TRUE(restarted.find("steps")->as_array().empty());
  // Taken last and held to the end of the test, because the counter and the applied moves are not
  // in the command's answer.
  auto guard = bot_slot_lock(slot);
  ASSERT_TRUE(guard);
  ASSERT_TRUE(guard->game());
  EXPECT_EQ(guard->game()->move_counter, 0u);
  EXPECT_TRUE(guard->game()->host.applied.empty());
}

TEST(OkeyBotCommands, WithoutAGameActionAndNextHandAnswerNoMatch) {
  BotSlot slot;
  EXPECT_EQ(error_text(okey_bot_action(slot, Action{Action::Discard{3}})), "invalid input: okey bot: NoMatch");
  EXPECT_EQ(error_text(okey_bot_next_hand(slot)), "invalid input: okey bot: NoMatch");
  // Having no game is an ordinary answer for the view, not an error.
  EXPECT_EQ(okey_bot_view(slot)->text(), "null");
}

}  // namespace
}  // namespace veltrom::commands
