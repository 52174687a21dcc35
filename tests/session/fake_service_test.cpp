// The local fake of the service that the REST tests of every command family rely on.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "session/http/endpoint.hpp"
#include "support/fake_service.hpp"

namespace {

using veltrom::test::FakeService;
using veltrom::test::IdleClose;
using veltrom::test::Reply;

// Outcome of one fetch. A transport failure shows in `code`; `status` stays 0 when no response
// came, so tests that read it check `code` first or expect a real status.
struct Answer {
  long status = 0;
  std::string body;
  CURLcode code = CURLE_OK;
};

// Write callback for libcurl, which may hand over one body in several pieces, so each is appended.
// Returning anything but the number of bytes given would make libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A plain libcurl exchange that trusts only the test CA; on `kept`, which keeps its connection,
// when given.
Answer fetch(const FakeService& fake, const std::string& method, const std::string& target,
             const std::string* body = nullptr, CURL* kept = nullptr) {
  Answer a;
  CURL* h = kept != nullptr ? kept : curl_easy_init();
  std::string url = fake.base_url() + target;
  std::string ca = FakeService::ca_pem();
  // CURL_BLOB_COPY gives libcurl its own copy, so a kept handle does not point into `ca` after
  // this function returns.
  curl_blob blob{ca.data(), ca.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Clears the CA file and directory that a libcurl build may have as defaults; otherwise system
  // roots would be accepted beside the test CA.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: one");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (body) {
    // libcurl stores this pointer without copying, so the body must live until the perform call
    // ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
  a.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  // Detaches the list before it is freed, since a kept handle would otherwise carry a dangling
  // pointer into its next exchange.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (kept == nullptr) curl_easy_cleanup(h);
  return a;
}

// What arrives on a client's socket until its connection ends: "alert, " when the first record
// is a TLS alert (of TLS 1.2, where alerts travel in records of their own type), then "end of
// stream" or "reset".
std::string what_arrives(curl_socket_t s) {
  std::string seen;
  std::array<unsigned char, 4096> buffer{};
  for (bool first = true;; first = false) {
    // libcurl leaves its sockets non-blocking, so a bare recv could fail with EAGAIN before the
    // ending arrives. The wait also bounds the test.
    pollfd readable{s, POLLIN, 0};
    if (::poll(&readable, 1, 10'000) != 1) return seen + "nothing for 10 s";
    ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
    if (n == 0) return seen + "end of stream";
    if (n < 0) return seen + (errno == ECONNRESET ? "reset" : std::strerror(errno));
    // 0x15 is the alert type in the first byte of a TLS record. Later reads are not tested because
    // they may begin inside a record.
    if (first && buffer[0] == 0x15) seen += "alert, ";
  }
}

TEST(FakeService, AnswersFromItsScriptAndRecordsEveryRequest) {
  FakeService fake;
  fake.on("GET", "/users/me", Reply::json(200, {{"id", 42}}));
  // Queued after the standing answer and still served first; the second GET then falls back to the
  // 200.
  fake.enqueue("GET", "/users/me", Reply::text(503, "<html>busy</html>", "text/html"));

  // The script is matched on the path alone, so the query does not keep this request from
  // "/users/me".
  auto first = fetch(fake, "GET", "/users/me?x=1");
  auto second = fetch(fake, "GET", "/users/me");
  std::string body = R"({"a":1})";
  auto unscripted = fetch(fake, "POST", "/nowhere", &body);

  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.status, 503);  // the one-shot answer goes first
  EXPECT_EQ(first.body, "<html>busy</html>");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, R"({"id":42})");
  // A request without a script gets 404 and is still logged, which is why the log below holds
  // three entries.
  EXPECT_EQ(unscripted.status, 404);

  auto log = fake.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/users/me?x=1");
  EXPECT_EQ(log[0].path, "/users/me");
  EXPECT_EQ(log[0].query, "x=1");
  // Sent as "X-Probe": header lookup ignores case.
  EXPECT_EQ(log[0].header("X-PROBE"), "one");
  EXPECT_FALSE(log[0].has_header("remote_addr"));
  EXPECT_EQ(log[2].body, body);
  EXPECT_EQ(log[2].json()["a"], 1);
  EXPECT_EQ(fake.count("GET", "/users/me"), 2u);

  fake.clear_requests();
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(FakeService, HandlersSeeTheRequestAndMayDelay) {
  FakeService fake;
  fake.on("POST", "/auth/refresh", [](const veltrom::test::RecordedRequest& r) {
    return Reply::json(200, {{"echo", r.json()["refreshToken"]}}).after(std::chrono::milliseconds(20));
  });
  std::string body = R"({"refreshToken":"r1"})";
  auto a = fetch(fake, "POST", "/auth/refresh", &body);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"echo":"r1"})");
}

TEST(FakeService, EndsAnIdleConnectionAsAsked) {
  const std::pair<IdleClose, std::string> cases[] = {
      {IdleClose::Notify, "alert, end of stream"}, {IdleClose::Fin, "end of stream"}, {IdleClose::Reset, "reset"}};
  for (const auto& [how, arrives] : cases) {
    SCOPED_TRACE(arrives);
    FakeService fake;
    fake.hold_idle_connections();
    CURL* h = curl_easy_init();
    // TLS 1.3 encrypts alerts and labels them as application data, so what_arrives could not
    // recognise one. The option takes the minimum and the maximum version combined.
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    EXPECT_EQ(fetch(fake, "GET", "/users/me", nullptr, h).status, 404);
    // The handle must stay open until what_arrives is done, because cleaning it up closes this
    // socket.
    curl_socket_t s = CURL_SOCKET_BAD;
    curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &s);
    ASSERT_NE(s, CURL_SOCKET_BAD);

    EXPECT_TRUE(fake.close_idle_connection(fake.requests().back().client_port, how));
    EXPECT_EQ(what_arrives(s), arrives);
    curl_easy_cleanup(h);
  }
}

TEST(FakeService, IsNotTrustedByTheBuiltInRoots) {
  FakeService fake;
  CURL* h = curl_easy_init();
  std::string url = fake.base_url() + "/users/me";
  std::string anchors(veltrom::session::http::builtin_trust_anchors());
  curl_blob blob{anchors.data(), anchors.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  // The certificate is rejected during the handshake, before any HTTP is sent, so the fake logs
  // nothing.
  EXPECT_EQ(curl_easy_perform(h), CURLE_PEER_FAILED_VERIFICATION);
  curl_easy_cleanup(h);
  EXPECT_EQ(fake.request_count(), 0u);
}

TEST(TrustAnchors, BuiltInSetHoldsEveryEmbeddedRoot) {
  auto pem = veltrom::session::http::builtin_trust_anchors();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::size_t parsed = 0;
  // The reader returns null at the end of the text and also at a malformed certificate, so a
  // broken one in the middle leaves `parsed` short.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++parsed;
    X509_free(cert);
  }
  BIO_free(bio);
  // Without a lower bound, an empty set would pass the comparison below as 0 == 0.
  EXPECT_GT(veltrom::session::http::builtin_trust_anchor_count(), 100u);
  EXPECT_EQ(parsed, veltrom::session::http::builtin_trust_anchor_count());
  // The clients take the embedded set without a check of their own.
  EXPECT_EQ(veltrom::session::http::check_trust_anchors(pem), veltrom::session::http::builtin_trust_anchor_count());
}

}  // namespace
