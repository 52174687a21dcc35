#pragma once

// The referee of a networked match (and of the practice game): the host's whole state, the
// checks and application of moves, the hash chain, seat views, the sealed escrow, timers, bot
// turns and seat control. Every operation runs while its caller holds the host exclusively and
// returns what it wants sent as a list of outputs, delivered in order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "okey/action.hpp"
#include "okey/errors.hpp"
#include "okey/escrow/body.hpp"
#include "okey/game_match.hpp"
#include "okey/protocol.hpp"
#include "okey/protocol/event.hpp"
#include "okey/protocol/ids.hpp"
#include "okey/seat_view.hpp"
#include "okey/settings.hpp"
#include "okey/state.hpp"

namespace veltrom::okey {

// One outgoing record of the referee. Variants in this order.
struct HostOutput {
  struct KeyShare {
    Seat seat = 0;
    Share share;
    bool operator==(const KeyShare&) const = default;
  };
  struct Snapshot {
    Seat seat = 0;
    std::uint64_t epoch = 0;
    std::string chainHead;  // 64 lowercase hexadecimal digits
    SeatView view;
    bool operator==(const Snapshot&) const = default;
  };
  struct Update {
    Seat seat = 0;
    AuthorityEvent event;
    SeatView view;
    bool operator==(const Update&) const = default;
  };
  struct Escrow {
    EscrowMsg msg;
    bool operator==(const Escrow&) const = default;
  };
  struct Control {
    Seat seat = 0;
    okey::Control control;
    bool operator==(const Control&) const = default;
  };
  struct Penalty {
    Seat seat = 0;
    double points = 0.0;
    bool operator==(const Penalty&) const = default;
  };
  struct Ack {
    Seat seat = 0;
    std::string clientMoveId;
    std::uint64_t version = 0;
    bool operator==(const Ack&) const = default;
  };
  struct Reject {
    Seat seat = 0;
    std::string clientMoveId;
    RejectReason reason;
    bool operator==(const Reject&) const = default;
  };
  struct Handover {
    std::uint64_t epoch = 0;
    bool operator==(const Handover&) const = default;
  };

  using Variant = std::variant<KeyShare, Snapshot, Update, Escrow, Control, Penalty, Ack, Reject, Handover>;
  Variant value;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const HostOutput&) const = default;
};

using HostOutputs = std::vector<HostOutput>;

// The refusal of `host_next_hand`.
using HostError = NextHandError;

// Liveness of the other seats.
struct PresenceTracker {
  static constexpr std::uint8_t kFresh = 0;
  static constexpr std::uint8_t kWarned = 1;
  static constexpr std::uint8_t kLost = 2;
  static constexpr std::uint8_t kNotTracked = 255;

  struct Entry {
    std::uint64_t last_seen = 0;
    std::uint32_t conn = 1;
    std::uint8_t state = kNotTracked;
    bool operator==(const Entry&) const = default;
  };
  std::array<Entry, 4> seats{};
  Seat own_seat = 0;
  bool operator==(const PresenceTracker&) const = default;
};

inline constexpr std::uint64_t kPresenceWarnMs = 6000;
inline constexpr std::uint64_t kPresenceLostMs = 10000;

// Ages the tracked seats: (true, seat) when a seat is newly lost, (false, seat) when newly warned,
// seats in ascending order.
std::vector<std::pair<bool, Seat>> presence_check(PresenceTracker& tracker, std::uint64_t now_ms);

struct TurnTimer {
  std::uint32_t hands_played = 0;
  Seat seat = 0;
  std::uint64_t armed_at = 0;
  bool operator==(const TurnTimer&) const = default;
};

// An applied move is known by its seat and its move id together: seats choose their ids
// apart, so one seat's id never stands for another seat's move.
struct AppliedKey {
  Seat seat = 0;
  std::string clientMoveId;
  bool operator==(const AppliedKey&) const = default;
};

struct AppliedKeyHash {
  std::size_t operator()(const AppliedKey& key) const noexcept;
};

using AppliedMoves = std::unordered_map<AppliedKey, AppliedMove, AppliedKeyHash>;

