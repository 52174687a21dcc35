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
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

}  // namespace

const std::string& content_security_policy() {
  static const std::string policy = build_policy();
  return policy;
}

std::string policy_with_sources(std::string_view policy, std::span<const assets::CspSource> sources) {
  std::string script_extra, style_extra;
  for (const auto& s : sources) {
    std::string& extra = s.kind == assets::SourceKind::script ? script_extra : style_extra;
    extra += ' ';
    extra += s.text;
  }
  bool script_done = script_extra.empty(), style_done = style_extra.empty();
  std::string out;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(pos, end - pos);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    if (!directive.empty()) {
      if (!out.empty()) out += "; ";
      out += directive;
      std::string_view name = directive.substr(0, directive.find(' '));
      if (name == "script-src" && !script_done) {
        out += script_extra;
        script_done = true;
      } else if (name == "style-src" && !style_done) {
        out += style_extra;
        style_done = true;
      }
    }
    pos = end + 1;
  }
  auto add = [&](std::string_view name, const std::string& extra) {
    if (!out.empty()) out += "; ";
    out += name;
    out += extra;
  };
  if (!script_done) add("script-src", script_extra);
  if (!style_done) add("style-src", style_extra);
  return out;
}

}  // namespace veltrom::config
