/*
 * Pins the diagnostic text of the okey error types: a kind name, followed in parentheses by a
 * number or a quoted detail where the kind carries one. Wrapped errors nest, so a settings error
 * inside a host control error prints as Settings(InvalidHands(7)).
 */
#include <gtest/gtest.h>

#include "okey/errors.hpp"

namespace {

using namespace veltrom::okey;

TEST(OkeyErrors, DiagnosticTexts) {
  struct Case {
    std::string got;
    const char* want;
  };
  const std::vector<Case> cases{
      {RuleError(RuleError::Kind::NotYourTurn).text(), "NotYourTurn"},
      {RuleError::invariant("el boyutu").text(), "InvariantBroken(\"el boyutu\")"},
      {RuleError::invalid_lay("NotRun").text(), "InvalidLay(\"NotRun\")"},
      {RuleError::invalid_lay("okey ile okey değiştirilmez").text(), "InvalidLay(\"okey ile okey değiştirilmez\")"},
      {RuleError::invariant("a\"b\\c").text(), "InvariantBroken(\"a\\\"b\\\\c\")"},
      {RuleError::invalid_lay("x\ny\rz\t\x01\x7f").text(), "InvalidLay(\"x\\ny\\rz\\t\\u{1}\\u{7f}\")"},
      {RuleError::invalid_lay("\xc2\x85ü").text(), "InvalidLay(\"\\u{85}ü\")"},
      {MeldError::size(14).text(), "Size(14)"},
      {MeldError::of(MeldError::Kind::NotGroup).text(), "NotGroup"},
      {HostControlError(SettingsError{SettingsError::Kind::InvalidHands, 7}).text(), "Settings(InvalidHands(7))"},
      {HostControlError(SettingsError{SettingsError::Kind::Locked, 0}).text(), "Settings(Locked)"},
      {HostControlError(HostControlError::Kind::NotStarted).text(), "NotStarted"},
      {SettingsError{SettingsError::Kind::InvalidTimeout, 20}.text(), "InvalidTimeout(20)"},
      {NextHandError(NextHandError::Kind::HandNotFinished).text(), "HandNotFinished"},
      {NextHandError(NextHandError::Kind::Internal, "Settings(InvalidHands(2))").text(),
       "Internal(\"Settings(InvalidHands(2))\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(OkeyErrors, KindNamesFollowTheDeclaredOrder) {
  // Names are sampled from several enums, so a name list out of step with its enum would show here
  // as a wrong word.
  EXPECT_EQ(kind_name(RuleError::Kind::SideTileMustBeUsed), "SideTileMustBeUsed");
  EXPECT_EQ(kind_name(RuleError::Kind::InvariantBroken), "InvariantBroken");
  EXPECT_EQ(kind_name(RuleError::Kind::TimerNotExpired), "TimerNotExpired");
  EXPECT_EQ(kind_name(SettingsError::Kind::InvalidWrongOpeningPenalty), "InvalidWrongOpeningPenalty");
  EXPECT_EQ(kind_name(HostControlError::Kind::Finished), "Finished");
}

}  // namespace
