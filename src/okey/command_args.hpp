#pragma once

// The two okey values that reach the back end as named command arguments: the match settings
// ("settings" of okey_bot_start and okey_game_start) and a move ("action" of okey_bot_action and
// okey_game_action). A failure is the command's argument error, ready for the page:
//   invalid args `settings` for command `okey_bot_start`: missing field `hands`
// and the command does not run.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.hpp"
#include "okey/action.hpp"
#include "okey/settings.hpp"

namespace veltrom::okey {

// None when the key is absent or null (the command then uses `standard_game_settings`). An
// object is read in the byte order of its keys: unknown keys are ignored, a missing
// `pairOpening` is true and a missing `turnTimeoutSecs` means no turn limit; an array holds the
// twenty values in field order.
std::expected<std::optional<GameSettings>, std::string> read_game_settings_arg(std::string_view command,
                                                                               std::string_view key,
                                                                               const app::Payload& args);

// Required. An object tagged by `type`, or an array with the `type` text first and the fields in
// order; the tag must be a name. Shapes and widths only: the rules decide the rest.
std::expected<Action, std::string> read_action_arg(std::string_view command, std::string_view key,
                                                   const app::Payload& args);

}  // namespace veltrom::okey
