#include "session/http/endpoint.hpp"

#include <mutex>
#include <optional>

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
