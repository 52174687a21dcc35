#pragma once

// The process's HTTP clients on libcurl: HTTP/1.1 over TLS verified against the configured trust
// anchors, no redirects followed, no cookies, no content decoding, one deadline for the whole
// exchange, connections kept and reused. A request other than GET goes out at most once; a
// kept-alive connection that the service has begun to close while it was idle (input waiting on
// it) is not used for a request, which then goes on a fresh connection. Two clients exist, each
// built once on first use in its own process-wide cell: the JSON client (30 s) and the transfer
// client (120 s). A request may ask otherwise for itself (redirects, other anchors, a stall limit
// in place of the deadline, a body handed on as it arrives): the self-updater's downloads do. A
// setting that libcurl refuses (other anchors over its size limit, say) fails the exchange before
// anything goes out; it never runs without it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command_error.hpp"

namespace veltrom::session::http {

enum class Method { Get, Post, Put, Patch, Delete };

std::string_view method_name(Method method) noexcept;

// The text trimmed of Unicode White_Space and upper-cased (full Unicode case mapping) must be
// GET, POST, PUT, PATCH or DELETE; otherwise InvalidInput "unsupported HTTP method".
std::expected<Method, core::CommandError> parse_http_method(std::string_view text);

// One part of a multipart/form-data body. Parameter values are written in double quotes, a
// double quote or backslash inside them escaped with a backslash.
struct FormPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  // When set, these bytes are sent in place of `data`, without being copied; they must stay
  // alive until `perform` returns.
  std::optional<std::span<const std::uint8_t>> borrowed;
};

struct HttpResponse;

// A request under construction.
struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;                           // sent as is when present
  std::vector<FormPart> form;                                // a multipart body when not empty
  // Called with the status and headers once the final response head has arrived, before any of
  // the body is read. Returning false ends the exchange there: `perform` answers that head with
  // an empty body, and the body is never read.
  std::function<bool(const HttpResponse& head)> accept_head;

  // Redirects followed, at most this many, and only to https addresses; 0 follows none.
  long max_redirects = 0;
  // PEM trust anchors that verify this exchange in place of the client's.
  std::optional<std::string> trust_anchors;
  // Set: no deadline for the whole exchange; it fails when no connection is made within 30 s or
  // when less than one byte a second arrives for this long.
  std::optional<std::chrono::seconds> stall_limit;
  // Set: the body is handed to it piece by piece as it arrives (counted against the limit) and
  // the response's body stays empty; returning false ends the exchange as a read failure.
  std::function<bool(std::string_view piece)> body_sink;
};

// The request with the header "Authorization" set to `value`. A value that is not a valid header
// value fails the request when it is sent, as every invalid header value does.
HttpRequest with_authorization_header(HttpRequest request, std::string value);

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response, names as sent
  std::string body;

  std::optional<std::string_view> header(std::string_view name) const;  // case-insensitive
};

struct ExchangeError {
  enum class Kind {
    Send,      // the request could not be built (a setting refused) or sent, or no response head arrived
    Read,      // the response body was not read completely
    TooLarge,  // the response body exceeded the caller's limit
  };
  Kind kind;
  std::string description;  // libcurl's account of the failure: its code's text, ": " and its detail
  std::string detail;       // libcurl's detail alone (its code's text when it has none)
};

class HttpClient {
 public:
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange, blocking the calling thread. Any number of threads may call at once.
  std::expected<HttpResponse, ExchangeError> perform(const HttpRequest& request, std::size_t max_body_bytes);

  std::chrono::milliseconds timeout() const noexcept;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  friend std::expected<std::shared_ptr<HttpClient>, std::string> build_http_client(std::chrono::milliseconds);
  std::unique_ptr<Impl> impl_;
};

// A client with the shared settings, the given total time-out and the trust anchors in force
// (see endpoint.hpp), or the text of the failure.
std::expected<std::shared_ptr<HttpClient>, std::string> build_http_client(std::chrono::milliseconds timeout);

// A process-wide cell: filled once, with the built client or the failure's text, and never again.
class HttpClientCell {
 public:
  using Builder = std::function<std::expected<std::shared_ptr<HttpClient>, std::string>(std::chrono::milliseconds)>;

  HttpClientCell();
  explicit HttpClientCell(Builder builder);

  // The client of this cell, built by the first call with `timeout`; "http client: <failure>"
  // (Internal) when the build failed, now or earlier.
  std::expected<std::shared_ptr<HttpClient>, core::CommandError> get(std::chrono::milliseconds timeout);

 private:
  Builder builder_;
  std::once_flag once_;
  std::shared_ptr<HttpClient> client_;
  std::string failure_;
};

inline constexpr std::chrono::seconds kJsonClientTimeout{30};
// The User-Agent of the file transfers (the JSON calls send their own, see json_client.hpp).
inline constexpr std::string_view kTransferUserAgent = "VeltromKesto/0.1.5";
inline constexpr std::chrono::seconds kTransferClientTimeout{120};

HttpClientCell& json_client_cell();
HttpClientCell& transfer_client_cell();

std::expected<std::shared_ptr<HttpClient>, core::CommandError> shared_http_client(HttpClientCell& cell,
                                                                                  std::chrono::milliseconds timeout);

// The request URL: the API base followed by the path exactly as given.
std::string api_url(std::string_view path);

}  // namespace veltrom::session::http
