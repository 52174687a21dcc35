#pragma once
// Error kinds of the okey engine and their diagnostic texts.
//
// A diagnostic text is the kind's name; a kind with a payload adds it in parentheses (integers in
// decimal, texts in double quotes with escapes, nested kinds as their own text).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrom::okey {

// A tile list that is no valid meld.
struct MeldError {
  enum class Kind : std::uint8_t { Size, Duplicate, NotPair, NotRun, NotGroup };
  Kind kind = Kind::Size;
  std::uint64_t count = 0;  // tile count, for Size only

  static MeldError size(std::uint64_t n) { return {Kind::Size, n}; }
  static MeldError of(Kind k) { return {k, 0}; }
  std::string text() const;
  bool operator==(const MeldError&) const = default;
};

// A move refused by the rules.
struct RuleError {
  enum class Kind : std::uint8_t {
    RoundFinished,
    NotYourTurn,
    WrongPhase,
    TileNotInHand,
    DiscardPileEmpty,
    NotFinishable,
    WildFinishDisabled,
    BadSeat,
    SideTileMustBeUsed,
    MustDrawStock,
    AlreadyOpened,
    NotOpened,
    NotExtendable,
    TableIndex,
    DuplicateTile,
    InvalidLay,  // carries a text
    NoTimeLimit,
    TimerNotExpired,
    InvariantBroken,  // carries a text
  };
  Kind kind = Kind::RoundFinished;
  std::string detail;  // InvalidLay and InvariantBroken only

  RuleError() = default;
  RuleError(Kind k) : kind(k) {}  // implicit: a bare kind converts
  RuleError(Kind k, std::string d) : kind(k), detail(std::move(d)) {}
  static RuleError invalid_lay(std::string text) { return {Kind::InvalidLay, std::move(text)}; }
  static RuleError invariant(std::string text) { return {Kind::InvariantBroken, std::move(text)}; }

  std::string text() const;
  bool operator==(const RuleError&) const = default;
};

// A GameSettings value refused by validation.
struct SettingsError {
  enum class Kind : std::uint8_t {
    Locked,
    InvalidHands,
    InvalidTimeout,
    InvalidMultiplier,
    InvalidCascade,
    InvalidOpeningScore,
    InvalidOpeningPairs,
    InvalidWrongOpeningPenalty,
  };
  Kind kind = Kind::Locked;
  std::uint32_t value = 0;  // the refused value; none for Locked

  std::string text() const;
  bool operator==(const SettingsError&) const = default;
};

// A refused host step.
struct HostControlError {
  enum class Kind : std::uint8_t { Settings, AlreadyStarted, NotStarted, Finished };
  Kind kind = Kind::Settings;
  SettingsError settings;  // Settings only

  HostControlError() = default;
  // Implicit: a bare kind, or the settings' refusal, converts.
  HostControlError(Kind k) : kind(k) {}
  HostControlError(SettingsError e) : kind(Kind::Settings), settings(e) {}

  std::string text() const;
  bool operator==(const HostControlError&) const = default;
};

// A refused request to deal the next hand.
struct NextHandError {
  enum class Kind : std::uint8_t { HandNotFinished, MatchFinished, NotHost, Internal };
  Kind kind = Kind::HandNotFinished;
  std::string detail;  // Internal only

  NextHandError() = default;
  NextHandError(Kind k) : kind(k) {}  // implicit: a bare kind converts
  NextHandError(Kind k, std::string d) : kind(k), detail(std::move(d)) {}

  std::string text() const;
  bool operator==(const NextHandError&) const = default;
};

std::string_view kind_name(MeldError::Kind k);
std::string_view kind_name(RuleError::Kind k);
std::string_view kind_name(SettingsError::Kind k);
std::string_view kind_name(HostControlError::Kind k);
std::string_view kind_name(NextHandError::Kind k);

}  // namespace veltrom::okey
