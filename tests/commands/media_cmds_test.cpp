// media_fetch_attachment and media_upload_attachment as the page calls them, against the local
// fake of the service: the answer's JSON, the size bounds, the name, type and data checks, the
// statuses and texts, and the one retry after a refused token.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/media_cmds.hpp"
#include "fetch_fixture.hpp"
#include "session/session_manager.hpp"

namespace veltrom::test {
namespace {

// Runs both attachment commands and turns each answer into one string, so that results and errors
// can be compared in the same way. Replies are queued on the fake ahead of a call, or made by a
// handler when the session has to change while a transfer is under way. Tests then count the
// recorded downloads, uploads and token refreshes to tell a single attempt from a repeated one.
// The bearer token shows which attempt a request belongs to: "first" after signing in, "fresh"
// after a refresh.
class Attachments : public FetchTest {
 protected:
  // Both helpers below name their command themselves, so this name does not decide which one they
  // run.
  Attachments() : FetchTest("media_upload_attachment") {}

  static constexpr std::string_view kExpired = "a.eyJleHAiOjB9.c";  // asking for a token refreshes it

  // The name is pasted into the JSON unescaped, so a caller must escape quotes and backslashes
  // itself.
  std::string fetch(std::string_view name) {
    return show(call("media_fetch_attachment", R"({"filename":")" + std::string(name) + R"("})"));
  }
  // All three values go into the JSON as given. A caller who wants a line feed in the data writes
  // \\n in C++, which reaches the JSON reader as the escape \n.
  std::string upload(std::string_view name, std::string_view mime, std::string_view data) {
    return show(call("media_upload_attachment", R"({"args":{"filename":")" + std::string(name) + R"(","mime":")" +
                                                    std::string(mime) + R"(","dataB64":")" + std::string(data) +
                                                    R"("}})"));
  }
  // The answer, or "! <error>".
  static std::string show(const dispatch::Answer& a) { return a ? *a : "! " + a.error(); }

  // Matches the exact path, so the name must be given as it is sent, after trimming.
  std::size_t downloads(std::string_view name) { return api.count("GET", "/files/attachments/" + std::string(name)); }
  std::size_t uploads() { return api.count("POST", "/uploads/attachment"); }
  // Counts from the start of the test or from the last clear_requests, as do the two counters
  // above.
  std::size_t refreshes() { return api.count("POST", "/auth/refresh"); }
};

TEST_F(Attachments, AFetchAnswersTheTypeTheBase64AndTheSize) {
  sign_in();
  struct FetchCase {
    Reply reply;
    std::string want;
  };
  // The reported type is what stands before the semicolon, in the server's own case; with nothing
  // before it the type is empty and the fetch still succeeds. The unsafe types are matched without
  // regard to case, as image/SVG+xml shows. An empty body is a valid download of size 0, and a
  // failed download reports its status but not the service's message.
  const FetchCase cases[] = {
      {Reply::text(200, "hi", "image/png; charset=binary"), R"({"contentType":"image/png","dataB64":"aGk=","size":2})"},
      {Reply::text(200, "hello!", "Image/PNG"), R"({"contentType":"Image/PNG","dataB64":"aGVsbG8h","size":6})"},
      {Reply::text(200, "", "application/pdf"), R"({"contentType":"application/pdf","dataB64":"","size":0})"},
      {Reply::text(200, "x", ";charset=utf-8"), R"({"contentType":"","dataB64":"eA==","size":1})"},
      {Reply::text(200, "<b>", "text/html"), "! invalid input: unsafe content type"},
      {Reply::text(200, "<svg/>", "image/SVG+xml"), "! invalid input: unsafe content type"},
      {Reply::text(200, "<a/>", "application/xml"), "! invalid input: unsafe content type"},
      {Reply::json(404, {{"message", "gone"}}), "! invalid input: download failed: HTTP 404"},
  };
  for (const FetchCase& c : cases) {
    // The reply waits under the trimmed name, while the call below adds a space in front and a
    // no-break space behind. It is found only if both are removed before the path is built.
    api.enqueue("GET", "/files/attachments/photo.PNG", c.reply);
    EXPECT_EQ(fetch(" photo.PNG\u00A0"), c.want) << c.reply.content_type;
  }
  // None of the replies was a 401, so even the failed download must not have asked for a new
  // token.
  EXPECT_EQ(refreshes(), 0u);
  auto requests = sent();
  EXPECT_EQ(requests.front().header("authorization"), "Bearer first");
  EXPECT_EQ(requests.front().header("accept"), "*/*");
}

