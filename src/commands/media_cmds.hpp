#pragma once

// Message attachments: `media_fetch_attachment` downloads one attachment and answers it as
// {contentType, dataB64, size}; `media_upload_attachment` uploads a file given as base64 text as
// the multipart part "file" and answers the service's {body, status}.
//
// Both refresh the token by force and try once more when the service refuses it, but only while
// the session is still the one the call started under: after a sign-out or another sign-in a
// file of one account never goes out, or comes back, under another. They never answer "session
// changed": a transfer that ran while the session changed delivers its result.

#include <cstddef>
#include <string>

#include "dispatch/command.hpp"
#include "dispatch/command_table.hpp"
#include "json/read.hpp"
#include "runtime/task.hpp"

namespace veltrom::commands {

inline constexpr std::size_t kMaxAttachmentBytes = 26'214'400;

// `args` of media_upload_attachment, from an object or an array of its three texts in order.
struct MediaUploadArgs {
  std::string filename;
  std::string mime;
  std::string data_b64;
};
json::Result<MediaUploadArgs> read_media_upload_args(const json::Value& v);

rt::Task<dispatch::CommandResult> media_fetch_attachment(dispatch::Invocation& call);
rt::Task<dispatch::CommandResult> media_upload_attachment(dispatch::Invocation& call);

void register_media_commands(dispatch::CommandTable& table);

}  // namespace veltrom::commands
