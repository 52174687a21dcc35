#pragma once

// The account and profile commands: `profile_fetch` runs one `ProfileOp` (one table row each; on
// the wire {"<name>": {fields}}, a bare name refused) through the shared operation runner, and
// `profile_upload_asset` sends an avatar or banner image given as base64 text.

#include <cstdint>
#include <string>

#include "dispatch/command.hpp"
#include "dispatch/command_table.hpp"
#include "json/read.hpp"
#include "ops/op_table.hpp"
#include "ops/runner.hpp"
#include "runtime/task.hpp"

namespace veltrom::commands {

// The table of the profile operations, in their fixed order.
const ops::TableRef& profile_ops();

// The frame of both commands: checks after the token, one resend after 401, no log events.
inline constexpr ops::FramePolicy kProfileFrame{};

// `args` of profile_upload_asset, from an object or an array of its values in this order.
struct ProfileUploadArgs {
  std::int64_t user_id = 0;
  std::string kind;
  std::string filename;
  std::string mime;
  std::string data_b64;
};
json::Result<ProfileUploadArgs> read_profile_upload_args(const json::Value& v);

// The upload's request: the checked user id and kind, the decoded bytes (1 to 10 MiB); on a
// resend after 401 the same bytes go out again without decoding twice.
ops::Checked<ops::OpRequest> build_profile_upload(const ProfileUploadArgs& args);

rt::Task<dispatch::CommandResult> profile_upload_asset(dispatch::Invocation& call);

void register_profile_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