TEST_F(Attachments, TheSizeBoundOfAFetch) {
  sign_in();
  // 25 * 1024 * 1024 bytes, the largest attachment a fetch accepts.
  const std::size_t limit = 26'214'400;
  // The two replies are taken in the order they were queued: the first fits exactly, the second is
  // one byte too long.
  api.enqueue("GET", "/files/attachments/big.bin", Reply::text(200, std::string(limit, 'a'), "application/zip"));
  api.enqueue("GET", "/files/attachments/big.bin", Reply::text(200, std::string(limit + 1, 'a'), "application/zip"));
  const std::string answer = fetch("big.bin");
  // The answer runs to some 35 million characters, so the test looks at its end and its length,
  // and prints just the first 80 on failure.
  EXPECT_TRUE(answer.ends_with(R"(","size":26214400})")) << answer.substr(0, 80);
  // The literal measures the JSON around the data. The limit is 3 * 8,738,133 + 1 bytes, so base64
  // needs 8,738,133 full groups of four and one padded group, 34,952,536 characters in all.
  EXPECT_EQ(answer.size(), std::string(R"({"contentType":"application/zip","dataB64":"","size":26214400})").size() +
                               limit / 3 * 4 + 4);
  EXPECT_EQ(fetch("big.bin"), "! invalid input: attachment too large");
}

TEST_F(Attachments, NamesAreJudgedBeforeTheSession) {
  // With an expired token, asking for the session would show up as a refresh request. The count of
  // 0 further down therefore proves that the names were refused first.
  sign_in(std::string(kExpired));
  // An encoded slash is refused like a plain one. The long name has 197 + 4 = 201 characters, and
  // " . " is trimmed to "." before it is judged.
  const std::vector<std::string> bad = {
      "a b.png", "../x.png", "a/b.png", "a%2fb.png", "caf\u00e9.png", "   ", std::string(197, 'n') + ".png",
      ".",       " . "};
  for (const std::string& name : bad) {
    EXPECT_EQ(fetch(name), "! invalid input: invalid attachment filename") << name;
  }
  // These names are well formed, so they get past the first check and fail on the extension, which
  // is compared without regard to case.
  EXPECT_EQ(fetch("page.HTML"), "! invalid input: disallowed attachment type");
  EXPECT_EQ(fetch("x.Svg"), "! invalid input: disallowed attachment type");
  EXPECT_EQ(api.request_count(), 0u);  // neither a refresh nor a download
  EXPECT_EQ(show(call("media_fetch_attachment", R"({"filename":5})")),
            "! invalid args `filename` for command `media_fetch_attachment`: invalid type: integer `5`, expected a "
            "string");
}

