// Frames of the okey data channel: envelope, body, nesting and size, through `open_frame` on one
// link. The first input byte picks the seat whose channel delivers; the rest holds frames, one
// a line, opened in turn so that replays and sequence gaps are met. An accepted message sealed
// again by its sender opens to the same message on a fresh link, and an envelope that reads
// writes back to text that reads as the same envelope.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "okey_transport/envelope.hpp"

namespace ot = veltrom::okey_transport;
using veltrom::fuzz::check;

namespace {

constexpr std::string_view kMatch = "0123456789abcdef0123456789abcdef";

void check_envelope_round_trip(std::string_view frame) {
  auto envelope = ot::parse_envelope(frame);
  if (!envelope) {
    (void)ot::envelope_error_text(envelope.error());
    return;
  }
  auto written = ot::write_envelope(*envelope);
  if (!written) {
    check(written.error().kind == ot::EnvelopeError::Kind::Size, "an envelope that read does not write");
    return;
  }
  auto again = ot::parse_envelope(*written);
  check(again.has_value(), "a written envelope does not read");
  check(again->v == envelope->v && again->matchId == envelope->matchId && again->from == envelope->from &&
            again->msgId == envelope->msgId && again->seq == envelope->seq && again->epoch == envelope->epoch &&
            again->body == envelope->body,
        "a written envelope reads as another envelope");
}

void check_reseal(std::uint8_t seat, std::uint64_t seq, const ot::WireMessage& message) {
  ot::FrameState sender{std::string(kMatch), {}, 1, seq - 1, seat};
  auto sealed = ot::seal_frame(sender, message);
  if (!sealed) {
    check(sealed.error().kind == ot::EnvelopeError::Kind::Size, "an accepted message does not seal");
    return;
  }
  ot::FrameState receiver{std::string(kMatch), {}, 1, 0, static_cast<std::uint8_t>(seat == 0 ? 1 : 0)};
  auto opened = ot::open_frame(receiver, seat, *sealed);
  check(opened.has_value(), "a re-sealed frame is refused");
  check(*opened == message, "a re-sealed frame opens to another message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto seat = static_cast<std::uint8_t>(data[0] % 5);  // 4: a seat no match has
  std::string_view rest = veltrom::fuzz::as_text(data + 1, size - 1);

  ot::FrameState link{std::string(kMatch), {}, 1, 0, static_cast<std::uint8_t>(seat == 0 ? 1 : 0)};
  for (int frames = 0; frames < 8 && !rest.empty(); ++frames) {
    std::size_t end = rest.find('\n');
    std::string_view frame = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);

    check_envelope_round_trip(frame);
    const ot::SenderState before = link.senders[seat];
    auto opened = ot::open_frame(link, seat, frame);
    if (!opened) {
      check(link.senders[seat] == before, "a refused frame changed what the link accepted");
      (void)ot::envelope_error_text(opened.error());
      continue;
    }
    check(link.senders[seat].last_seq.has_value(), "an accepted frame left no sequence number");
    check_reseal(seat, *link.senders[seat].last_seq, *opened);
  }
  return 0;
}
