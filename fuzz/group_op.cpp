// The group operations (`op` of group_fetch) through the one operation reader and their
// requests, and the group-name check.

#include <cstdint>
#include <string>

#include "commands/group_cmds.hpp"
#include "op_check.hpp"

namespace cmd = veltrom::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  (void)cmd::validate_group_name(text);
  veltrom::fuzz::fuzz_operation(cmd::group_ops(), text);
  return 0;
}