TEST_F(Attachments, ARefusedTokenIsRefreshedOnceWhileTheSessionStands) {
  sign_in();
  // Fetch: 401 then 200; 401 twice.
  api.enqueue("GET", "/files/attachments/a.png", Reply::status_only(401));
  // Answers the repeated request; without a second transfer it would stay in the queue and the
  // fetch would end in a 401.
  api.enqueue("GET", "/files/attachments/a.png", Reply::text(200, "hi", "image/png"));
  EXPECT_EQ(fetch("a.png"), R"({"contentType":"image/png","dataB64":"aGk=","size":2})");
  // The repeat must carry the new token, as the old one would just be refused again.
  EXPECT_EQ(sent().back().header("authorization"), "Bearer fresh");
  api.enqueue("GET", "/files/attachments/b.png", Reply::status_only(401));
  api.enqueue("GET", "/files/attachments/b.png", Reply::status_only(401));
  // The second 401 is final. The repeat is allowed once per call, so this fetch gets its own
  // refresh although the one before it had already used one.
  EXPECT_EQ(fetch("b.png"), "! invalid input: download failed: HTTP 401");
  // Two requests for each name: the refused one and its repeat.
  EXPECT_EQ(downloads("a.png") + downloads("b.png"), 4u);
  EXPECT_EQ(refreshes(), 2u);
  // A failure whose text merely holds the digits is no refused token.
  api.enqueue("GET", "/files/attachments/c.png",
              Reply::text(200, std::string(500, 'a'), "image/png").cut_body_after(99));
  // 500 bytes were promised and 99 sent, which leaves 401 missing and puts that number into the
  // error text. Deciding on the text instead of the status would start a needless refresh here.
  EXPECT_EQ(fetch("c.png"),
            "! internal: download body: Transferred a partial file: transfer closed with 401 bytes "
            "remaining to read");
  EXPECT_EQ(downloads("c.png"), 1u);
  EXPECT_EQ(refreshes(), 2u);

  // Upload: 401 then 201 sends the same bytes again; 401 twice ends with the body's message.
  api.clear_requests();
  // The counters begin again at 0, and signing in anew puts the session back to its starting
  // token.
  sign_in();
  api.enqueue("POST", "/uploads/attachment", Reply::status_only(401));
  api.enqueue("POST", "/uploads/attachment", Reply::json(201, {{"id", 9}}));
  EXPECT_EQ(upload("cat.png", "image/png", "aGVsbG8h"), R"({"body":{"id":9},"status":201})");
  auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].header("authorization"), "Bearer fresh");
  // Both requests must describe the same file, so the repeat sends the whole content again and not
  // an already consumed body. aGVsbG8h decodes to the 6 bytes of "hello!".
  for (const auto& r : requests) EXPECT_EQ(describe(r), "POST /uploads/attachment file[cat.png|image/png]=6 bytes");
  api.enqueue("POST", "/uploads/attachment", Reply::status_only(401));
  api.enqueue("POST", "/uploads/attachment", Reply::json(401, {{"message", "expired"}}));
  EXPECT_EQ(upload("cat.png", "image/png", "aGk="), "! invalid input: expired (401)");
  // Two calls with two transfers and one refresh each, counted since the clearing above.
  EXPECT_EQ(uploads(), 4u);
  EXPECT_EQ(refreshes(), 2u);
}

TEST_F(Attachments, AfterASessionChangeARefusedTokenIsNotRefreshed) {
  sign_in();
  // The session ends while the transfer runs: its 401 stands, no refresh, no second transfer.
  api.on("GET", "/files/attachments/a.png", [this](const RecordedRequest&) {
    // Done in a handler because the session must change after the request has left and before its
    // answer is read; a queued reply could not do that.
    session::clear_session(*state_.sessions);
    return Reply::status_only(401);
  });
  EXPECT_EQ(fetch("a.png"), "! invalid input: download failed: HTTP 401");
  sign_in();
  api.on("POST", "/uploads/attachment", [this](const RecordedRequest&) {
    // Refreshing now would use the new account's session, and a repeat would send the first
    // account's file under the other one's name.
    sign_in("other", 43);  // another account signs in meanwhile
    return Reply::status_only(401);
  });
  EXPECT_EQ(upload("a.png", "image/png", "aGk="), "! invalid input: upload failed (401)");
  // The handlers stay in place and would answer a repeat too, so a second transfer would show up
  // here as a count of 2.
  EXPECT_EQ(downloads("a.png"), 1u);
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(refreshes(), 0u);

  // A change that meets no refused token does not fail the transfer.
  api.on("GET", "/files/attachments/b.png", [this](const RecordedRequest&) {
    session::clear_session(*state_.sessions);
    return Reply::text(200, "hi", "image/png");
  });
  // The session must be live when the fetch starts; the handler above ends it once the request
  // arrives.
  sign_in();
  EXPECT_EQ(fetch("b.png"), R"({"contentType":"image/png","dataB64":"aGk=","size":2})");
}

