#pragma once

// A REST family's fetch command called as the page calls it, against the local fake service:
// every request is answered 200 {"ok":true}, a token refresh gives the access token "fresh", and
// one call is summed up as the request it sent.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_fixture.hpp"
#include "session/session_manager.hpp"

namespace veltrom::test {

class FetchTest : public CommandTest {
 protected:
  explicit FetchTest(std::string command) : command_(std::move(command)) {}

  void SetUp() override {
    CommandTest::SetUp();
    api.on("POST", "/auth/refresh", Reply::json(200, {{"accessToken", "fresh"}}));
    api.on_any([](const RecordedRequest&) { return Reply::json(200, {{"ok", true}}); });
  }
  void sign_in(std::string access = "first", std::int64_t user = 42) {
    ASSERT_TRUE(
        session::establish_session(*state_.sessions, std::move(access), "r1", session::PublicUser{.id = user}, 7));
  }

  // The requests to the API other than token refreshes.
  std::vector<RecordedRequest> sent() {
    std::vector<RecordedRequest> out;
    for (auto& r : api.requests()) {
      if (r.path != "/auth/refresh") out.push_back(r);
    }
    return out;
  }

  // The call's argument object around the `op` text.
  static std::string op_args(std::string_view op) { return R"({"op":)" + std::string(op) + "}"; }

  // "METHOD target body": "-" for no body (which must come without a content type); a
  // multipart body as its parts in the order sent, `name=value` for a text and
  // `name[file name|type]=<size> bytes` for a file.
  static std::string describe(const RecordedRequest& r) {
    std::string line = r.method + " " + r.target + " ";
    if (!r.parts.empty()) {
      EXPECT_TRUE(r.header("content-type").value_or("").starts_with("multipart/form-data; boundary="));
      for (const RecordedPart& p : r.parts) {
        if (&p != &r.parts.front()) line += " ";
        line += p.name;
        if (p.filename.empty() && p.content_type.empty()) {
          line += "=" + p.data;
        } else {
          line += "[" + p.filename + "|" + p.content_type + "]=" + std::to_string(p.data.size()) + " bytes";
        }
      }
      return line;
    }
    if (r.body.empty()) {
      EXPECT_FALSE(r.has_header("content-type")) << r.target;
      return line + "-";
    }
    EXPECT_EQ(r.header("content-type"), "application/json") << r.target;
    return line + r.body;
  }

  // describe() of the one request the call sent, or "! <error>" when the call failed; a failed
  // call sends nothing.
  std::string request_of(std::string_view op) {
    api.clear_requests();
    auto answer = call(command_, op_args(op));
    auto requests = sent();
    if (!answer) {
      EXPECT_TRUE(requests.empty()) << op;
      return "! " + answer.error();
    }
    EXPECT_EQ(*answer, R"({"body":{"ok":true},"status":200})");
    if (requests.size() != 1) return "sent " + std::to_string(requests.size()) + " requests";
    EXPECT_EQ(requests[0].header("authorization"), "Bearer first") << op;
    return describe(requests[0]);
  }

  struct Case {
    std::string op;
    std::string want;
  };
  // Signed in, each op's request_of.
  void check(const std::vector<Case>& cases) {
    sign_in();
    for (const Case& c : cases) EXPECT_EQ(request_of(c.op), c.want) << c.op;
  }
  // Each argument object (in `op`) is refused by the reader with the dispatcher's text, before
  // any token is asked for (the held token has expired, so asking would refresh it).
  void check_refused(const std::vector<Case>& cases) {
    sign_in("a.eyJleHAiOjB9.c");
    api.clear_requests();
    for (const Case& c : cases) {
      EXPECT_EQ(err(command_, c.op), "invalid args `op` for command `" + command_ + "`: " + c.want) << c.op;
    }
    EXPECT_EQ(api.request_count(), 0u);
  }

  std::string command_;
};

}  // namespace veltrom::test
