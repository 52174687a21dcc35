// The team operations (`op` of teams_fetch) through the one operation reader and their requests.

#include <cstdint>
#include <string>

#include "commands/teams_cmds.hpp"
#include "op_check.hpp"

namespace cmd = veltrom::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  (void)cmd::check_max_len(text, 64, "name");
  veltrom::fuzz::fuzz_operation(cmd::teams_ops(), text);
  return 0;
}