TEST_F(Attachments, UploadStatusesAndTexts) {
  sign_in();
  struct UploadCase {
    Reply reply;
    std::string want;
  };
  // A success without readable JSON answers with an empty object as its body. An error uses the
  // service's message whenever that is text, even empty text, which is why one row has two spaces
  // before (400). A message that is a number, or a body that is an array, falls back to "upload
  // failed".
  const UploadCase cases[] = {
      {Reply::json(201, {{"url", "/files/attachments/x.png"}}),
       R"({"body":{"url":"/files/attachments/x.png"},"status":201})"},
      {Reply::status_only(204), R"({"body":{},"status":204})"},
      {Reply::text(200, "not json"), R"({"body":{},"status":200})"},
      {Reply::json(413, {{"message", "Too big"}}), "! invalid input: Too big (413)"},
      {Reply::status_only(500), "! invalid input: upload failed (500)"},
      {Reply::json(400, {{"message", ""}}), "! invalid input:  (400)"},
      {Reply::json(400, {{"message", 5}}), "! invalid input: upload failed (400)"},
      {Reply::json(422, nlohmann::json::array({"message"})), "! invalid input: upload failed (422)"},
  };
  for (const UploadCase& c : cases) {
    api.enqueue("POST", "/uploads/attachment", c.reply);
    // C++ and then JSON each halve the backslashes, so the command sees C:\\Users\\me\\cat.png
    // with single ones. It sends the last part as the file name and the type in lower case, as the
    // check after the loop shows.
    EXPECT_EQ(upload("C:\\\\Users\\\\me\\\\cat.png", "Image/PNG", "aGk="), c.want) << c.want;
  }
  EXPECT_EQ(describe(sent().back()), "POST /uploads/attachment file[cat.png|image/png]=2 bytes");
  EXPECT_EQ(refreshes(), 0u);
}

TEST_F(Attachments, UploadDataNamesAndTypes) {
  sign_in();
  // Each upload runs while the array is being filled, from top to bottom, so op holds the actual
  // answer here and not an operation. Nothing is queued, and the fake's default reply is 200 with
  // {"ok":true}. A line feed after the data is tolerated but one inside it is not, padding is
  // required, and "-" is no valid digit. 13,981,077 characters pass the length check and then fail
  // as base64, not being a multiple of 4. 13,981,012 characters make 10,485,759 bytes, so "AA=="
  // reaches the limit of 10,485,760 and "AAA=" exceeds it by one.
  const Case cases[] = {
      {upload("a.txt", "text/plain", "aGk=\\n"), R"({"body":{"ok":true},"status":200})"},
      {upload("a.txt", "text/plain", "aG\\nk="), "! invalid input: invalid file encoding"},
      {upload("a.txt", "text/plain", "aGk"), "! invalid input: invalid file encoding"},
      {upload("a.txt", "text/plain", "aGk-"), "! invalid input: invalid file encoding"},
      {upload("a.txt", "text/plain", ""), "! invalid input: empty file"},
      {upload("../", "text/plain", ""), "! invalid input: invalid filename"},
      {upload("a.htm", "text/plain", "aGk="), "! invalid input: disallowed file type"},
      {upload("a.txt", "image/png; charset=x", "aGk="), "! invalid input: invalid mime"},
      {upload("a.txt", "text/html", "aGk="), "! invalid input: disallowed mime"},
      {upload("a.txt", "application/json", "aGk="), "! invalid input: unsupported mime"},
      {upload("a.txt", "text/plain", std::string(13'981'078, 'A')), "! invalid input: file too large"},
      {upload("a.txt", "text/plain", std::string(13'981'077, 'A')), "! invalid input: invalid file encoding"},
      // 10,485,761 decoded bytes: the upload's own limit.
      {upload("a.txt", "text/plain", std::string(13'981'012, 'A') + "AAA="), "! invalid input: file too large"},
      {upload("a.txt", "text/plain", std::string(13'981'012, 'A') + "AA=="), R"({"body":{"ok":true},"status":200})"},
      {show(call("media_upload_attachment", R"({"args":["a.txt","text/plain"]})")),
       "! invalid args `args` for command `media_upload_attachment`: invalid length 2, expected struct "
       "MediaUploadArgs with 3 elements"},
      {show(call("media_upload_attachment", R"({"args":{"filename":"a.txt","mime":null,"dataB64":""}})")),
       "! invalid args `args` for command `media_upload_attachment`: invalid type: null, expected a string"},
      {show(call("media_upload_attachment", R"({"args":["a.txt","text/plain","aGk="]})")),
       R"({"body":{"ok":true},"status":200})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.op, c.want);
  // Three rows succeed: the trailing line feed, the largest file and the arguments given as an
  // array. The refused rows never reached the service.
  EXPECT_EQ(uploads(), 3u);

  // Signed out, the token's failure comes before the data checks.
  session::clear_session(*state_.sessions);
  // The data is not valid base64 either, so the session error shows which of the two is tested
  // first.
  EXPECT_EQ(upload("a.txt", "text/plain", "not base64"), "! invalid input: session expired");
}

}  // namespace
}  // namespace veltrom::test
