/*
 * Writes a match's rule options as JSON and tests them against the values a match accepts. The key
 * order is spelled out by hand in the writer chain, so a new field has to be added there as well
 * as in the struct. Writing does not validate; the check is a separate call that returns at the
 * first failing option.
 */
#include "okey/settings.hpp"

#include <algorithm>
#include <initializer_list>

#include "json/write.hpp"

namespace veltrom::okey {

std::string_view name_of(GameMode m) { return m == GameMode::pair ? "pair" : "single"; }

namespace {

// Takes 32-bit values, so the narrower hands count widens on the way in.
bool one_of(std::uint32_t v, std::initializer_list<std::uint32_t> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

void GameSettings::serialize(std::string& out) const {
  json::Writer(out)
      .begin_object()
      .member("mode", mode)
      .member("openingScore", openingScore)
      .member("openingPairs", openingPairs)
      .member("pairOpening", pairOpening)
      .member("doubling", doubling)
      .member("cascadeDoubling", cascadeDoubling)
      .member("cascadeAmount", cascadeAmount)
      .member("pairDoublingAmount", pairDoublingAmount)
      .member("partnerDoubling", partnerDoubling)
      .member("turnTimeoutSecs", turnTimeoutSecs)
      .member("hands", hands)
      .member("finishWithOkey", finishWithOkey)
      .member("showIndicator", showIndicator)
      .member("autoSort", autoSort)
      .member("showHandCounter", showHandCounter)
      .member("seriesOpenerExtendsPairs", seriesOpenerExtendsPairs)
      .member("pairOpenerExtendsSeries", pairOpenerExtendsSeries)
      .member("openBoth", openBoth)
      .member("wrongOpeningPenalty", wrongOpeningPenalty)
      .member("wrongOpeningMultiplier", wrongOpeningMultiplier)
      .end_object();
}

void GameSettings::serialize_field(std::string& out, bool first) const {
  // The comma goes in before the Writer starts on the same string, so with first false the
  // appended text begins with a comma and then the settings key.
  if (!first) out += ',';
  json::Writer(out).member("settings", *this);
}

std::optional<SettingsError> validate_settings(const GameSettings& s) {
  using K = SettingsError::Kind;
  if (!one_of(s.hands, {1, 3, 6, 9, 11})) return SettingsError{K::InvalidHands, s.hands};
  // An absent timeout passes as it stands; a present 0 is looked up like other numbers and
  // refused.
  if (s.turnTimeoutSecs && !one_of(*s.turnTimeoutSecs, {30, 45, 60}))
    return SettingsError{K::InvalidTimeout, *s.turnTimeoutSecs};
  if (!one_of(s.wrongOpeningMultiplier, {2, 5, 10, 20}))
    return SettingsError{K::InvalidMultiplier, s.wrongOpeningMultiplier};
  if (!one_of(s.cascadeAmount, {1, 5, 10})) return SettingsError{K::InvalidCascade, s.cascadeAmount};
  // Shares its error kind with cascadeAmount, which is tested first: amounts 2 and 7 report 2,
  // amounts 5 and 7 report 7.
  if (!one_of(s.pairDoublingAmount, {1, 5, 10})) return SettingsError{K::InvalidCascade, s.pairDoublingAmount};
  if (s.openingScore != 101) return SettingsError{K::InvalidOpeningScore, s.openingScore};
  if (s.openingPairs != 5) return SettingsError{K::InvalidOpeningPairs, s.openingPairs};
  if (s.wrongOpeningPenalty != 101) return SettingsError{K::InvalidWrongOpeningPenalty, s.wrongOpeningPenalty};
  return std::nullopt;
}

}  // namespace veltrom::okey
