// The JSON client against the local fake of the service, over real TLS on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "json/map.hpp"
#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "session/http/client.hpp"
#include "session/http/endpoint.hpp"
#include "session/http/json_client.hpp"
#include "support/fake_service.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using veltrom::core::CommandError;
using veltrom::json::Value;
using veltrom::session::http::ApiResponse;
using veltrom::session::http::body_tree;
using veltrom::session::http::build_http_client;
using veltrom::session::http::checked_trust_anchors;
using veltrom::session::http::ExchangeError;
using veltrom::session::http::HttpClientCell;
using veltrom::session::http::HttpRequest;
using veltrom::session::http::Method;
using veltrom::session::http::parse_http_method;
using veltrom::session::http::parse_response_body;
using veltrom::test::as_tree;
using veltrom::test::FakeService;
using veltrom::test::Reply;

// The built-in roots, in place of any set earlier in this process.
veltrom::session::http::TrustAnchors builtin_anchors() {
  // value() throws when the set cannot be loaded, so a test stops here instead of running with
  // other roots.
  return checked_trust_anchors(std::string(veltrom::session::http::builtin_trust_anchors())).value();
}

// Parses the method and makes the blocking call, returning a bad method as the same kind of error
// as a failed request. A body of nullopt means no body at all, which differs from an empty object.
std::expected<ApiResponse, CommandError> call(std::string_view method, std::string_view path,
                                              std::optional<Value> body = std::nullopt,
                                              const std::optional<std::string>& token = std::nullopt) {
  auto m = parse_http_method(method);
  if (!m) return std::unexpected(m.error());
  return veltrom::session::http::http_request_json_blocking(*m, path, std::move(body), token);
}

// Each test gets its own fake, so scripts and logs start empty. SetUp points the client at it
// before the test body runs. A path without a script answers 404, which the client still reports
// as a result; tests that need just a completed call therefore script nothing.
class JsonClient : public ::testing::Test {
 protected:
  void SetUp() override { api.use_as_api(); }
  FakeService api;
};

TEST_F(JsonClient, SendsTheFixedHeadersAndTheTrimmedBearerToken) {
  api.on("GET", "/users/me", Reply::json(200, {{"id", 42}}));
  // The outer spaces must go while the dot inside the token stays.
  auto r = call("GET", "/users/me?x=1", std::nullopt, "  tok.en  ");
  ASSERT_TRUE(r) << r.error().inner();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body_tree(*r), as_tree({{"id", 42}}));

  auto req = api.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/users/me?x=1");
  EXPECT_EQ(req.header("accept"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "VeltromKesto/0.1.3");
  EXPECT_EQ(req.header("authorization"), "Bearer tok.en");
  // Headers that an HTTP library may add by itself; checking that they are absent pins down what a
  // GET without a body sends.
  for (const char* absent : {"content-type", "content-length", "accept-encoding", "cookie", "expect"}) {
    EXPECT_FALSE(req.has_header(absent)) << absent;
  }
  EXPECT_EQ(req.body, "");
}

TEST_F(JsonClient, ABlankTokenSendsNoAuthorization) {
  // A missing token, an empty one and one of white space must behave alike. U+3000 is the
  // ideographic space, so trimming has to cover Unicode white space and not just ASCII.
  for (const std::optional<std::string>& token :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t\u3000")}) {
    ASSERT_TRUE(call("GET", "/users/me", std::nullopt, token));
  }
  for (const auto& req : api.requests()) EXPECT_FALSE(req.has_header("authorization"));
}

