// The direct-message operations (`op` of dm_fetch) through the one operation reader and their
// requests, and the channel-id and message checks.

#include <cstdint>
#include <string>

#include "commands/dm_cmds.hpp"
#include "op_check.hpp"

namespace cmd = veltrom::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  (void)cmd::validate_channel_id(text);
  (void)cmd::validate_message_content(text);
  veltrom::fuzz::fuzz_operation(cmd::dm_ops(), text);
  return 0;
}
