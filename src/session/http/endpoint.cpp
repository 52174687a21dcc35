#include "session/http/endpoint.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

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

std::expected<void, std::string> check_api_base_url(std::string_view base_url) {
  const auto url = text::parse_web_url(base_url);
  if (!url || !url->host) return std::unexpected(std::string("not an absolute URL with a host"));
  if (url->scheme != "https") return std::unexpected("the REST client speaks https only, not " + url->scheme);
  const std::string origin = "https://" + *url->host;
  std::string_view port = base_url;
  if (port.starts_with(origin)) {
    port.remove_prefix(origin.size());
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The parser has checked the port's value; only its form is left.
    if (port.empty() || (port.size() > 1 && port.front() == ':' && std::all_of(port.begin() + 1, port.end(), digit))) {
      return {};
    }
  }
  return std::unexpected("not an origin of the form " + origin + "[:port] (no path, query, user part or final /)");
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
