// The okey move reader: the `action` command argument and the peer form (tag as name or index).
// An accepted move written back reads as the same move.

#include <cstdint>

#include "dispatch/command.hpp"
#include "fuzz_check.hpp"
#include "okey/command_args.hpp"

namespace json = veltrom::json;
namespace okey = veltrom::okey;
using veltrom::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = json::parse(veltrom::fuzz::as_text(data, size));
  if (!parsed) return 0;

  for (bool named : {false, true}) {
    auto action = named ? okey::Action::deserialize_named(*parsed) : okey::Action::deserialize(*parsed);
    if (!action) continue;
    std::string written = action->to_json();
    auto again = okey::Action::deserialize_named(veltrom::fuzz::reread(written));
    check(again.has_value(), "a written move is refused");
    check(*again == *action, "a written move reads as another move");
    check(again->to_json() == written, "a move's text is not stable");
  }

  const veltrom::dispatch::Payload payload(json::obj({{"action", *parsed}}));
  try {
    (void)veltrom::dispatch::Args("okey_game_action", payload).read("action", okey::read_action_arg);
  } catch (const veltrom::dispatch::ArgumentError& e) {
    check(e.text.starts_with("invalid args `action` for command `okey_game_action`: "), "move refusal in another form");
  }
  return 0;
}
