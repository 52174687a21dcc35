#include "okey/command_args.hpp"

#include "json/read.hpp"

namespace veltrom::okey {

// The shared keyed-argument rules (bytes payload, missing key, the "invalid args" wrapping) are
// those of app::Args, which reports a failure by throwing.
std::expected<std::optional<GameSettings>, std::string> read_game_settings_arg(std::string_view command,
                                                                               std::string_view key,
                                                                               const app::Payload& args) {
  try {
    return app::Args(command, args).read_optional(key, GameSettings::deserialize_sorted);
  } catch (const app::ArgumentError& e) {
    return std::unexpected(e.text);
  }
}

std::expected<Action, std::string> read_action_arg(std::string_view command, std::string_view key,
                                                   const app::Payload& args) {
  try {
    return app::Args(command, args).read(key, Action::deserialize_named);
  } catch (const app::ArgumentError& e) {
    return std::unexpected(e.text);
  }
}

}  // namespace veltrom::okey
