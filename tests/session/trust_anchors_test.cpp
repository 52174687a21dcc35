// Which CA texts the REST client takes as its roots, held against libcurl itself.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <fstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "session/http/client.hpp"
#include "session/http/endpoint.hpp"
#include "support/deadlines.hpp"
#include "support/fake_service.hpp"
#include "support/temp_dir.hpp"

namespace {

using veltrom::session::http::build_http_client;
using veltrom::session::http::check_trust_anchors;
using veltrom::session::http::HttpRequest;
using veltrom::session::http::kJsonClientTimeout;
using veltrom::session::http::kMaxTrustAnchorBytes;
using veltrom::session::http::kMaxTrustAnchorCertificates;
using veltrom::session::http::kTransferClientTimeout;
using veltrom::session::http::read_trust_anchor_file;
using veltrom::session::http::set_trust_anchors;
using veltrom::session::http::trust_anchor_checks;
using veltrom::test::FakeService;
using veltrom::test::kSanitized;
using veltrom::test::Reply;
using veltrom::test::TempDir;

// Whether libcurl loads `pem` as its CA text: the exchange with the fake gets past loading it,
// to a verified answer or to a certificate that `pem` does not verify.
bool curl_loads(const FakeService& fake, const std::string& pem) {
  CURL* h = curl_easy_init();
  const std::string url = fake.base_url() + "/";
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  const CURLcode set = curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  const CURLcode rc = set == CURLE_OK ? curl_easy_perform(h) : set;
  curl_easy_cleanup(h);
  return rc == CURLE_OK || rc == CURLE_PEER_FAILED_VERIFICATION;
}

// The text with the first four characters of its first block's content replaced: what they
// decode to no longer starts a DER structure.
std::string damaged(std::string pem) {
  pem.replace(pem.find('\n') + 1, 4, "AAAA");
  return pem;
}

// The text with the first four characters of its first block's content replaced by ones that are
// not base64: OpenSSL's reader cannot read the block.
std::string unreadable(std::string pem) {
  pem.replace(pem.find('\n') + 1, 4, "!!!!");
  return pem;
}

// The text with `before` put at the start of each BEGIN line, and `after` at its end.
std::string each_begin_line(const std::string& pem, const std::string& before, const std::string& after) {
  std::string written;
  std::size_t at = 0;
  while (at < pem.size()) {
    const std::size_t newline = pem.find('\n', at);
    const std::size_t end = newline == std::string::npos ? pem.size() : newline;
    const std::string_view line = std::string_view(pem).substr(at, end - at);
    const bool begins = line.starts_with("-----BEGIN ");
    if (begins) written += before;
    written += line;
    if (begins) written += after;
    if (newline != std::string::npos) written += '\n';
    at = end + 1;
  }
  return written;
}

// A check's answer as a failure shows it: the number of certificates, or the refusal.
std::string shown(const std::expected<std::size_t, std::string>& checked) {
  return checked ? std::to_string(*checked) + " certificates" : "refused: " + checked.error();
}

// A bundle is taken exactly when libcurl loads it whole; a refusal names the first block that
// does not load, by its kind and its place among the blocks of that kind.
TEST(TrustAnchors, ABundleIsTakenWhenLibcurlLoadsAllOfIt) {
  FakeService fake;
  const std::string good = FakeService::ca_pem();
  const std::string builtin(veltrom::session::http::builtin_trust_anchors());
  const std::string end_line = "-----END CERTIFICATE-----\n";
  const std::string other = builtin.substr(0, builtin.find(end_line) + end_line.size());
  const std::string key = FakeService::new_key_pem();
  const std::string unreadable_key = FakeService::unreadable_key_pem();
  const std::string most = good + FakeService::other_roots_pem(kMaxTrustAnchorCertificates - 1);
  const std::string one_more = most + FakeService::other_roots_pem(1);
  const std::string crl = FakeService::revocation_lists_pem(1);
  // Half and half: the store takes revocation lists as it takes certificates.
  const std::string mixed = good + FakeService::other_roots_pem(kMaxTrustAnchorCertificates / 2 - 1) +
                            FakeService::revocation_lists_pem(kMaxTrustAnchorCertificates / 2);
  std::string crlf = other + good;
  for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) {
    crlf.insert(at, 1, '\r');
  }
  std::string padded = good;
  while (padded.size() <= kMaxTrustAnchorBytes) padded += std::string(99, '#') + "\n";
  // Bundles as OpenSSL's reader also takes them: files saved with a byte order mark and then
  // joined; a non-breaking space (bytes over 0x7F) after the dashes, which OpenSSL strips as white
  // space where char is signed (amd64, i386), and nowhere else; a BEGIN line 254 bytes into a
  // longer line, which OpenSSL reads in pieces of 254 bytes.
  const auto marked = [](const std::string& pem) { return each_begin_line(pem, "\xEF\xBB\xBF", ""); };
  const auto spaced = [](const std::string& pem) { return each_begin_line(pem, "", "\xC2\xA0"); };
  const auto long_lined = [](const std::string& pem) { return each_begin_line(pem, std::string(254, '#'), ""); };
  const auto where_char_is_signed = [](std::expected<std::size_t, std::string> want,
                                       std::expected<std::size_t, std::string> elsewhere =
                                           std::unexpected(std::string("no PEM certificate in it can be loaded"))) {
    return std::is_signed_v<char> ? want : elsewhere;
  };
  // The second of three blocks, alone in one of those forms, does not load: its certificate does
  // not decode, or its base64 does not.
  const auto second_of_three = [&](const std::string& second) { return good + second + other; };
  std::string encrypted = good;
  encrypted.insert(encrypted.find('\n') + 1,
                   "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");

