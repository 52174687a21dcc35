/*
 * Wraps one decoded file in a request whose callback can run more than once, and turns a failed
 * answer into its error text.
 */
#include "commands/upload_request.hpp"

#include <memory>
#include <utility>

#include "json/parse.hpp"

namespace veltrom::commands {

ops::OpRequest upload_request(std::string path, std::string part_name, std::string file_name, std::string mime,
                              std::string bytes, AssetUpload upload) {
  // Moving the bytes into one shared block lets each run of the callback pass on a pointer.
  auto held = std::make_shared<const std::string>(std::move(bytes));
  // The path is copied here, before the capture below moves it away.
  ops::OpRequest request{.method = ops::Method::Post, .path = path};
  request.exchange = [held = std::move(held), path = std::move(path), part_name = std::move(part_name),
                      file_name = std::move(file_name), mime = std::move(mime), upload](const std::string& token) {
    return upload(path, part_name, file_name, mime, held, token);
  };
  return request;
}

std::string upload_status_text(const session::http::ApiResponse& response) {
  // `message` points into `kept`, so `kept` must live until the text is built.
  const json::Value kept = json::members_of(response.body, {"message"}, json::Keep::strings);
  const json::Value* message = kept.find("message");
  return (message != nullptr ? message->as_string() : "upload failed") + " (" + std::to_string(response.status) + ")";
}

}  // namespace veltrom::commands
