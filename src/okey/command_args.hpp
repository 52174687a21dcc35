#pragma once

// The readers of the two okey values that reach the back end as named command arguments: the
// match settings ("settings" of okey_bot_start and okey_game_start) and a move ("action" of
// okey_bot_action and okey_game_action). The command reads the key with them (absent and null
// settings mean `standard_game_settings`); a failure becomes its argument error:
//   invalid args `settings` for command `okey_bot_start`: missing field `hands`
// and the command does not run.

#include <expected>

#include "json/read.hpp"
#include "okey/action.hpp"
#include "okey/settings.hpp"

namespace veltrom::okey {

// An object is read in the byte order of its keys: unknown keys are ignored, a missing
// `pairOpening` is true and a missing `turnTimeoutSecs` means no turn limit; an array holds the
// twenty values in field order.
std::expected<GameSettings, json::Error> read_game_settings_arg(const json::Value& v);

// An object tagged by `type`, or an array with the `type` text first and the fields in order;
// the tag must be a name. Shapes and widths only: the rules decide the rest.
std::expected<Action, json::Error> read_action_arg(const json::Value& v);

}  // namespace veltrom::okey
