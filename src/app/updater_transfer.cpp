/*
 * Fetches over https into a caller's sink, with a text and a file form built on the same
 * https_get. That function sets the limits, passes the body on in pieces and turns each kind of
 * failure into a text. The two wrappers differ in their sinks: one appends to a string, the other
 * writes to a descriptor and remembers its own error.
 */
#include "app/updater_transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/app_data.hpp"
#include "core/identity.hpp"
#include "session/http/client.hpp"

namespace veltrom::app {

namespace {

constexpr long kMaxRedirects = 5;
constexpr std::chrono::seconds kStallLimit{60};

}  // namespace

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

std::expected<void, std::string> https_get(const std::string& url, const std::string& trust_anchors,
                                           std::size_t max_bytes, std::function<bool(std::string_view)> sink) {
  namespace http = session::http;
  if (!is_https(url)) return std::unexpected("not an https address: " + url);
  auto client = http::shared_http_client(http::transfer_client_cell(), http::kTransferClientTimeout);
  if (!client) return std::unexpected(client.error().inner() + " (" + url + ")");

  http::HttpRequest request;
  request.url = url;
  request.headers.emplace_back("User-Agent", std::string(core::kProductName) + "/" + std::string(core::kVersion));
  request.max_redirects = kMaxRedirects;
  request.trust_anchors = trust_anchors;
  request.stall_limit = kStallLimit;
  request.body_sink = std::move(sink);
  // The sink runs during this call, while the status is judged after it. What a sink has gathered
  // therefore counts as the body only once https_get returns success.
  auto response = (*client)->perform(request, max_bytes);
  if (!response) {
    if (response.error().kind == http::ExchangeError::Kind::TooLarge) {
      return std::unexpected("more than " + std::to_string(max_bytes) + " bytes from " + url);
    }
    return std::unexpected(response.error().detail + " (" + url + ")");
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("HTTP " + std::to_string(response->status) + " from " + url);
  }
  return {};
}

std::expected<std::string, std::string> https_get_text(const std::string& url, const std::string& trust_anchors,
                                                       std::size_t max_bytes) {
  std::string body;
  // Text gathered before a failure is dropped with `body`.
  auto fetched = https_get(url, trust_anchors, max_bytes, [&body](std::string_view piece) {
    body += piece;
    return true;
  });
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  return body;
}

std::expected<void, std::string> https_get_file(const std::string& url, const std::string& trust_anchors,
                                                std::size_t max_bytes, const std::filesystem::path& file) {
  // O_EXCL fails on an existing name, a symbolic link included, so nothing already there is
  // overwritten.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(core::os_error_text(errno));
  // Carries the system's error out of the sink, which can itself only answer false. It is tested
  // before `fetched` below, so a full disk is reported as such and not as a broken transfer.
  int write_error = 0;
  auto fetched = https_get(url, trust_anchors, max_bytes, [&](std::string_view piece) {
    // write may take only part of a piece, so the rest is offered again until none is left.
    while (!piece.empty()) {
      const ssize_t w = ::write(fd, piece.data(), piece.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        write_error = w < 0 ? errno : EIO;
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  });
  // Only a complete transfer is synced, and a failed sync turns it into a failure.
  if (fetched && ::fsync(fd) != 0) write_error = errno;
  ::close(fd);
  if (write_error != 0) return std::unexpected(core::os_error_text(write_error));
  return fetched;
}

}  // namespace veltrom::app