TEST_F(JsonClient, ContentTypeGoesWithABodyOnly) {
  struct Case {
    std::string method;
    std::optional<Value> body;
    std::string text;  // what goes out: compact, the keys of every object in byte order
  };
  const Case cases[] = {
      {"GET", std::nullopt, ""},
      {"POST", std::nullopt, ""},
      {"PUT", std::nullopt, ""},
      {"PATCH", std::nullopt, ""},
      {"DELETE", std::nullopt, ""},
      {"POST", veltrom::json::map({{"b", 2}, {"a", "x/ü"}}), R"({"a":"x/ü","b":2})"},
      {"DELETE", Value::object(), "{}"},
      // Assembled in any order, repeated keys included: written as the map it stands for.
      {"PATCH", veltrom::json::obj({{"z", veltrom::json::obj({{"b", 1}, {"a", 2}})}, {"m", 1}, {"m", 2}}),
       R"({"m":2,"z":{"a":2,"b":1}})"},
  };
  for (const auto& c : cases) {
    // Empties the log so that at(0) below is the request of this case and not of the first one.
    api.clear_requests();
    auto r = call(c.method, "/messages/5", c.body);
    ASSERT_TRUE(r) << c.method << ": " << r.error().inner();
    auto req = api.requests().at(0);
    EXPECT_EQ(req.method, c.method);
    if (c.body) {
      EXPECT_EQ(req.header("content-type"), "application/json") << c.method;
      // In the last PATCH case "m" is given as 1 and then 2 and goes out once, as 2; the keys are
      // sorted in the inner object as well as the outer one.
      EXPECT_EQ(req.body, c.text) << c.method;
    } else {
      EXPECT_FALSE(req.has_header("content-type")) << c.method;
      EXPECT_EQ(req.body, "") << c.method;
    }
  }
}