struct HostAuthority {
  std::string match_id;
  std::uint64_t epoch = 1;
  std::uint64_t version = 0;
  Hash32 chain_head{};
  std::optional<Seat> host_seat = Seat{0};
  Seat own_seat = 0;
  MatchParts match_parts;
  PresenceTracker presence;
  std::optional<TurnTimer> turn_timer;
  std::optional<std::uint64_t> bot_delay_ms;
  std::optional<std::uint64_t> bot_due_ms;
  RoundState round;
  std::array<Control, 4> controls{};
  AppliedMoves applied;
  std::uint64_t now_ms = 0;
  Hash32 escrow_key{};
  Hash32 bot_secret{};
  RulesSettings rules_settings;
  std::array<bool, 4> leave_penalized{};

  // The host is acting when it holds the host seat itself.
  bool is_acting_host() const { return host_seat && *host_seat == own_seat; }
};

struct HostStart {
  HostAuthority host;
  HostOutputs outputs;  // four key shares, four snapshots, one escrow
};

// Creates the referee of a match; an error text when the deal or the settings fail.
std::expected<HostStart, std::string> host_new(std::string_view match_id, const GameSettings& settings,
                                               const Hash32& first_hand_seed, const Hash32& host_seed,
                                               std::uint64_t now_ms);

// Scores the finished hand, records it and, unless the match is over, deals the next one.
std::expected<HostOutputs, HostError> host_next_hand(HostAuthority& host);

// Checks a move request and applies it; a refusal leaves the host unchanged.
std::expected<HostOutputs, RejectReason> host_check_move(HostAuthority& host, std::uint32_t conn,
                                                         const MoveRequest& request);

// Hands the action to the rules and, when they accept it, records the move and extends the chain.
std::expected<AuthorityEvent, RejectReason> host_apply(HostAuthority& host, Seat seat, Action action,
                                                       std::string_view client_move_id);

// The escrow message, then an update with its own view for each seat 0..3.
HostOutputs host_publish(const HostAuthority& host, const AuthorityEvent& event);

// The host's hidden state sealed under its escrow key.
HostOutput host_escrow_message(const HostAuthority& host);

// Four shares of the escrow key, seat i holding x = i + 1.
HostOutputs host_key_shares(const HostAuthority& host);

// The view of a seat 0..3; a program fault for any other seat.
SeatView host_seat_view(const HostAuthority& host, Seat seat);

// True for 1 to 64 bytes of A-Z, a-z, 0-9, '-' and '_'.
bool is_valid_client_move_id(std::string_view id);

// --- timers and bots -----------------------------------------------------------------------

inline constexpr int kAutoplayRepetitions = 64;
inline constexpr double kLeavePenaltyPoints = -100.0;
inline constexpr std::uint64_t kNetworkBotDelayMs = 650;

HostOutputs host_tick(HostAuthority& host, std::uint64_t now_ms);
HostOutputs host_control_tick(HostAuthority& host, std::uint64_t now_ms);
HostOutputs host_turn_timer(HostAuthority& host, std::uint64_t now_ms);
HostOutputs host_autoplay(HostAuthority& host);
HostOutputs host_bot_pacing(HostAuthority& host, std::uint64_t now_ms);

// --- seat control --------------------------------------------------------------------------

// A seat-control request that does not fit the seat's control; nothing changed.
struct SeatControlRefused {
  bool operator==(const SeatControlRefused&) const = default;
};

std::expected<HostOutputs, SeatControlRefused> host_seat_leave(HostAuthority& host, Seat seat, std::uint32_t conn);
std::expected<HostOutputs, SeatControlRefused> host_seat_offer(HostAuthority& host, Seat seat, std::uint32_t conn);
std::expected<HostOutputs, SeatControlRefused> host_seat_accept(HostAuthority& host, Seat seat, std::uint32_t conn);
HostOutputs host_start_controls(HostAuthority& host, const std::array<bool, 4>& empty);

// A ping of a seat on connection `conn`: the host's time becomes now and a tracked entry on that
// connection is refreshed.
void host_seat_ping(HostAuthority& host, Seat seat, std::uint32_t conn, std::uint64_t now_ms);

}  // namespace veltrom::okey
