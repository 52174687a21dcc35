#pragma once

// A file upload as the request of an operation run by the shared runner: the decoded file is
// held once, and every send of the call (the first, and the resend after a forced refresh on
// HTTP 401) posts those same bytes without copying or decoding them again.
//
//   return commands::upload_request(path, "file", filename, mime, std::move(bytes),
//                                   &session::http::upload_server_asset);

#include <string>

#include "ops/request.hpp"
#include "runtime/task.hpp"
#include "session/http/json_client.hpp"
#include "session/http/upload.hpp"

namespace veltrom::commands {

// One of the REST client's asset uploads (upload_user_asset, upload_server_asset).
using AssetUpload = rt::Task<session::http::UploadResult> (*)(std::string path, std::string part_name,
                                                              std::string file_name, std::string mime,
                                                              session::http::SharedBytes bytes,
                                                              std::string access_token);

// POST `path` as a multipart upload of `bytes`; `file_name` and `mime` go to `upload` as given.
ops::OpRequest upload_request(std::string path, std::string part_name, std::string file_name, std::string mime,
                              std::string bytes, AssetUpload upload);

// The text that rejects an upload answered with a status of 400 or above: the body's top-level
// string "message" (also when empty), else "upload failed", then " (<status>)". Only that member
// is kept while the body is read.
std::string upload_status_text(const session::http::ApiResponse& response);

}  // namespace veltrom::commands
