#include "okey/errors.hpp"

#include <array>

#include "json/quote.hpp"

namespace veltrom::okey {

namespace {

template <class E>
std::string_view name_at(const auto& names, E k) {
  return names[static_cast<std::size_t>(k)];
}

// "Kind(detail)": the detail of a refusal follows its kind in parentheses.
void append_detail(std::string& out, std::string_view detail) {
  out += '(';
  out += detail;
  out += ')';
}

}  // namespace

std::string_view kind_name(MeldError::Kind k) {
  static constexpr auto names = std::to_array<std::string_view>({"Size", "Duplicate", "NotPair", "NotRun", "NotGroup"});
  return name_at(names, k);
}

std::string_view kind_name(RuleError::Kind k) {
  static constexpr auto names = std::to_array<std::string_view>(
      {"RoundFinished", "NotYourTurn", "WrongPhase", "TileNotInHand", "DiscardPileEmpty", "NotFinishable",
       "WildFinishDisabled", "BadSeat", "SideTileMustBeUsed", "MustDrawStock", "AlreadyOpened", "NotOpened",
       "NotExtendable", "TableIndex", "DuplicateTile", "InvalidLay", "NoTimeLimit", "TimerNotExpired",
       "InvariantBroken"});
  return name_at(names, k);
}

std::string_view kind_name(SettingsError::Kind k) {
  static constexpr auto names = std::to_array<std::string_view>(
      {"Locked", "InvalidHands", "InvalidTimeout", "InvalidMultiplier", "InvalidCascade", "InvalidOpeningScore",
       "InvalidOpeningPairs", "InvalidWrongOpeningPenalty"});
  return name_at(names, k);
}

std::string_view kind_name(HostControlError::Kind k) {
  static constexpr auto names =
      std::to_array<std::string_view>({"Settings", "AlreadyStarted", "NotStarted", "Finished"});
  return name_at(names, k);
}

std::string_view kind_name(NextHandError::Kind k) {
  static constexpr auto names =
      std::to_array<std::string_view>({"HandNotFinished", "MatchFinished", "NotHost", "Internal"});
  return name_at(names, k);
}

std::string MeldError::text() const {
  std::string out(kind_name(kind));
  if (kind == Kind::Size) append_detail(out, std::to_string(count));
  return out;
}

std::string RuleError::text() const {
  std::string out(kind_name(kind));
  if (kind == Kind::InvalidLay || kind == Kind::InvariantBroken) {
    out += '(';
    json::append_quoted(out, detail, json::kQuoteRuleRefusal);
    out += ')';
  }
  return out;
}

std::string SettingsError::text() const {
  std::string out(kind_name(kind));
  if (kind != Kind::Locked) append_detail(out, std::to_string(value));
  return out;
}

std::string HostControlError::text() const {
  std::string out(kind_name(kind));
  if (kind == Kind::Settings) append_detail(out, settings.text());
  return out;
}

std::string NextHandError::text() const {
  std::string out(kind_name(kind));
  if (kind == Kind::Internal) {
    out += '(';
    json::append_quoted(out, detail, json::kQuoteRuleRefusal);
    out += ')';
  }
  return out;
}

}  // namespace veltrom::okey
