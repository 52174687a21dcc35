#pragma once

// The service's hosts that the program names: the product's and the second brand's web domains,
// the REST API host and the captcha service's script host. The content security policy and the
// update feed are built from these.

#include <string_view>

namespace veltrom::config {

inline constexpr std::string_view kProductDomain = "veltrom.com";
inline constexpr std::string_view kSecondBrandDomain = "veltrom.com.tr";
inline constexpr std::string_view kApiHost = "api.veltrom.com";
inline constexpr std::string_view kCaptchaScriptHost = "challenges.cloudflare.com";

// The IPC bridge's origin host, in the reserved "localhost" domain.
inline constexpr std::string_view kIpcBridgeHost = "ipc.localhost";

// Where the front end's development server runs (recorded for development builds; the program
// serves the embedded front end).
inline constexpr std::string_view kDevUrl = "http://localhost:1420/";

}  // namespace veltrom::config
