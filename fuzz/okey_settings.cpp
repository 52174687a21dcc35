// The okey match settings reader (document order and the command argument's byte order), and
// the settings check. Accepted settings written back read as the same settings.

#include <cstdint>

#include "dispatch/command.hpp"
#include "fuzz_check.hpp"
#include "okey/command_args.hpp"
#include "okey/settings.hpp"

namespace json = veltrom::json;
namespace okey = veltrom::okey;
using veltrom::fuzz::check;

// Sends one parsed JSON value through both settings readers, then offers the same value as a
// command argument. Text that is not JSON ends the run early, as there is nothing to read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = json::parse(veltrom::fuzz::as_text(data, size));
  if (!parsed) return 0;

  for (bool sorted : {false, true}) {
    auto settings = sorted ? okey::GameSettings::deserialize_sorted(*parsed) : okey::GameSettings::deserialize(*parsed);
    // A refusal skips only this pass, so the other reader still gets its turn.
    if (!settings) continue;
    (void)okey::validate_settings(*settings);
    std::string written;
    settings->serialize(written);
    // The document-order reader takes the text in both passes, so settings accepted by the sorted
    // reader must also survive the change of reader.
    auto again = okey::GameSettings::deserialize(veltrom::fuzz::reread(written));
    check(again.has_value() && *again == *settings, "written settings read as other settings");
    auto tree = okey::GameSettings::deserialize_sorted(settings->to_value());
    check(tree.has_value() && *tree == *settings, "the settings tree reads as other settings");
  }

  const veltrom::dispatch::Payload payload(json::obj({{"settings", *parsed}}));
  // A refusal may only arrive as `ArgumentError`; an exception of another type escapes and fails
  // the run.
  try {
    (void)veltrom::dispatch::Args("okey_game_start", payload).read("settings", okey::read_game_settings_arg);
  } catch (const veltrom::dispatch::ArgumentError& e) {
    check(e.text.starts_with("invalid args `settings` for command `okey_game_start`: "),
          "settings refusal in another form");
  }
  return 0;
}
