#include "session/http/endpoint.hpp"

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/app_data.hpp"
#include "text/unicode.hpp"
#include "text/url.hpp"

namespace veltrom::session::http {

// Generated from the system's root certificate package (see cmake/trust_anchors.cmake).
extern const char kBuiltinTrustAnchors[];
extern const std::size_t kBuiltinTrustAnchorCount;

namespace {

struct Endpoint {
  std::mutex mutex;
  std::string base_url{kApiBaseUrl};
  std::optional<std::string> anchors;  // none: the built-in set
};

Endpoint& endpoint() {
  static Endpoint instance;
  return instance;
}

}  // namespace

std::string api_base_url() {
  auto& e = endpoint();
  std::lock_guard lock(e.mutex);
  return e.base_url;
}

void set_api_base_url(std::string base_url) {
  auto& e = endpoint();
  std::lock_guard lock(e.mutex);
  e.base_url = std::move(base_url);
}

std::expected<std::string, std::string> check_api_base_url(std::string_view base_url) {
  // Scheme and host are compared in lower case; the rest of an origin is ":" and digits.
  const std::string written = text::ascii_lower(base_url);
  std::string_view before_port = written;
  std::optional<std::string_view> port;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (const std::size_t colon = written.rfind(':'); colon != std::string::npos) {
    const std::string_view after = std::string_view(written).substr(colon + 1);
    if (std::all_of(after.begin(), after.end(), digit)) {
      before_port = std::string_view(written).substr(0, colon);
      port = after;
    }
  }
  const auto url = text::parse_web_url(before_port);
  if (!url || !url->host) return std::unexpected(std::string("not an absolute URL with a host"));
  if (url->scheme != "https") return std::unexpected("the REST client speaks https only, not " + url->scheme);
  std::string origin = "https://" + *url->host;
  if (before_port != origin || (port && port->empty())) {
    return std::unexpected("not an origin of the form " + origin + "[:port] (no path, query, user part or final /)");
  }
  if (!port) return origin;
  std::uint32_t value = 0;
  for (char c : *port) value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
  if (value == 0 || value > 65535) return std::unexpected(std::string("the port must be 1 to 65535"));
  return origin + ":" + std::to_string(value);
}

std::size_t count_trust_anchors(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  std::size_t n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(cert);
  }
  BIO_free(bio);
  return n;
}

std::expected<std::string, std::string> read_trust_anchor_file(const std::string& path) {
  // A name holds no NUL; the system would read it only up to the first.
  if (path.find('\0') != std::string::npos) return std::unexpected(core::os_error_text(EINVAL));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::os_error_text(errno));
  std::string pem;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(core::os_error_text(error));
    }
    if (n == 0) break;
    pem.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (pem.empty()) return std::unexpected(std::string("the file is empty"));
  if (count_trust_anchors(pem) == 0) return std::unexpected(std::string("no PEM certificate in it can be loaded"));
  return pem;
}

std::string trust_anchors() {
  auto& e = endpoint();
  std::lock_guard lock(e.mutex);
  return e.anchors ? *e.anchors : std::string(builtin_trust_anchors());
}

void set_trust_anchors(std::string pem) {
  auto& e = endpoint();
  std::lock_guard lock(e.mutex);
  e.anchors = std::move(pem);
}

std::string_view builtin_trust_anchors() { return kBuiltinTrustAnchors; }

std::size_t builtin_trust_anchor_count() { return kBuiltinTrustAnchorCount; }

}  // namespace veltrom::session::http
