// The okey peer messages alone (the bodies of frames): a message that reads writes back to text
// that reads as the same message, and that text is stable.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "okey_transport/wire.hpp"

namespace ot = veltrom::okey_transport;
using veltrom::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = veltrom::json::parse(veltrom::fuzz::as_text(data, size));
  if (!parsed) return 0;

  (void)ot::read_control(*parsed);
  if (auto reason = ot::read_reject_reason(*parsed)) {
    std::string written;
    ot::write_reject_reason(*reason, written);
    auto again = ot::read_reject_reason(veltrom::fuzz::reread(written));
    check(again.has_value() && *again == *reason, "a written reject reason reads as another");
  }

  auto message = ot::read_wire_message(*parsed);
  if (!message) return 0;
  std::string written;
  ot::write_wire_message(*message, written);
  auto again = ot::read_wire_message(veltrom::fuzz::reread(written));
  check(again.has_value(), "a written message is refused");
  check(*again == *message, "a written message reads as another message");
  std::string rewritten;
  ot::write_wire_message(*again, rewritten);
  check(rewritten == written, "a message's text is not stable");
  return 0;
}
