#pragma once

// Records of the okey peer protocol that the referee fills or reads. Their wire forms are
// written and read by the peer transport; the escrow body writes `Control` with `write_control`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "okey/action.hpp"

namespace veltrom::json {
class Writer;
}

namespace veltrom::okey {

// Who plays a seat: a human on a numbered connection, or the host's bot.
struct Control {
  struct Human {
    std::uint32_t conn = 1;
    bool operator==(const Human&) const = default;
  };
  struct Bot {
    std::optional<std::uint32_t> offered;   // connection the seat is offered back to
    std::optional<std::uint32_t> handback;  // connection that takes the seat after the bot's turn
    bool operator==(const Bot&) const = default;
  };

  std::variant<Human, Bot> value{Human{}};

  static Control human(std::uint32_t conn) { return Control{Human{conn}}; }
  static Control bot(std::optional<std::uint32_t> offered = std::nullopt,
                     std::optional<std::uint32_t> handback = std::nullopt) {
    return Control{Bot{offered, handback}};
  }
  bool is_human() const { return std::holds_alternative<Human>(value); }
  bool is_bot() const { return std::holds_alternative<Bot>(value); }
  const Human* as_human() const { return std::get_if<Human>(&value); }
  const Bot* as_bot() const { return std::get_if<Bot>(&value); }
  Bot* as_bot() { return std::get_if<Bot>(&value); }
  bool operator==(const Control&) const = default;
};

// Writes the compact JSON object of a Control: {"kind":"human","conn":N} or
// {"kind":"bot","offered":N|null,"handback":N|null}; the second form appends it to `out`.
void write_control(json::Writer& w, const Control& control);
void write_control(const Control& control, std::string& out);

// Why the host refused a move. Tag key "reason"; variants in this order.
struct RejectReason {
  struct StaleEpoch {
    std::uint64_t currentEpoch = 0;
    bool operator==(const StaleEpoch&) const = default;
  };
  struct VersionMismatch {
    std::uint64_t expected = 0;
    bool operator==(const VersionMismatch&) const = default;
  };
  struct NotHost {
    bool operator==(const NotHost&) const = default;
  };
  struct RuleViolation {
    std::string detail;
    bool operator==(const RuleViolation&) const = default;
  };
  struct BadRequest {
    std::string detail;
    bool operator==(const BadRequest&) const = default;
  };

  std::variant<StaleEpoch, VersionMismatch, NotHost, RuleViolation, BadRequest> value{NotHost{}};

  static RejectReason stale_epoch(std::uint64_t current) { return {StaleEpoch{current}}; }
  static RejectReason version_mismatch(std::uint64_t expected) { return {VersionMismatch{expected}}; }
  static RejectReason not_host() { return {NotHost{}}; }
  static RejectReason rule_violation(std::string detail) { return {RuleViolation{std::move(detail)}}; }
  static RejectReason bad_request(std::string detail) { return {BadRequest{std::move(detail)}}; }
  bool operator==(const RejectReason&) const = default;
};

// The tag value of a reason: "stale_epoch", "version_mismatch", "not_host", "rule_violation",
// "bad_request".
const char* reject_reason_tag(const RejectReason& reason);

// The sealed escrow of the host's hidden state (message `escrow`).
struct EscrowMsg {
  std::uint64_t epoch = 0;
  std::uint64_t version = 0;
  std::string chainHead;  // 64 lowercase hexadecimal digits
  std::string ct;         // sealed body and tag, lowercase hexadecimal
  bool operator==(const EscrowMsg&) const = default;
};

// One Shamir share of the escrow key (messages `key_share`, `share_reply`).
struct Share {
  std::uint8_t x = 0;
  std::array<std::uint8_t, 32> y{};
  bool operator==(const Share&) const = default;
};

// A seat's request that the host apply an action for it (message `move`).
struct MoveRequest {
  std::string matchId;
  std::uint8_t seat = 0;
  std::string clientMoveId;
  std::uint64_t epoch = 0;
  std::uint64_t baseVersion = 0;  // the round version the client saw
  Action action{Action::Draw{}};
  bool operator==(const MoveRequest&) const = default;
};

}  // namespace veltrom::okey
