#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "okey_transport/frame_state.hpp"
#include "okey_transport/wire.hpp"

namespace veltrom::okey_transport {

// Largest frame, read or written, in bytes of text.
inline constexpr std::size_t kMaxFrameBytes = 65536;
// msgIds remembered per sender for the replay test.
inline constexpr std::size_t kRecentMsgIds = 256;

// One frame on the okey-v1 data channel.
struct Envelope {
  std::uint16_t v = 1;
  std::string matchId;
  std::uint8_t from = 0;
  std::string msgId;
  std::uint64_t seq = 0;
  std::uint64_t epoch = 0;
  WireMessage body;
};

// The envelope of an outgoing message: v 1, the msgId "<seat>-<seq>" in decimal (seat 0 and
// sequence number 1 give 0-1), the body moved in.
Envelope envelope_new(std::string_view match_id, std::uint8_t from, std::uint64_t seq, std::uint64_t epoch,
                      WireMessage body);

// Why a frame was refused. The kinds in their order, with the data each carries:
//   Size; Malformed (text: the reader's or writer's message, with its position when known);
//   Version (first: the received v); MatchMismatch; SenderMismatch (first: the channel's seat,
//   second: the claimed seat); BadMsgId; Replay; OutOfOrder (first: the last accepted seq,
//   second: the frame's seq); StaleEpoch (first: the link epoch, second: the frame's epoch);
//   MoveSpoof (first: the channel's seat, second: the move's seat).
struct EnvelopeError {
  enum class Kind : std::uint8_t {
    Size,
    Malformed,
    Version,
    MatchMismatch,
    SenderMismatch,
    BadMsgId,
    Replay,
    OutOfOrder,
    StaleEpoch,
    MoveSpoof,
  };
  Kind kind = Kind::Malformed;
  std::string text;
  std::uint64_t first = 0;
  std::uint64_t second = 0;

  static EnvelopeError size() { return {Kind::Size, {}, 0, 0}; }
  static EnvelopeError malformed(std::string text) { return {Kind::Malformed, std::move(text), 0, 0}; }
  static EnvelopeError version(std::uint16_t v) { return {Kind::Version, {}, v, 0}; }
  static EnvelopeError match_mismatch() { return {Kind::MatchMismatch, {}, 0, 0}; }
  static EnvelopeError sender_mismatch(std::uint8_t channel_seat, std::uint8_t claimed) {
    return {Kind::SenderMismatch, {}, channel_seat, claimed};
  }
  static EnvelopeError bad_msg_id() { return {Kind::BadMsgId, {}, 0, 0}; }
  static EnvelopeError replay() { return {Kind::Replay, {}, 0, 0}; }
  static EnvelopeError out_of_order(std::uint64_t last, std::uint64_t got) { return {Kind::OutOfOrder, {}, last, got}; }
  static EnvelopeError stale_epoch(std::uint64_t current, std::uint64_t got) {
    return {Kind::StaleEpoch, {}, current, got};
  }
  static EnvelopeError move_spoof(std::uint8_t from, std::uint8_t seat) { return {Kind::MoveSpoof, {}, from, seat}; }

  bool operator==(const EnvelopeError&) const = default;
};

// The text form: the variant name, a single value in parentheses (texts quoted), named data as
// " { name: value, ... }". E.g. `OutOfOrder { last: 4, got: 4 }`.
std::string envelope_error_text(const EnvelopeError& error);

// Compact JSON text of the envelope; Size when it would exceed kMaxFrameBytes, Malformed when
// the body cannot be written.
std::expected<std::string, EnvelopeError> write_envelope(const Envelope& envelope);

// Reads one received frame: Size above kMaxFrameBytes without reading, Malformed for anything
// that is not exactly one Envelope (object or seven-element array) with white space around it.
std::expected<Envelope, EnvelopeError> parse_envelope(std::string_view frame);

// Checks an envelope against the link and what was accepted from the seat whose channel
// delivered it (never the seat it claims). Records it in `sender` only when accepted; a refused
// frame leaves `sender` as it was.
std::expected<void, EnvelopeError> check_envelope(const Envelope& envelope, std::string_view expected_match_id,
                                                  std::uint8_t channel_seat, SenderState& sender,
                                                  std::uint64_t link_epoch);

// Appends a msgId to the sender's recent ids, keeping the newest kRecentMsgIds.
void remember_msg_id(SenderState& sender, std::string msg_id);

// Seals an outgoing message into frame text. The link's seq goes up first and stays used even
// when writing then fails.
std::expected<std::string, EnvelopeError> seal_frame(FrameState& frames, const WireMessage& message);

// Opens a frame that arrived on the channel of `channel_seat` and gives its message once the
// envelope passed every check.
std::expected<WireMessage, EnvelopeError> open_frame(FrameState& frames, std::uint8_t channel_seat,
                                                     std::string_view frame);

}  // namespace veltrom::okey_transport
