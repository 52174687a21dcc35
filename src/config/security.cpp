/*
 * Joins the directives into one policy text on the first request and hands later callers the same
 * string.
 */
#include "config/security.hpp"

#include <vector>

#include "config/hosts.hpp"

namespace veltrom::config {

namespace {

std::string https(std::string_view host) { return "https://" + std::string(host); }

std::string build_policy() {
  const std::string captcha = https(kCaptchaScriptHost);
  const std::string api = https(kApiHost);
  const std::string product(kProductDomain);
  const std::string brand(kSecondBrandDomain);
  // In connect-src the "*." form matches subdomains such as api.veltrom.com, but not the bare
  // domain.
  const std::vector<std::string> directives = {
      "default-src 'self'",
      "script-src 'self' 'wasm-unsafe-eval' " + captcha,
      "style-src 'self' 'unsafe-inline'",
      "img-src 'self' data: blob: " + api,
      "media-src 'self' blob: " + api,
      "connect-src 'self' ipc: http://" + std::string(kIpcBridgeHost) + " https://*." + product + " wss://*." +
          product + " https://*." + brand + " wss://*." + brand + " " + captcha,
      "font-src 'self' data:",
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'none'",
      "form-action 'self' https:",
      "frame-src https:",
  };
  std::string out;
  for (const auto& d : directives) {
    // The first directive finds the text empty, so twelve directives get eleven separators and
    // none trails.
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace

const std::string& content_security_policy() {
  // Initialised once, even when first calls coincide; the returned reference stays valid until
  // static destruction at exit.
  static const std::string policy = build_policy();
  return policy;
}

}  // namespace veltrom::config
