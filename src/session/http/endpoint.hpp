#pragma once

// Where the REST client sends its requests and which roots it trusts.
//
// The application always uses the built-in values: the service's https origin and the public web
// roots embedded at build time. Only veltrom-ipc (--api-base, --ca-file) and the tests replace
// them, before the first request.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace veltrom::session::http {

// The https origin of the service's REST API: scheme and host, no path, no trailing "/".
inline constexpr std::string_view kApiBaseUrl = "https://api.veltrom.com";

// The base every request URL starts with (kApiBaseUrl unless replaced).
std::string api_base_url();
void set_api_base_url(std::string base_url);

// Whether a text can be the base: an https origin written as the client sends it,
// "https://<host>[:<port>]" (host as parsed: lower case, IPv4 dotted, IPv6 in brackets), with no
// path, query, fragment or user part. On failure the text says what is wrong with it.
std::expected<void, std::string> check_api_base_url(std::string_view base_url);

// The PEM root certificates a client trusts; read when a shared client is built.
std::string trust_anchors();
void set_trust_anchors(std::string pem);

// The embedded public web roots.
std::string_view builtin_trust_anchors();
std::size_t builtin_trust_anchor_count();

}  // namespace veltrom::session::http
