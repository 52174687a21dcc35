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
#include <utility>

namespace veltrom::session::http {

// The https origin of the service's REST API: scheme and host, no path, no trailing "/".
inline constexpr std::string_view kApiBaseUrl = "https://api.veltrom.com";

// The base every request URL starts with (kApiBaseUrl unless replaced).
std::string api_base_url();
void set_api_base_url(std::string base_url);

// The base that a text names: an https origin, "https://<host>[:<port>]", with no path, query,
// fragment or user part and a port of 1 to 65535. Scheme and host may be written in any letter
// case; the result is the form the client sends: lower case, the port in decimal without leading
// zeros. The host must be written as parsed otherwise (IPv4 dotted, IPv6 in brackets, no
// percent-escapes or non-ASCII letters). On failure the text says what is wrong with it.
std::expected<std::string, std::string> check_api_base_url(std::string_view base_url);

// The most a client takes as its roots: libcurl refuses a longer CA text.
inline constexpr std::size_t kMaxTrustAnchorBytes = 8'000'000;

// The most certificates and revocation lists, together, that a client takes as its roots.
// libcurl puts both into one certificate store, at the same cost, and loads its whole CA text
// again for each new connection, in a time that grows with the square of their number; this many
// load in under a second (bench/trust_anchors_bench.cpp), far inside a request's time.
inline constexpr std::size_t kMaxTrustAnchorCertificates = 2'000;

// Whether a client can load `pem` as its roots, by the rule libcurl applies to the CA text it is
// handed: at most kMaxTrustAnchorBytes; at most kMaxTrustAnchorCertificates certificates and
// revocation lists, counted by OpenSSL's PEM reader, up to the first past the limit, before any
// is decoded; every PEM block in it must load, or none is used (private keys are read and then
// left aside); at least one certificate, each with a public key that can be read (libcurl fails
// a TLS exchange whose chain meets another). The number of certificates, or what is wrong: the
// count ("2,001 certificates and revocation lists, more than the 2,000 the client can load in
// time"), or the first block that does not load ("certificate 2 of 3 cannot be loaded",
// "certificate 2 of 3: its key cannot be read").
std::expected<std::size_t, std::string> check_trust_anchors(std::string_view pem);

// How many texts check_trust_anchors has looked at in this process. A CA text is checked once,
// where it comes in, and handed on as TrustAnchors; a client that is built checks nothing.
std::size_t trust_anchor_checks();

// A CA text that a client can load whole, as check_trust_anchors found it. Only the check (and
// the built-in set, which the build embeds) makes one: whoever holds one holds a checked text.
class TrustAnchors {
 public:
  const std::string& pem() const noexcept { return pem_; }
  std::size_t certificates() const noexcept { return certificates_; }

 private:
  TrustAnchors(std::string pem, std::size_t certificates) : pem_(std::move(pem)), certificates_(certificates) {}
  friend std::expected<TrustAnchors, std::string> checked_trust_anchors(std::string pem);
  friend TrustAnchors trust_anchors();

  std::string pem_;
  std::size_t certificates_ = 0;
};

// `pem` as the roots a client can take, or what check_trust_anchors found wrong with it.
std::expected<TrustAnchors, std::string> checked_trust_anchors(std::string pem);

// The text of a file of PEM root certificates, read as the client will use it: a regular file
// of at most kMaxTrustAnchorBytes, taken whole, that check_trust_anchors accepts. Nothing waits
// on a pipe or reads a device. On failure the text says why (the operating system's error, or
// what check_trust_anchors found).
std::expected<TrustAnchors, std::string> read_trust_anchor_file(const std::string& path);

// The root certificates a client trusts (the built-in set unless replaced); read when a shared
// client is built.
TrustAnchors trust_anchors();
void set_trust_anchors(TrustAnchors anchors);

// The embedded public web roots.
std::string_view builtin_trust_anchors();
std::size_t builtin_trust_anchor_count();

}  // namespace veltrom::session::http
