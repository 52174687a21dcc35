#include "okey/command_errors.hpp"

namespace veltrom::okey {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string next_hand_word(const NextHandError& refusal) {
  switch (refusal.kind) {
    case NextHandError::Kind::HandNotFinished:
      return "HandNotFinished";
    case NextHandError::Kind::MatchFinished:
      return "MatchFinished";
    case NextHandError::Kind::NotHost:
    case NextHandError::Kind::Internal:
      return "Internal";
  }
  return "Internal";
}

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;  // for compilers without aggregate deduction

}  // namespace

std::string_view leading_name(std::string_view detail) {
  std::size_t n = 0;
  while (n < detail.size() && is_ascii_alnum(detail[n])) ++n;
  return detail.substr(0, n);
}

std::string okey_command_error_word(const OkeyCommandError& error) {
  using E = OkeyCommandError;
  return std::visit(Overload{
                        [](const E::Rejected& r) -> std::string {
                          if (const auto* rule = std::get_if<RejectReason::RuleViolation>(&r.reason.value)) {
                            return std::string(leading_name(rule->detail));
                          }
                          return "BadRequest";
                        },
                        [](const E::NextHand& n) { return next_hand_word(n.refusal); },
                        [](const E::NotYourTurn&) -> std::string { return "NotYourTurn"; },
                        [](const E::NotHost&) -> std::string { return "NotHost"; },
                        [](const E::BadRequest&) -> std::string { return "BadRequest"; },
                        [](const E::NoMatch&) -> std::string { return "NoMatch"; },
                        [](const E::Internal&) -> std::string { return "Internal"; },
                    },
                    error.value);
}

bool is_internal(const OkeyCommandError& error) {
  if (std::holds_alternative<OkeyCommandError::Internal>(error.value)) return true;
  const auto* next = std::get_if<OkeyCommandError::NextHand>(&error.value);
  if (next == nullptr) return false;
  const NextHandError::Kind kind = next->refusal.kind;
  return kind != NextHandError::Kind::HandNotFinished && kind != NextHandError::Kind::MatchFinished;
}

std::string okey_bot_error_text(const OkeyCommandError& error) {
  return std::string(kOkeyBotPrefix) + okey_command_error_word(error);
}

std::string okey_game_error_text(const OkeyCommandError& error) {
  return std::string(kOkeyGamePrefix) + okey_command_error_word(error);
}

}  // namespace veltrom::okey
