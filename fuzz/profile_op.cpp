// The account and profile operations (`op` of profile_fetch) through the one operation reader
// and their requests, and the upload's arguments.

#include <cstdint>
#include <string>

#include "commands/profile_cmds.hpp"
#include "op_check.hpp"

namespace cmd = veltrom::commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = veltrom::fuzz::as_text(data, size);
  veltrom::fuzz::fuzz_operation(cmd::profile_ops(), text);
  if (auto parsed = veltrom::json::parse(text)) {
    if (auto upload = cmd::read_profile_upload_args(*parsed)) (void)cmd::build_profile_upload(*upload);
  }
  return 0;
}
