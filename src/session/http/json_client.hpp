#pragma once

// The one JSON exchange with the service's REST API.
//
// Bodies and answers are `json::Value` maps (json/map.hpp): a request body is written compactly
// with the members of every object in byte order of the keys, and an answer's body is read into
// the same form, kept as its compact text (a `prewritten` value, no tree), so it is handed on to
// the page as it stands. Callers that look into a body read it with `body_tree`, or, when they
// need only a few top-level members, with `json::members_of`, which builds no tree of the rest.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_error.hpp"
#include "json/value.hpp"
#include "runtime/task.hpp"
#include "session/http/client.hpp"

namespace veltrom::session::http {

// The HTTP status and JSON body of one REST call, whatever the status.
struct ApiResponse {
  std::uint16_t status = 0;
  json::Value body = json::Value::object();  // as read: prewritten text in map form
};

// The body as a tree in map form, for callers that look into it.
json::Value body_tree(const ApiResponse& response);

// {"body": ..., "status": ...}, as commands hand it to the page. The body is moved into the
// answer, not copied: pass the response on with std::move when it is not needed after.
json::Value to_json(ApiResponse response);

inline constexpr std::size_t kMaxRequestBodyBytes = 256'000;
inline constexpr std::size_t kMaxResponseBodyBytes = 2'000'000;
inline constexpr std::string_view kJsonUserAgent = "VeltromKesto/0.1.3";

// Checks the path and the body size, then sends the request on the shared JSON client with
// Accept, User-Agent, the bearer token (when not blank) and, with a body, its compact JSON text
// (in map form, see above) as application/json. A request other than GET is delivered at most
// once (see client.hpp).
rt::Task<std::expected<ApiResponse, core::CommandError>> http_request_json(Method method, std::string path,
                                                                           std::optional<json::Value> body,
                                                                           std::optional<std::string> token);

// The same exchange on the calling thread (blocking).
std::expected<ApiResponse, core::CommandError> http_request_json_blocking(Method method, std::string_view path,
                                                                          std::optional<json::Value> body,
                                                                          const std::optional<std::string>& token);

// A response body as compact JSON text in map form (a prewritten value): an empty body, a body
// that is not one complete JSON text, or one nested deeper than 127 levels gives an empty object.
// No tree is built: the text costs about the bytes of the body.
json::Value parse_response_body(std::string_view body);

}  // namespace veltrom::session::http