  struct Case {
    std::string name;
    std::string pem;
    std::expected<std::size_t, std::string> want;  // the number of certificates, or why not
    bool ask_curl = true;
  };
  const auto refused = [](const std::string& why) { return std::unexpected(why); };
  const std::vector<Case> cases = {
      {"one", good, 1},
      {"two", other + good, 2},
      {"key and certificate", key + good, 1},
      {"CRLF line ends", crlf, 2},
      {"byte order mark", "\xEF\xBB\xBF" + good, 1},
      {"text around the blocks", "roots:\n" + good + "end\n", 1},
      {"a block of another kind", good + "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n", 1},
      {"a BEGIN line cut short", good + "-----BEGIN CERTIF", 1},
      {"damaged first of three", damaged(good) + good + other, refused("certificate 1 of 3 cannot be loaded")},
      {"good and damaged", good + damaged(good), refused("certificate 2 of 2 cannot be loaded")},
      {"good and truncated", good + good.substr(0, good.size() / 2), refused("certificate 2 of 2 cannot be loaded")},
      {"damaged key", damaged(key) + good, refused("private key 1 of 1 cannot be loaded")},
      {"key, good, damaged", key + good + damaged(good), refused("certificate 2 of 2 cannot be loaded")},
      {"another kind that does not decode", good + "-----BEGIN FOO-----\n!!!!\n-----END FOO-----\n",
       refused("\"FOO\" block 1 of 1 cannot be loaded")},
      {"empty certificate", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n",
       refused("certificate 1 of 1 cannot be loaded")},
      {"key alone", key, refused("no PEM certificate in it can be loaded")},
      {"no PEM", "not a certificate\n", refused("no PEM certificate in it can be loaded")},
      {"over the limit", padded, refused("more than 8,000,000 bytes, the most the client loads")},
      // libcurl loads it, and then fails every exchange whose chain meets it ("decode error").
      {"a key that cannot be read", other + unreadable_key + FakeService::other_roots_pem(1),
       refused("certificate 2 of 3: its key cannot be read")},
      {"a key that cannot be read alone", unreadable_key, refused("certificate 1 of 1: its key cannot be read")},
      {"a revocation list", good + crl, 1},
      {"a damaged revocation list", good + damaged(crl), refused("revocation list 1 of 1 cannot be loaded")},
      // A sanitizer build takes minutes for libcurl's load of these, longer than the exchange may.
      {"as many certificates as the client loads", most, kMaxTrustAnchorCertificates, !kSanitized},
      {"as many certificates and revocation lists as the client loads", mixed, kMaxTrustAnchorCertificates / 2,
       !kSanitized},
      {"byte order marks, as many as the client loads", marked(mixed), kMaxTrustAnchorCertificates / 2, !kSanitized},
      {"non-breaking spaces, as many as the client loads", spaced(most),
       where_char_is_signed(kMaxTrustAnchorCertificates), !kSanitized},
      {"long lines, as many as the client loads", long_lined(mixed), kMaxTrustAnchorCertificates / 2, !kSanitized},
      // The block that does not load is named as OpenSSL's reader finds the blocks. Where char
      // is unsigned, a BEGIN line with a non-breaking space is none: the two other blocks load.
      {"byte order mark, the second of three damaged", second_of_three(marked(damaged(good))),
       refused("certificate 2 of 3 cannot be loaded")},
      {"byte order mark, the second of three unreadable", second_of_three(marked(unreadable(good))),
       refused("certificate 2 of 3 cannot be loaded")},
      {"non-breaking space, the second of three damaged", second_of_three(spaced(damaged(good))),
       where_char_is_signed(refused("certificate 2 of 3 cannot be loaded"), 2)},
      {"non-breaking space, the second of three unreadable", second_of_three(spaced(unreadable(good))),
       where_char_is_signed(refused("certificate 2 of 3 cannot be loaded"), 2)},
      {"long line, the second of three damaged", second_of_three(long_lined(damaged(good))),
       refused("certificate 2 of 3 cannot be loaded")},
      {"long line, the second of three unreadable", second_of_three(long_lined(unreadable(good))),
       refused("certificate 2 of 3 cannot be loaded")},
      // Lines that start as BEGIN lines but are none to the reader: one without the dashes at its
      // end, and a byte order mark on a line other than the first the reader takes for a block.
      {"lines like BEGIN lines before one that cannot be read",
       good + "-----BEGIN FOO\n\xEF\xBB\xBF-----BEGIN FOO-----\n" + unreadable(other),
       refused("certificate 2 of 2 cannot be loaded")},
      // libcurl loads more, but in a time that grows with the square of the count, again for
      // each connection. The count comes before any block is decoded, and stops at the first
      // block past the limit, so a damaged one after it does not change the refusal.
      {"a certificate too many", one_more,
       refused("2,001 certificates and revocation lists, more than the 2,000 the client can load in time"), false},
      {"a certificate too many, then a damaged one", one_more + damaged(good),
       refused("2,001 certificates and revocation lists, more than the 2,000 the client can load in time"), false},
      {"a revocation list too many", mixed + crl,
       refused("2,001 certificates and revocation lists, more than the 2,000 the client can load in time"), false},
      {"one certificate and revocation lists beyond the limit", good + FakeService::revocation_lists_pem(2'000),
       refused("2,001 certificates and revocation lists, more than the 2,000 the client can load in time"), false},
      {"byte order marks, one too many", marked(mixed + crl),
       refused("2,001 certificates and revocation lists, more than the 2,000 the client can load in time"), false},
      {"non-breaking spaces, one too many", spaced(one_more),
       where_char_is_signed(
           refused("2,001 certificates and revocation lists, more than the 2,000 the client can load in time")),
       false},
      {"long lines, one too many", long_lined(mixed + crl),
       refused("2,001 certificates and revocation lists, more than the 2,000 the client can load in time"), false},
      // OpenSSL's loader stops at a block it cannot read and loads nothing: the blocks after it,
      // however many, are not loaded either.
      {"a block that cannot be read, then too many", good + "-----BEGIN FOO-----\n!!!!\n-----END FOO-----\n" + one_more,
       refused("\"FOO\" block 1 of 1 cannot be loaded")},
      // libcurl would ask for a password on the terminal; the check asks for none.
      {"encrypted", encrypted, refused("certificate 1 of 1 cannot be loaded"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(check_trust_anchors(c.pem)), shown(c.want)) << c.name;
    if (c.ask_curl) {
      EXPECT_EQ(curl_loads(fake, c.pem), c.want.has_value()) << c.name;
    }
  }
}

// A CA file is checked once, where it comes in: each client built on it takes it as it is.
TEST(TrustAnchors, ACaFileIsCheckedOnceWhereItComesIn) {
  FakeService api;
  api.on("GET", "/ping", Reply::status_only(204));
  TempDir files;
  const std::string path = (files / "roots.pem").string();
  std::ofstream(path, std::ios::binary) << FakeService::ca_pem() + FakeService::other_roots_pem(1);
  const std::size_t before = trust_anchor_checks();
  auto anchors = read_trust_anchor_file(path);
  ASSERT_TRUE(anchors) << anchors.error();
  EXPECT_EQ(anchors->certificates(), 2u);
  set_trust_anchors(std::move(*anchors));
  for (const auto timeout : {kJsonClientTimeout, kTransferClientTimeout}) {
    auto client = build_http_client(timeout);
    ASSERT_TRUE(client) << client.error();
    HttpRequest request;
    request.url = api.base_url() + "/ping";
    auto answered = (*client)->perform(request, 1000);
    ASSERT_TRUE(answered) << answered.error().description;
    EXPECT_EQ(answered->status, 204);
  }
  EXPECT_EQ(trust_anchor_checks(), before + 1);
}

}  // namespace
