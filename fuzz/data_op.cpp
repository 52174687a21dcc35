// The bulk data operations (`op` of data_fetch) through the one operation reader and their
// requests.

#include <cstdint>
#include <string>

#include "commands/data_cmds.hpp"
#include "op_check.hpp"

namespace cmd = veltrom::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  veltrom::fuzz::fuzz_operation(cmd::data_ops(), veltrom::fuzz::as_text(data, size));
  return 0;
}
