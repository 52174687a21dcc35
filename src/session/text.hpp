#pragma once

// The text helpers of the session code live with the other Unicode helpers.

#include "text/unicode.hpp"

namespace veltrom::session {

using text::ascii_lower;
using text::contains_control_character;
using text::is_white_space;
using text::trim_white_space;

}  // namespace veltrom::session
