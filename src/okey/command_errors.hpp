#pragma once

// The failures of the okey bot and game commands and the one-word texts the page receives:
// "okey bot: " or "okey game: " followed by the word. Payloads (reject numbers, details other
// than a rule's name, internal texts) never reach the page.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "okey/errors.hpp"
#include "okey/protocol.hpp"

namespace veltrom::okey {

inline constexpr std::string_view kOkeyBotPrefix = "okey bot: ";
inline constexpr std::string_view kOkeyGamePrefix = "okey game: ";

struct OkeyCommandError {
  // The referee refused a move.
  struct Rejected {
    RejectReason reason;
  };
  // The referee refused to deal the next hand.
  struct NextHand {
    NextHandError refusal;
  };
  struct NotYourTurn {};
  struct NotHost {};
  struct BadRequest {
    std::optional<std::string> detail;  // never shown
  };
  struct NoMatch {};
  struct Internal {};

  std::variant<Rejected, NextHand, NotYourTurn, NotHost, BadRequest, NoMatch, Internal> value;

  static OkeyCommandError rejected(RejectReason reason) { return {Rejected{std::move(reason)}}; }
  static OkeyCommandError next_hand(NextHandError error) { return {NextHand{std::move(error)}}; }
  static OkeyCommandError not_your_turn() { return {NotYourTurn{}}; }
  static OkeyCommandError not_host() { return {NotHost{}}; }
  static OkeyCommandError bad_request(std::optional<std::string> detail = std::nullopt) {
    return {BadRequest{std::move(detail)}};
  }
  static OkeyCommandError no_match() { return {NoMatch{}}; }
  static OkeyCommandError internal() { return {Internal{}}; }
};

// The word of an error: the leading name of a rule violation's detail, "BadRequest" for every
// other refusal of a move, the next-hand refusal's name (HandNotFinished, MatchFinished, else
// Internal), or the kind's own name.
std::string okey_command_error_word(const OkeyCommandError& error);

// Whether the error is a failure of the program (answered as an internal error) rather than a
// refusal of what was asked: the Internal kind, and a next-hand refusal other than
// HandNotFinished and MatchFinished.
bool is_internal(const OkeyCommandError& error);

// The leading run of ASCII letters and digits of a rule violation's detail (the rule's name);
// empty when the detail starts with any other character.
std::string_view leading_name(std::string_view detail);

// "okey bot: " + word.
std::string okey_bot_error_text(const OkeyCommandError& error);
// "okey game: " + word.
std::string okey_game_error_text(const OkeyCommandError& error);

}  // namespace veltrom::okey
