// app_settings.json as found on disk: any content gives a flag (true on doubt), and what the
// writer makes reads back as the flag it was made from.

#include <cstdint>

#include "core/settings.hpp"
#include "fuzz_check.hpp"

namespace core = veltrom::core;
using veltrom::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  bool enabled = core::read_hardware_acceleration(text);
  check(core::read_hardware_acceleration(core::settings_file_text(enabled)) == enabled,
        "the written settings read as the other flag");
  if (!enabled) {
    check(veltrom::json::parse(text).has_value() && text.find("false") != std::string_view::npos,
          "acceleration turned off by a file that does not say so");
  }
  return 0;
}
