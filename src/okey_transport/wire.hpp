#pragma once

// The messages that the seats of a networked okey match exchange, one per frame.
//
// On the wire each message is one JSON object whose first member "t" names its kind, followed by
// the kind's fields in their declared order; for the kinds that carry a body record (move,
// escrow, key_share, share_reply, claim) the record's fields stand beside "t". The reader also
// takes the tag at any position and the array form (tag first, then the fields in order).

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/tagged.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "okey/action.hpp"
#include "okey/game_match.hpp"
#include "okey/protocol.hpp"
#include "okey/protocol/event.hpp"
#include "okey/seat_view.hpp"

namespace veltrom::okey_transport {

// A seat's claim to act as the match's host (message `claim`).
struct HostClaim {
  std::string matchId;
  std::uint64_t epoch = 0;
  std::uint8_t seat = 0;
  std::uint64_t baseVersion = 0;
  std::string baseHash;

  bool operator==(const HostClaim&) const = default;
};

struct WireMessage : core::Tagged<WireMessage> {
  struct Move : okey::MoveRequest {
    bool operator==(const Move&) const = default;
  };
  struct Update {
    okey::AuthorityEvent event;
    okey::SeatView view;
    bool operator==(const Update&) const = default;
  };
  struct Snapshot {
    std::uint64_t epoch = 0;
    std::string chainHead;
    okey::SeatView view;
    bool operator==(const Snapshot&) const = default;
  };
  struct Escrow : okey::EscrowMsg {
    bool operator==(const Escrow&) const = default;
  };
  struct KeyShare : okey::Share {
    bool operator==(const KeyShare&) const = default;
  };
  struct ShareReply : okey::Share {
    bool operator==(const ShareReply&) const = default;
  };
  struct ShareRequest {
    std::string matchId;
    std::uint64_t epoch = 0;
    std::uint8_t requester = 0;
    bool operator==(const ShareRequest&) const = default;
  };
  struct Control {
    std::uint8_t seat = 0;
    okey::Control control;
    bool operator==(const Control&) const = default;
  };
  struct Penalty {
    std::uint8_t seat = 0;
    double points = 0.0;
    bool operator==(const Penalty&) const = default;
  };
  struct Handover {
    std::uint64_t epoch = 0;
    bool operator==(const Handover&) const = default;
  };
  struct MatchInfo {
    std::string matchId;
    std::uint64_t epoch = 0;
    okey::MatchParts info;
    bool operator==(const MatchInfo&) const = default;
  };
  struct Ack {
    std::string matchId;
    std::string clientMoveId;
    std::uint64_t version = 0;
    bool operator==(const Ack&) const = default;
  };
  struct Reject {
    std::string matchId;
    std::string clientMoveId;
    okey::RejectReason reason;
    bool operator==(const Reject&) const = default;
  };
  struct Ping {
    std::string matchId;
    bool operator==(const Ping&) const = default;
  };
  struct Leave {
    std::string matchId;
    bool operator==(const Leave&) const = default;
  };
  struct Rejoin {
    std::string matchId;
    bool operator==(const Rejoin&) const = default;
  };
  struct Confirm {
    std::string matchId;
    bool operator==(const Confirm&) const = default;
  };
  struct Claim : HostClaim {
    bool operator==(const Claim&) const = default;
  };
  struct Vote {
    std::string matchId;
    std::uint64_t epoch = 0;
    std::uint8_t seat = 0;
    bool granted = false;
    bool operator==(const Vote&) const = default;
  };
  struct Heartbeat {
    std::string matchId;
    std::uint64_t epoch = 0;
    std::uint8_t hostSeat = 0;
    std::uint64_t version = 0;
    bool operator==(const Heartbeat&) const = default;
  };

  // The order is part of the format: it is the order in which an unknown tag's error lists
  // the kinds.
  using Variant = std::variant<Move, Update, Snapshot, Escrow, KeyShare, ShareReply, ShareRequest, Control, Penalty,
                               Handover, MatchInfo, Ack, Reject, Ping, Leave, Rejoin, Confirm, Claim, Vote, Heartbeat>;
  Variant value;

  WireMessage() = default;
  // Every kind converts; the constraint keeps the copy and move constructors in charge.
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, WireMessage> && std::is_constructible_v<Variant, T&&>)
      WireMessage(T&& v)
      : value(std::forward<T>(v)) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)

  // The kind's tag, e.g. "key_share".
  std::string_view tag() const;

  bool operator==(const WireMessage&) const = default;
};

// The twenty tags in kind order.
inline constexpr std::string_view kWireTags[] = {"move",        "update",        "snapshot", "escrow",  "key_share",
                                                 "share_reply", "share_request", "control",  "penalty", "handover",
                                                 "match_info",  "ack",           "reject",   "ping",    "leave",
                                                 "rejoin",      "confirm",       "claim",    "vote",    "heartbeat"};

// Writes the message's compact JSON object: "t" first, every field, no white space, floats in
// their shortest round-trip form (integral ones with ".0"; NaN and the infinities as null). The
// second form appends it to `out`.
void write_wire_message(json::Writer& w, const WireMessage& message);
void write_wire_message(const WireMessage& message, std::string& out);

// Reads one message from a parsed value (object or array form); the first fault ends reading.
json::Result<WireMessage> read_wire_message(const json::Value& value);

// The seat control record: {"kind":"human","conn":N} or {"kind":"bot","offered":..,"handback":..}
// (written by okey::write_control). The tag may stand anywhere or be the variant index.
json::Result<okey::Control> read_control(const json::Value& value);

// Writes the reason object, tagged by its own member "reason" written first; the second form
// appends it to `out`.
void write_reject_reason(json::Writer& w, const okey::RejectReason& reason);
void write_reject_reason(const okey::RejectReason& reason, std::string& out);
json::Result<okey::RejectReason> read_reject_reason(const json::Value& value);

}  // namespace veltrom::okey_transport
