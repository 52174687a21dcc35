#pragma once

// A local stand-in for the service's REST API: HTTPS on 127.0.0.1 (ephemeral port) with a server
// certificate issued by a test CA, scripted answers, and every request recorded.
//
//   veltrom::test::FakeService api;                       // listening once constructed
//   api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "a"}}));
//   api.enqueue("GET", "/users/me", Reply::status(500));  // one-shot, served before `on`
//   api.use_as_api();                                     // the REST client now talks to it
//   ... exercise code ...
//   EXPECT_EQ(api.count("POST", "/auth/refresh"), 1u);
//   auto req = api.requests().back();  req.header("authorization"), req.body, req.json()
//   api.hold_idle_connections();                           // then, once a request was answered:
//   api.close_idle_connection(req.client_port, IdleClose::Notify);
//
// Requests without a scripted answer get 404 {"message":"no scripted answer"}. All fakes of one
// process share one test CA (`ca_pem()`, `ca_file()`), so the process-wide REST client can be
// pointed at any of them. The shared clients take their trust anchors when they are first built:
// call `use_as_api()` before the first REST call of the test program. For veltrom-ipc pass
// `--api-base <base_url()> --ca-file <ca_file()>`.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace veltrom::test {

// The program's JSON tree of a nlohmann value, objects in map form (json/map.hpp): what the
// client reads from a reply built with Reply::json.
json::Value as_tree(const nlohmann::json& j);

// One part of a multipart/form-data body, as the server's multipart reader gives it (the parts
// of one request in the order they were sent).
struct RecordedPart {
  std::string name;
  std::string filename;  // as it stood between the quotes, escapes included; empty when none
  std::string content_type;
  std::string data;
};

struct RecordedRequest {
  std::string method;
  std::string target;                                        // path with query, exactly as the request line carried it
  std::string path;                                          // target without the query
  std::string query;                                         // text after the first "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;                                          // raw body bytes (not multipart)
  std::vector<RecordedPart> parts;                           // of a multipart/form-data body
  int client_port = 0;                                       // the same for requests on one connection

  // Value of the first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
  bool has_header(std::string_view name) const { return header(name).has_value(); }
  // The body parsed as JSON; discarded (is_discarded()) when it is not JSON.
  nlohmann::json json() const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  // Announce the whole body but send only this many bytes of it, then drop the connection.
  std::optional<std::size_t> cut_after;
  // Read the request, then close the connection without answering.
  bool drop = false;

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply status_only(int status);  // empty body, no content type
  static Reply dropped();                // no answer: the connection is closed once the request is read
  Reply& with_header(std::string name, std::string value);
  Reply& after(std::chrono::milliseconds wait);
  Reply& cut_body_after(std::size_t bytes);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// How the service ends a kept-alive connection that is idle.
enum class IdleClose {
  Notify,  // a TLS close_notify, then the socket is closed
  Fin,     // the socket is closed without a close_notify
  Reset,   // the socket is reset
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  std::string base_url() const;  // "https://127.0.0.1:<port>"

  // Answers for method + path (the path without query, matched exactly).
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  // Answers every request that nothing more specific answers.
  void on_any(Handler handler);
  // One-shot answers, served in order before the standing ones for that method and path.
  void enqueue(std::string method, std::string path, Reply reply);

  // From now on, each connection is held once it is answered, until its next request arrives or
  // close_idle_connection() ends it.
  void hold_idle_connections();
  // Ends the held connection from that client port the given way, as a service's idle time-out
  // does, once it is held (it may still be writing its answer); false when it was not ended
  // within 10 s.
  bool close_idle_connection(int client_port, IdleClose how);

  std::vector<RecordedRequest> requests() const;
  std::size_t count(std::string_view method, std::string_view path) const;
  std::size_t request_count() const;
  void clear_requests();

  // Points the process's REST client at this fake and its CA (test configuration of the client).
  void use_as_api() const;

  // The shared test CA of this process, as PEM text and as a file holding that text.
  static const std::string& ca_pem();
  static const std::filesystem::path& ca_file();
  // A new private key as PEM (PKCS #8), for bundles that hold a key beside certificates.
  static std::string new_key_pem();
  // `count` self-signed CA certificates of distinct names, none of which signs the fake's own
  // certificate, as one PEM text; they share one key, so that a large bundle is made quickly.
  static std::string other_roots_pem(std::size_t count);
  // `count` revocation lists, one for each of the roots other_roots_pem makes (the same names),
  // revoking nothing, as one PEM text.
  static std::string revocation_lists_pem(std::size_t count);
  // The shared test CA with its public key made unreadable: the rest of it parses, and its name
  // is the one the fake's certificate names as its issuer.
  static std::string unreadable_key_pem();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrom::test
