#include "session/http/json_client.hpp"

#include <utility>

#include "json/map.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "session/http/api_path.hpp"
#include "session/http/client.hpp"
#include "session/text.hpp"

namespace veltrom::session::http {

using core::CommandError;

json::Value to_json(ApiResponse response) {
  json::Value out = json::map({{"status", response.status}});
  json::put(out, "body", std::move(response.body));
  return out;
}

json::Value parse_response_body(std::string_view body) {
  // The reader refuses what is no single JSON text: an empty body, a byte order mark (not JSON
  // white space), trailing bytes, invalid UTF-8, nesting deeper than 127 levels.
  auto text = json::compact_map_form(body);
  if (!text) return json::Value::object();
  return json::Value(json::Prewritten{std::move(*text)});
}

json::Value body_tree(const ApiResponse& response) {
  if (response.body.kind() != json::Kind::prewritten) return response.body;
  // Text this client wrote: one complete value, already in map form.
  auto tree = json::parse(response.body.as_prewritten());
  return tree ? std::move(*tree) : json::Value::object();
}

namespace {

// Steps before the network: path, body size, URL and headers.
std::expected<HttpRequest, CommandError> prepare(Method method, std::string_view path, std::optional<json::Value> body,
                                                 const std::optional<std::string>& token) {
  auto checked_path = check_api_path(path);
  if (!checked_path) return std::unexpected(checked_path.error());

  HttpRequest request;
  request.method = method;
  if (body) {
    json::to_map_form(*body);
    std::string text = json::to_compact(*body);
    if (text.size() > kMaxRequestBodyBytes)
      return std::unexpected(CommandError::invalid_input("request body too large"));
    request.body = std::move(text);
  }
  request.url = api_url(*checked_path);
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("User-Agent", std::string(kJsonUserAgent));
  if (token) {
    std::string_view trimmed = trim_white_space(*token);
    if (!trimmed.empty()) request = with_authorization_header(std::move(request), "Bearer " + std::string(trimmed));
  }
  if (request.body) request.headers.emplace_back("Content-Type", "application/json");
  return request;
}

// The shared JSON client, the exchange and the reading of the answer.
std::expected<ApiResponse, CommandError> send(const HttpRequest& request) {
  auto client = shared_http_client(json_client_cell(), kJsonClientTimeout);
  if (!client) return std::unexpected(client.error());
  auto response = (*client)->perform(request, kMaxResponseBodyBytes);
  if (!response) {
    switch (response.error().kind) {
      case ExchangeError::Kind::TooLarge:
        return std::unexpected(CommandError::invalid_input("response too large"));
      case ExchangeError::Kind::Read:
        return std::unexpected(CommandError::internal("read body: " + response.error().description));
      case ExchangeError::Kind::Send:
        break;
    }
    return std::unexpected(CommandError::internal("request failed: " + response.error().description));
  }
  return ApiResponse{response->status, parse_response_body(response->body)};
}

}  // namespace

std::expected<ApiResponse, CommandError> http_request_json_blocking(Method method, std::string_view path,
                                                                    std::optional<json::Value> body,
                                                                    const std::optional<std::string>& token) {
  auto request = prepare(method, path, std::move(body), token);
  if (!request) return std::unexpected(request.error());
  return send(*request);
}

rt::Task<std::expected<ApiResponse, CommandError>> http_request_json(Method method, std::string path,
                                                                     std::optional<json::Value> body,
                                                                     std::optional<std::string> token) {
  // The checks answer at once; the exchange runs on the blocking pool.
  auto request = prepare(method, path, std::move(body), token);
  if (!request) co_return std::unexpected(request.error());
  // Named locals rather than temporaries inside the co_await: GCC 12 may destroy such temporaries
  // twice.
  auto exchange = rt::blocking([prepared = std::move(*request)] { return send(prepared); });
  auto result = co_await exchange;
  co_return result;
}

}  // namespace veltrom::session::http
