#pragma once

#include <string>
#include <string_view>

namespace veltrom::okey {

// Appends a JSON string: `"` and `\` escaped, control characters as short or \u00xx escapes,
// everything else (the solidus and non-ASCII included) as its bytes.
void append_json_string(std::string& out, std::string_view text);

// Appends a double in the shortest form that reads back the same, always with a fraction part
// (100.0, 43.75); a value that is not finite as null.
void append_json_double(std::string& out, double value);

}  // namespace veltrom::okey
