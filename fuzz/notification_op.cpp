// The inbox operations (`op` of notification_fetch) through the one operation reader and their
// requests.

#include <cstdint>
#include <string>

#include "commands/notification_cmds.hpp"
#include "op_check.hpp"

namespace cmd = veltrom::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  veltrom::fuzz::fuzz_operation(cmd::notification_ops(), text);
  return 0;
}
