/*
 * Checks how command errors become the short texts "okey bot: Word" and "okey game: Word". One
 * table feeds both text functions and is_internal, so the two prefixes share the same word and the
 * internal flag is checked beside it.
 */
#include "okey/command_errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrom::okey {
namespace {

using E = OkeyCommandError;
using NK = NextHandError::Kind;

TEST(OkeyCommandErrorText, OneWordAfterThePrefix) {
  struct Case {
    E error;
    std::string word;
  };
  // For a rule violation the word is the leading run of ASCII letters and digits.
  // InvalidLay("NotRun") stops at the parenthesis, "Wrong1Phase2 x" at the space and "Kuralİhlali"
  // at the first non-ASCII byte, leaving Kural. "(x)" has no such run, so the word is empty and
  // the text ends right after the prefix and its space. A NotHost from next_hand reads Internal,
  // while not_host() keeps its own name.
  const std::vector<Case> cases = {
      {E::rejected(RejectReason::rule_violation("TileNotInHand")), "TileNotInHand"},
      {E::rejected(RejectReason::rule_violation(RuleError::invalid_lay("NotRun").text())), "InvalidLay"},
      {E::rejected(RejectReason::rule_violation(RuleError::invariant("el \"boyutu\"").text())), "InvariantBroken"},
      {E::rejected(RejectReason::rule_violation(RuleError::invalid_lay("per türü değişemez").text())), "InvalidLay"},
      {E::rejected(RejectReason::rule_violation("Wrong1Phase2 x")), "Wrong1Phase2"},
      {E::rejected(RejectReason::rule_violation("Kuralİhlali")), "Kural"},
      {E::rejected(RejectReason::rule_violation("(x)")), ""},
      {E::rejected(RejectReason::rule_violation("")), ""},
      {E::rejected(RejectReason::bad_request("süre aşımı istemciden kabul edilmez")), "BadRequest"},
      {E::rejected(RejectReason::stale_epoch(4)), "BadRequest"},
      {E::rejected(RejectReason::version_mismatch(9)), "BadRequest"},
      {E::rejected(RejectReason::not_host()), "BadRequest"},
      {E::next_hand(NextHandError(NK::HandNotFinished)), "HandNotFinished"},
      {E::next_hand(NextHandError(NK::MatchFinished)), "MatchFinished"},
      {E::next_hand(NextHandError(NK::NotHost)), "Internal"},
      {E::next_hand(NextHandError(NK::Internal, "Settings(InvalidHands(2))")), "Internal"},
      {E::next_hand(NextHandError(NK::Internal, "deste dağıtılamadı")), "Internal"},
      {E::not_your_turn(), "NotYourTurn"},
      {E::not_host(), "NotHost"},
      {E::bad_request("ayrıntı"), "BadRequest"},
      {E::no_match(), "NoMatch"},
      {E::internal(), "Internal"},
  };
  for (const auto& c : cases) {
    // In this table the word and the kind agree, so the word can stand in for the expected flag.
    EXPECT_EQ(is_internal(c.error), c.word == "Internal") << c.word;
    EXPECT_EQ(okey_bot_error_text(c.error), "okey bot: " + c.word) << c.word;
    EXPECT_EQ(okey_game_error_text(c.error), "okey game: " + c.word) << c.word;
  }
}

// Internal or refusal follows the kind, not the word: a rule whose name reads "Internal" is still
// a refusal of the move.
TEST(OkeyCommandErrorText, ARuleNamedInternalIsARefusal) {
  // Cut at the parenthesis, this gives the same word as a real internal error, so only the kind
  // can tell the two apart.
  const E error = E::rejected(RejectReason::rule_violation("Internal(x)"));
  EXPECT_EQ(okey_game_error_text(error), "okey game: Internal");
  EXPECT_FALSE(is_internal(error));
}

}  // namespace
}  // namespace veltrom::okey
