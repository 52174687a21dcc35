// The community-server operations (`op` of server_fetch) through the one operation reader and
// their requests, and the text checks those requests apply.

#include <cstdint>
#include <string>

#include "commands/server_ops.hpp"
#include "op_check.hpp"
#include "ops/server_checks.hpp"
#include "text/percent_encoding.hpp"

namespace ops = veltrom::ops;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  (void)ops::normalize_role_color(text);
  (void)ops::validate_asset_url(text, "icon");
  (void)ops::validate_command_name(text);
  (void)veltrom::text::percent_encode(text);
  veltrom::fuzz::fuzz_operation(veltrom::commands::server_ops(), text);
  return 0;
}
