/*
 * Fetches one attachment whole into memory and turns the outcome of the exchange into a Download
 * or a CommandError. The coroutine checks the name and path and obtains the client before it
 * builds a request, so a refusal at any of these steps sends nothing. The blocking exchange is
 * handed to rt::blocking and awaited. The status and type tests serve twice: during the exchange
 * to stop it at the head, and after it to name the error.
 */
#include "session/http/download.hpp"

#include "runtime/runtime.hpp"
#include "session/http/api_path.hpp"
#include "session/http/client.hpp"
#include "session/http/upload.hpp"
#include "session/text.hpp"

namespace veltrom::session::http {

using core::CommandError;

namespace {

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    // Being unsigned, a byte over 0x7F compares as a large value and fails the upper bound; an
    // empty value passes.
    if ((c < 0x20 || c > 0x7E) && c != '\t') return false;
  }
  return true;
}

bool accepted_status(std::uint16_t status) { return status >= 200 && status <= 299; }

std::string head_content_type(const HttpResponse& head) { return download_content_type(head.header("Content-Type")); }

std::expected<Download, CommandError> fetch(const std::shared_ptr<HttpClient>& client, HttpRequest& request) {
  // Status and type are judged on the head; a refused answer's body is never read.
  request.accept_head = [](const HttpResponse& head) {
    return accepted_status(head.status) && !is_unsafe_content_type(head_content_type(head));
  };
  auto response = client->perform(request, kMaxDownloadBytes);
  if (!response) {
    switch (response.error().kind) {
      case ExchangeError::Kind::TooLarge:
        return std::unexpected(CommandError::invalid_input("download too large"));
      case ExchangeError::Kind::Read:
        return std::unexpected(CommandError::internal("download body: " + response.error().description));
      case ExchangeError::Kind::Send:
        break;
    }
    // Only Send gets here, which includes a token that makes an invalid header value.
    return std::unexpected(CommandError::internal("download failed: " + response.error().description));
  }
  // A head that accept_head refused comes back as a successful response with an empty body, so
  // without these repeated tests it would pass for an empty file.
  if (!accepted_status(response->status)) {
    return std::unexpected(CommandError::invalid_input("download failed: HTTP " + std::to_string(response->status))
                               .with_http_status(response->status));
  }
  std::string type = head_content_type(*response);
  if (is_unsafe_content_type(type)) return std::unexpected(CommandError::invalid_input("unsafe content type"));
  return Download{std::move(type), std::move(response->body)};
}

}  // namespace

std::string download_content_type(std::optional<std::string_view> header) {
  std::string_view value = header && visible_ascii(*header) ? *header : "application/octet-stream";
  return std::string(trim_white_space(value.substr(0, value.find(';'))));
}

bool is_unsafe_content_type(std::string_view content_type) {
  std::string lower = ascii_lower(content_type);
  // Matching anywhere in the text also catches compound types: "image/svg+xml" and
  // "application/xhtml+xml" are both refused.
  return lower.find("svg") != std::string::npos || lower.find("html") != std::string::npos ||
         lower.find("xml") != std::string::npos;
}

rt::Task<std::expected<Download, CommandError>> http_download(std::string file_name, std::string access_token) {
  auto name = check_attachment_name(file_name);
  if (!name) co_return std::unexpected(std::move(name.error()));
  std::string path = "/files/attachments/" + std::string(*name);
  if (auto ok = check_api_path(path); !ok) co_return std::unexpected(std::move(ok.error()));
  auto client = shared_http_client(transfer_client_cell(), kTransferClientTimeout);
  if (!client) co_return std::unexpected(std::move(client.error()));

  HttpRequest request;
  request.method = Method::Get;
  request.url = api_url(path);
  request.headers.emplace_back("Accept", "*/*");
  request.headers.emplace_back("User-Agent", std::string(kTransferUserAgent));
  request = with_authorization_header(std::move(request), "Bearer " + std::string(trim_white_space(access_token)));

  // The lambda holds references to locals of this coroutine, so they must outlive the call;
  // awaiting it before returning keeps them alive.
  auto get = rt::blocking([&client = *client, &request] { return fetch(client, request); });
  auto result = co_await get;
  co_return result;
}

}  // namespace veltrom::session::http
