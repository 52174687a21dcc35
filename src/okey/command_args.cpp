#include "okey/command_args.hpp"

namespace veltrom::okey {

std::expected<GameSettings, json::Error> read_game_settings_arg(const json::Value& v) {
  return GameSettings::deserialize_sorted(v);
}

std::expected<Action, json::Error> read_action_arg(const json::Value& v) { return Action::deserialize_named(v); }

}  // namespace veltrom::okey
