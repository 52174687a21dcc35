/*
 * Packs wire messages into JSON frames and admits incoming ones after checking them. Outgoing,
 * seal_frame takes the next sequence number and writes the frame without building an Envelope.
 * Incoming, open_frame parses the frame, checks it against the channel it arrived on and hands
 * back only the body. Both directions share one FrameState: its epoch is stamped on sent frames
 * and is the lowest accepted on received ones, and its per-seat sender records carry the replay
 * and order history from one frame to the next.
 */
#include "okey_transport/envelope.hpp"

#include <algorithm>

#include "json/parse.hpp"
#include "json/quote.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace veltrom::okey_transport {

namespace {

bool msg_id_allowed(std::string_view id) {
  // An id has 1 to 64 characters; the dash is allowed because the ids made here contain one.
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Renders two numbers in braces, for example OutOfOrder { last: 7, got: 5 }.
std::string named_pair(std::string_view name, std::string_view first, std::uint64_t a, std::string_view second,
                       std::uint64_t b) {
  return std::string(name) + " { " + std::string(first) + ": " + std::to_string(a) + ", " + std::string(second) + ": " +
         std::to_string(b) + " }";
}

// Writes the frame straight from its parts, so that sealing needs no copy of the message.
std::expected<std::string, EnvelopeError> write_frame(std::uint16_t v, std::string_view match_id, std::uint8_t from,
                                                      std::string_view msg_id, std::uint64_t seq, std::uint64_t epoch,
                                                      const WireMessage& body) {
  std::string out;
  out.reserve(256);
  json::Writer w(out);
  w.begin_object()
      .member("v", v)
      .member("matchId", match_id)
      .member("from", from)
      .member("msgId", msg_id)
      .member("seq", seq)
      .member("epoch", epoch)
      .key("body");
  write_wire_message(w, body);
  w.end_object();
  // The limit covers the whole frame, envelope keys included, so it can only be tested once the
  // text is complete. A frame of exactly kMaxFrameBytes passes.
  if (out.size() > kMaxFrameBytes) return std::unexpected(EnvelopeError::size());
  return out;
}

}  // namespace

Envelope envelope_new(std::string_view match_id, std::uint8_t from, std::uint64_t seq, std::uint64_t epoch,
                      WireMessage body) {
  Envelope envelope;
  envelope.v = 1;
  envelope.matchId = std::string(match_id);
  envelope.from = from;
  // Seat 2 with sequence number 15 gives "2-15". seal_frame builds its ids by the same pattern, so
  // the two must change together.
  envelope.msgId = std::to_string(from) + "-" + std::to_string(seq);
  envelope.seq = seq;
  envelope.epoch = epoch;
  envelope.body = std::move(body);
  return envelope;
}

std::expected<std::string, EnvelopeError> write_envelope(const Envelope& envelope) {
  return write_frame(envelope.v, envelope.matchId, envelope.from, envelope.msgId, envelope.seq, envelope.epoch,
                     envelope.body);
}

std::expected<Envelope, EnvelopeError> parse_envelope(std::string_view frame) {
  // Tested before parsing, so an oversized frame costs no parse work.
  if (frame.size() > kMaxFrameBytes) return std::unexpected(EnvelopeError::size());
  auto parsed = json::parse(frame);
  if (!parsed) return std::unexpected(EnvelopeError::malformed(parsed.error().text()));
  Envelope envelope;
  json::Record r(*parsed, "struct Envelope");
  r.field("v", envelope.v)
      .field("matchId", envelope.matchId)
      .field("from", envelope.from)
      .field("msgId", envelope.msgId)
      .field("seq", envelope.seq)
      .field("epoch", envelope.epoch)
      .field("body", envelope.body, read_wire_message);
  auto done = r.finish();
  // Syntax errors and wrong shapes both come out as Malformed; here the frame text is passed along
  // to give the message its position.
  if (!done) return std::unexpected(EnvelopeError::malformed(done.error().with_position(frame)));
  return envelope;
}

std::string envelope_error_text(const EnvelopeError& error) {
  using Kind = EnvelopeError::Kind;
  switch (error.kind) {
    case Kind::Size:
      return "Size";
    case Kind::Malformed: {
      std::string out = "Malformed(";
      json::append_quoted(out, error.text, json::kQuotePeerFault);
      out.push_back(')');
      return out;
    }
    case Kind::Version:
      return "Version(" + std::to_string(error.first) + ")";
    case Kind::MatchMismatch:
      return "MatchMismatch";
    case Kind::SenderMismatch:
      return named_pair("SenderMismatch", "channel_seat", error.first, "claimed", error.second);
    case Kind::BadMsgId:
      return "BadMsgId";
    case Kind::Replay:
      return "Replay";
    case Kind::OutOfOrder:
      return named_pair("OutOfOrder", "last", error.first, "got", error.second);
    case Kind::StaleEpoch:
      return named_pair("StaleEpoch", "current", error.first, "got", error.second);
    case Kind::MoveSpoof:
      return named_pair("MoveSpoof", "from", error.first, "seat", error.second);
  }
  // Reached only for a kind outside the enumerators.
  return "Malformed";
}

// Tests run in a fixed order and the first failure is the one reported. The sender record changes
// only after the last test, so a refused frame leaves no trace and a correct one with the same
// number can still be accepted.
std::expected<void, EnvelopeError> check_envelope(const Envelope& envelope, std::string_view expected_match_id,
                                                  std::uint8_t channel_seat, SenderState& sender,
                                                  std::uint64_t link_epoch) {
  if (envelope.v != 1) return std::unexpected(EnvelopeError::version(envelope.v));
  if (envelope.matchId != expected_match_id) return std::unexpected(EnvelopeError::match_mismatch());
  if (envelope.from != channel_seat) {
    return std::unexpected(EnvelopeError::sender_mismatch(channel_seat, envelope.from));
  }
  if (!msg_id_allowed(envelope.msgId)) return std::unexpected(EnvelopeError::bad_msg_id());
  // Comes before the sequence test, so a frame sent twice is reported as Replay while its id is
  // still remembered, and as OutOfOrder once the id has dropped out of the list.
  if (std::find(sender.recent_ids.begin(), sender.recent_ids.end(), envelope.msgId) != sender.recent_ids.end()) {
    return std::unexpected(EnvelopeError::replay());
  }
  // Numbers must rise but may skip: after 7, both 8 and 12 pass, while 7 and 5 fail. With no
  // number recorded yet, any first number is taken.
  if (sender.last_seq && envelope.seq <= *sender.last_seq) {
    return std::unexpected(EnvelopeError::out_of_order(*sender.last_seq, envelope.seq));
  }
  // Only older epochs are refused; a newer one passes and does not raise link_epoch.
  if (envelope.epoch < link_epoch) {
    return std::unexpected(EnvelopeError::stale_epoch(link_epoch, envelope.epoch));
  }
  // A move names its seat and match again inside the body, so both are compared as well; otherwise
  // a valid envelope could carry a move for another seat.
  if (const auto* move = std::get_if<WireMessage::Move>(&envelope.body.value)) {
    if (move->seat != channel_seat) return std::unexpected(EnvelopeError::move_spoof(channel_seat, move->seat));
    if (move->matchId != envelope.matchId) return std::unexpected(EnvelopeError::match_mismatch());
  }
  sender.last_seq = envelope.seq;
  remember_msg_id(sender, envelope.msgId);
  return {};
}

void remember_msg_id(SenderState& sender, std::string msg_id) {
  // Appends at the back and drops from the front, so the oldest ids are forgotten first and at
  // most kRecentMsgIds remain.
  sender.recent_ids.push_back(std::move(msg_id));
  while (sender.recent_ids.size() > kRecentMsgIds) sender.recent_ids.pop_front();
}

std::expected<std::string, EnvelopeError> seal_frame(FrameState& frames, const WireMessage& message) {
  // The number is used up even when the frame then proves too large. The receiver accepts such
  // gaps, so the next message still passes its order test.
  const std::uint64_t seq = ++frames.seq;
  const std::string msg_id = std::to_string(frames.seat) + "-" + std::to_string(seq);
  return write_frame(1, frames.match_id, frames.seat, msg_id, seq, frames.epoch, message);
}

std::expected<WireMessage, EnvelopeError> open_frame(FrameState& frames, std::uint8_t channel_seat,
                                                     std::string_view frame) {
  auto envelope = parse_envelope(frame);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  // The record is chosen by the channel's seat, not by the seat the frame claims, so a wrong claim
  // is never measured against another seat's history.
  SenderState& sender = frames.senders[channel_seat];
  auto checked = check_envelope(*envelope, frames.match_id, channel_seat, sender, frames.epoch);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(envelope->body);
}

}  // namespace veltrom::okey_transport