TEST_F(JsonClient, RequestBodyLimit) {
  // {"k":"xxx..."} of exactly 256,000 bytes, then one byte more.
  Value exact = veltrom::json::map({{"k", std::string(256'000 - 8, 'x')}});
  // The frame {"k":""} takes 8 bytes, so 255,992 letters bring the text to exactly 256,000.
  // Asserting it here keeps the test on the boundary if the writer's output ever changes.
  ASSERT_EQ(veltrom::json::to_compact(exact).size(), 256'000u);
  auto sent = call("POST", "/reports", exact);
  ASSERT_TRUE(sent) << sent.error().inner();
  EXPECT_EQ(api.requests().at(0).body.size(), 256'000u);

  // 255,993 letters plus the 8 bytes of the frame make 256,001, one over the limit.
  Value over = veltrom::json::map({{"k", std::string(256'000 - 7, 'x')}});
  auto refused = call("POST", "/reports", over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandError::invalid_input("request body too large"));
  // Still just the first request: the size is checked before anything is sent.
  EXPECT_EQ(api.request_count(), 1u);
}

TEST_F(JsonClient, ResponseBodyLimitCountsTheBytesReceived) {
  // Two quotes and 1,999,998 letters make a valid JSON string of exactly 2,000,000 bytes.
  std::string exact = std::string("\"").append(2'000'000 - 2, 'y') + "\"";
  api.enqueue("GET", "/users/me", Reply::text(200, exact, "application/json"));
  // The added space is legal white space after a JSON text, so a parser would accept it. The
  // refusal shows that the limit applies to raw bytes and not to the parsed value.
  api.enqueue("GET", "/users/me", Reply::text(200, exact + " ", "application/json"));
  auto ok = call("GET", "/users/me");
  ASSERT_TRUE(ok) << ok.error().inner();
  EXPECT_EQ(body_tree(*ok).as_string().size(), 2'000'000u - 2);
  auto big = call("GET", "/users/me");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), CommandError::invalid_input("response too large"));
}

TEST_F(JsonClient, EveryStatusIsAResultAndRedirectsAreNotFollowed) {
  api.on("GET", "/auth/me", Reply::status_only(302).with_header("Location", "/users/me"));
  api.on("GET", "/users/me", Reply::json(200, {{"id", 1}}));
  api.on("POST", "/auth/logout", Reply::status_only(204));
  api.on("GET", "/groups", Reply::text(502, "<html><body>Bad gateway</body></html>", "text/html"));
  api.on("GET", "/blocks", Reply::json(401, {{"message", "no"}}));

  auto redirect = call("GET", "/auth/me");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  // A missing body or one that is not JSON reads as an empty object, here and for the 204 and 502
  // below, so callers must go by the status to tell them apart.
  EXPECT_EQ(body_tree(*redirect), Value::object());
  // The target is scripted and would have answered 200, so a count of zero proves that the
  // redirect was not followed.
  EXPECT_EQ(api.count("GET", "/users/me"), 0u);

  auto empty = call("POST", "/auth/logout");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(body_tree(*empty), Value::object());

  auto html = call("GET", "/groups");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->status, 502);
  EXPECT_EQ(body_tree(*html), Value::object());

  auto denied = call("GET", "/blocks");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(body_tree(*denied), as_tree({{"message", "no"}}));
}

TEST(ResponseBody, ReadsOneJsonTextOrGivesAnEmptyObject) {
  struct Case {
    std::string body;
    json value;  // as a map: the keys of every object in byte order, the last of a repeated key
  };
  // Nesting is accepted up to 127 levels and refused at 128. A text refused for any reason gives
  // {}, while a literal null stays null, so the two remain distinct. Refusal covers trailing
  // content, a byte order mark, invalid UTF-8 and a number too large for a double, such as 1e400.
  const Case cases[] = {
      {"", json::object()},
      {"null", json(nullptr)},
      {"[1,{\"a\":2}]", json::array({1, {{"a", 2}}})},
      {" \t\r\n{\"a\":1}\n ", json({{"a", 1}})},
      {"{\"a\":1} trailing", json::object()},
      {"{\"a\":1}{}", json::object()},
      {"{\"a\":", json::object()},
      {"<html></html>", json::object()},
      {"\xEF\xBB\xBF{}", json::object()},
      {"\"\\\"[[[\"", json("\"[[[")},  // brackets inside strings do not nest
      {std::string(127, '[') + std::string(127, ']'), json::parse(std::string(127, '[') + std::string(127, ']'))},
      {std::string(128, '[') + std::string(128, ']'), json::object()},
      {"42", json(42)},
      {R"({"b":[{"y":1,"x":2}],"a":1,"b":3})", json({{"a", 1}, {"b", 3}})},
      {R"({"a":{"k":1,"k":[2]}})", json({{"a", {{"k", {2}}}}})},
      {"{\"a\":\"\xC3\"}", json::object()},  // not UTF-8
      {"1e400", json::object()},
      {"-0", json(0)},
      {"5.0", json(5.0)},
  };
  for (const auto& c : cases) {
    const Value read = parse_response_body(c.body);
    EXPECT_EQ(body_tree(ApiResponse{200, read}), as_tree(c.value)) << c.body.substr(0, 40);
    // Comparing the text as well pins the key order and the form of numbers: 5.0 must not turn
    // into 5, and -0 is written as 0.
    EXPECT_EQ(veltrom::json::to_compact(read), c.value.dump()) << c.body.substr(0, 40);
  }
}

TEST(HttpMethod, TrimsAndUpperCasesBeforeMatching) {
  struct Case {
    std::string text;
    std::optional<Method> method;
  };
  // Trimming follows Unicode white space, so U+00A0 is removed; U+200B is not white space and
  // makes "get" unknown. White space inside a name is kept, which is why "G ET" fails. HEAD and
  // OPTIONS are real methods that this client does not support.
  const Case cases[] = {
      {"GET", Method::Get},        {" patch ", Method::Patch}, {"\u00A0delete\n", Method::Delete},
      {"po\u017Ft", Method::Post},  // long s upper-cases to S
      {"po\uFB05", Method::Post},   // the "st" ligature upper-cases to ST
      {"Put", Method::Put},        {"HEAD", std::nullopt},     {"OPTIONS", std::nullopt},
      {"", std::nullopt},          {"G ET", std::nullopt},     {"get\u200B", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = parse_http_method(c.text);
    if (c.method) {
      ASSERT_TRUE(m) << c.text;
      EXPECT_EQ(*m, *c.method) << c.text;
    } else {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error(), CommandError::invalid_input("unsupported HTTP method"));
    }
  }
}

TEST_F(JsonClient, ChecksComeBeforeTheNetworkInOrder) {
  struct Case {
    std::string method;
    std::string path;
    std::string text;
  };
  // "/users/../me" is reported as invalid and not as missing from the allowlist, so the check of
  // the form wins. The query is checked along with the path. A trailing tab is refused, although
  // an outer space or U+00A0 is trimmed, as a later test shows.
  const Case cases[] = {
      {"GET", "/nowhere", "path not allowlisted: /nowhere"},
      {"GET", "/users/../me", "invalid API path"},
      // Control bytes, white space or "#" in a path never reach the URL.
      {"GET", "/users/me?q=a b", "invalid API path"},
      {"GET", "/users/me?q=a\r\nb", "invalid API path"},
      {"GET", "/users/me#x", "invalid API path"},
      {"DELETE", "/users/me\t", "invalid API path"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CommandError::invalid_input(c.text));
  }
  // The refusals must come from the client itself, so the fake has seen no request from any case.
  EXPECT_EQ(api.request_count(), 0u);
}

TEST_F(JsonClient, UnsafeHeaderValuesAndUrlsFailAsSendFailures) {
  struct Case {
    std::string path;
    std::string token;
  };
  // The line break sits inside the token and \x01 is not white space, so trimming removes neither.
  // Sent as it stands, the first would start a header line of its own.
  const Case cases[] = {
      {"/users/me", "abc\r\nX-Injected: 1"},
      {"/users/me", "abc\x01"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", c.path, std::nullopt, c.token);
    ASSERT_FALSE(r) << c.path;
    // A bad token is reported as an internal send failure, unlike a bad path, which is invalid
    // input.
    EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
    EXPECT_TRUE(r.error().inner().starts_with("request failed: ")) << r.error().inner();
    EXPECT_EQ(r.error().inner().find("abc"), std::string::npos) << "the token must not show";
  }
  EXPECT_EQ(api.request_count(), 0u);

  ASSERT_TRUE(call("GET", "/users/search?q=\xC3\xA7"));  // non-ASCII is percent-encoded
  EXPECT_EQ(api.requests().at(0).target, "/users/search?q=%C3%A7");
  ASSERT_TRUE(call("GET", " /users/me\u00A0"));  // the path is sent as the check trimmed it
  EXPECT_EQ(api.requests().at(1).target, "/users/me");
}

TEST_F(JsonClient, ATruncatedBodyIsAReadFailure) {
  // The body {"k":"zzz..."} is 5,008 bytes long and ends after 100. The status has arrived by
  // then, so the error is "read body: " and not "request failed: ", and the fragment must not be
  // taken for a bad JSON text that reads as {}.
  api.on("GET", "/users/me", Reply::json(200, {{"k", std::string(5000, 'z')}}).cut_body_after(100));
  auto r = call("GET", "/users/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommandError::Kind::Internal);
  EXPECT_TRUE(r.error().inner().starts_with("read body: ")) << r.error().inner();
}

TEST_F(JsonClient, SequentialCallsReuseOneConnection) {
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(call("GET", "/users/me"));
  auto log = api.requests();
  // One client port for the whole log means one TCP connection, and so a single TLS handshake for
  // the 20 calls.
  for (const auto& req : log) EXPECT_EQ(req.client_port, log.front().client_port);
}

TEST_F(JsonClient, RunsAsATaskOnTheRuntime) {
  api.on("POST", "/auth/refresh", [](const veltrom::test::RecordedRequest& r) {
    return Reply::json(200, {{"echo", r.json()}});
  });
  veltrom::rt::Runtime runtime;
  // Drives the task form of the request to its end, where the other tests here use the blocking
  // form. The handler echoes the parsed request, so the result shows the body in both directions.
  auto r = veltrom::rt::block_on(
      runtime, veltrom::session::http::http_request_json(Method::Post, "/auth/refresh",
                                                         veltrom::json::map({{"refreshToken", "r"}}), std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(body_tree(*r), as_tree({{"echo", {{"refreshToken", "r"}}}}));
  EXPECT_EQ(veltrom::json::to_compact(veltrom::session::http::to_json(*r)),
            R"({"body":{"echo":{"refreshToken":"r"}},"status":200})");
}

TEST(JsonClientOffline, NoServiceIsASendFailure) {
  std::string base;
  {
    FakeService gone;
    gone.use_as_api();
    base = gone.base_url();
  }
  auto r = call("GET", "/users/me");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().inner().starts_with("request failed: ")) << r.error().inner();
}

TEST(HttpClient, OneDeadlineCoversTheWholeExchange) {
  FakeService api;
  api.use_as_api();
  // The answer is held back for 1,500 ms against a deadline of 300 ms, so time runs out before the
  // head arrives. That is why the error is of kind Send.
  api.enqueue("GET", "/slow-head", Reply::json(200, json::object()).after(1500ms));
  auto client = build_http_client(300ms);
  ASSERT_TRUE(client);
  HttpRequest request;
  request.url = api.base_url() + "/slow-head";
  auto r = (*client)->perform(request, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ExchangeError::Kind::Send);
  EXPECT_NE(r.error().description.find("timed out"), std::string::npos) << r.error().description;
}

TEST(HttpClient, TrustsOnlyTheConfiguredAnchors) {
  FakeService api;
  // The order matters: the client is built while the built-in roots are set, and use_as_api comes
  // after. A client must keep the roots it was built with, so the later call must not make it
  // accept the fake.
  veltrom::session::http::set_trust_anchors(builtin_anchors());
  auto builtin = build_http_client(5s);
  api.use_as_api();
  ASSERT_TRUE(builtin);
  HttpRequest request;
  request.url = api.base_url() + "/users/me";
  auto r = (*builtin)->perform(request, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ExchangeError::Kind::Send);
  EXPECT_EQ(api.request_count(), 0u);
  // A text that no client can load never becomes the roots: it is refused where it comes in.
  EXPECT_EQ(checked_trust_anchors("not a certificate").error(), "no PEM certificate in it can be loaded");
  // One good certificate does not save the set: the whole CA counts as number 1, the half copy
  // after it as number 2, and the text is refused altogether.
  std::string cut = FakeService::ca_pem();
  cut.resize(cut.size() / 2);
  EXPECT_EQ(checked_trust_anchors(FakeService::ca_pem() + cut).error(), "certificate 2 of 2 cannot be loaded");
}

// An option that libcurl refuses (here a CA text over its size limit) fails the exchange before
// it goes out, with libcurl's account; the handle serves the next exchange as before.
TEST(HttpClient, AnOptionLibcurlRefusesFailsTheExchange) {
  FakeService api;
  veltrom::session::http::set_trust_anchors(builtin_anchors());
  auto client = build_http_client(5s);
  ASSERT_TRUE(client);
  HttpRequest request;
  request.url = api.base_url() + "/users/me";
  request.trust_anchors = FakeService::ca_pem();
  // The padding follows a complete certificate, so the size, one byte over the limit, is what gets
  // the text refused.
  request.trust_anchors->resize(veltrom::session::http::kMaxTrustAnchorBytes + 1, '#');
  auto refused = (*client)->perform(request, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ExchangeError::Kind::Send);
  EXPECT_EQ(refused.error().description,
            "libcurl refused the option CAINFO_BLOB: A libcurl function was given a bad argument");
  EXPECT_EQ(api.request_count(), 0u);
  // Same client, now with a CA of normal size. The 404 comes from the fake itself, so the
  // handshake succeeded and the refused option left nothing behind.
  request.trust_anchors = FakeService::ca_pem();
  auto answered = (*client)->perform(request, 1000);
  ASSERT_TRUE(answered) << answered.error().description;
  EXPECT_EQ(answered->status, 404);
  EXPECT_EQ(api.request_count(), 1u);
}

// What a request may ask for itself: redirects (https only), its own anchors, a body handed on
// piece by piece.
TEST(HttpClient, RequestOptions) {
  FakeService api;
  veltrom::session::http::set_trust_anchors(builtin_anchors());
  auto client = build_http_client(5s);
  ASSERT_TRUE(client);
  api.on("GET", "/moved", Reply::status_only(302).with_header("Location", "/here"));
  api.on("GET", "/to-plain", Reply::status_only(302).with_header("Location", "http://127.0.0.1:9/x"));
  api.on("GET", "/here", Reply::text(200, std::string(3000, 'h')));

  // This request object is changed step by step below, and each setting stays in force until it is
  // replaced. The client trusts just the built-in roots, so the fake is reachable only while the
  // request carries its own anchors.
  HttpRequest request;
  request.url = api.base_url() + "/moved";
  request.trust_anchors = FakeService::ca_pem();
  auto not_followed = (*client)->perform(request, 10'000);
  ASSERT_TRUE(not_followed) << not_followed.error().description;
  // Redirects are off unless asked for, so the 302 itself is the result.
  EXPECT_EQ(not_followed->status, 302);

  request.max_redirects = 5;
  std::string pieces;
  request.body_sink = [&](std::string_view piece) {
    pieces += piece;
    return true;
  };
  auto followed = (*client)->perform(request, 10'000);
  ASSERT_TRUE(followed) << followed.error().description;
  EXPECT_EQ(followed->status, 200);
  // With a sink set, the body goes there piece by piece and the response keeps none of it.
  EXPECT_EQ(followed->body, "");
  EXPECT_EQ(pieces, std::string(3000, 'h'));

  // The second argument limits the body in bytes: 3,000 arrive against 2,999 allowed. The limit
  // holds with a sink too.
  auto too_large = (*client)->perform(request, 2999);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, ExchangeError::Kind::TooLarge);

  // A sink stops the transfer by returning false, which is reported as a read failure and so stays
  // distinct from a body over the limit.
  request.body_sink = [](std::string_view) { return false; };
  auto refused = (*client)->perform(request, 10'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ExchangeError::Kind::Read);

  request.body_sink = nullptr;
  request.url = api.base_url() + "/to-plain";
  auto plain = (*client)->perform(request, 10'000);
  // Five redirects are still allowed here, so it is the plain http target that makes the exchange
  // fail, not the redirect count.
  ASSERT_FALSE(plain);
  EXPECT_FALSE(plain.error().detail.empty());

  // Without the request's anchors the client's own (the built-in ones) refuse the fake.
  request.trust_anchors.reset();
  request.url = api.base_url() + "/here";
  // Earlier steps have already fetched "/here", so the test compares with the count so far instead
  // of zero.
  const std::size_t served = api.count("GET", "/here");
  EXPECT_FALSE((*client)->perform(request, 10'000));
  EXPECT_EQ(api.count("GET", "/here"), served);
}

TEST(HttpClientCell, AFailedBuildStaysFailed) {
  std::atomic<int> builds = 0;
  // The build fails after 20 ms, long enough for other threads to call get while it is still
  // running. They have to wait for that build and share its error instead of starting their own.
  HttpClientCell cell([&](std::chrono::milliseconds)
                          -> std::expected<std::shared_ptr<veltrom::session::http::HttpClient>, std::string> {
    ++builds;
    std::this_thread::sleep_for(20ms);
    return std::unexpected(std::string("no TLS backend"));
  });
  std::vector<std::thread> callers;
  std::atomic<int> same = 0;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      // Callers get the builder's text with "http client: " in front. Matches are counted in an
      // atomic because eight threads report at once.
      auto c = cell.get(30s);
      if (!c && c.error() == CommandError::internal("http client: no TLS backend")) ++same;
    });
  }
  // Both counters are final only after the joins. One build for eight callers means that neither a
  // concurrent nor a later call tries again after a failure.
  for (auto& t : callers) t.join();
  EXPECT_EQ(same, 8);
  EXPECT_EQ(builds, 1);
}

}  // namespace
