/*
 * Drives the upload and download functions against a fake service and compares what comes back
 * with literal text. The mime and file name checks run alone first; the fixture tests then wait
 * for whole transfers with block_on. The two show overloads flatten a result to one string, with
 * "!" in front of an error, so a table row can hold either outcome. Replies must be registered or
 * queued on the fake before the call, and the recorded requests are read after it. The tests that
 * switch to a closed port do so after their last exchange with the fake.
 */
#include <gtest/gtest.h>

#include "json/write.hpp"
#include "runtime/runtime.hpp"
#include "session/http/client.hpp"
#include "session/http/download.hpp"
#include "session/http/endpoint.hpp"
#include "session/http/upload.hpp"
#include "support/closed_port.hpp"
#include "support/fake_service.hpp"

namespace {

using namespace veltrom;
using namespace veltrom::session::http;
using test::Reply;

// An error becomes "!" and its text; a success becomes the status, a space and the compact JSON
// body, such as 201 {"id":3}. UploadEntryPointsCheckBeforeSending also reads the leading "!" to
// decide whether a request should have gone out.
std::string show(const UploadResult& r) {
  if (!r) return std::string("!").append(r.error().text());
  return std::to_string(r->status) + " " + json::to_compact(r->body);
}

// googletest builds a new fixture for each test, so replies and recorded requests do not carry
// over from one test to the next. Within a test they do, which is why the loops clear the requests
// on each turn.
class Transfers : public ::testing::Test {
 protected:
  void SetUp() override { api.use_as_api(); }

  test::FakeService api;
  // Declared after the fake and so destroyed before it: whatever the runtime still holds goes
  // while the fake exists.
  rt::Runtime runtime{{.workers = 2}};
};

// ---- checks -----------------------------------------------------------------------------------

TEST(UploadChecks, MimeTypes) {
  struct Case {
    std::string mime;
    std::string outcome;
  };
  // Outer spaces go but the letters keep their case. A parameter after ";" makes the type invalid,
  // as do the bytes C2 85, a control character in UTF-8. The 73-byte presentation type passes,
  // while "image/" with 95 more bytes, 101 in all, does not. A well-formed type is then refused in
  // one of two ways: disallowed for SVG, HTML and XHTML, unsupported for the others here.
  const Case cases[] = {
      {" Image/PNG ", "Image/PNG"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
       "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"image/png; charset=binary", "invalid input: invalid mime"},
      {"", "invalid input: invalid mime"},
      {"   ", "invalid input: invalid mime"},
      {"image/" + std::string(95, 'x'), "invalid input: invalid mime"},
      {"image/\xC2\x85png", "invalid input: invalid mime"},
      {"image/svg+xml", "invalid input: disallowed mime"},
      {"text/html", "invalid input: disallowed mime"},
      {"application/xhtml+xml", "invalid input: disallowed mime"},
      {"application/xml", "invalid input: unsupported mime"},
      {"image/bmp", "invalid input: unsupported mime"},
  };
  for (const auto& c : cases) {
    auto r = check_upload_mime(c.mime);
    EXPECT_EQ(r ? std::string(*r) : r.error().text(), c.outcome) << c.mime;
  }
}

TEST(UploadChecks, FileNames) {
  struct Case {
    std::string name;
    std::string outcome;
  };
  // The directory is cut at the last slash or backslash and outer spaces are trimmed, so "dir/
  // photo one.jpg " gives "photo one.jpg". A name of 180 bytes passes and one of 181 does not.
  // "pictures/" leaves an empty name, which is invalid, and so is a double dot even inside a name.
  // The extension is compared whole and without regard to case: .SVG is refused, .svgz is not.
  const Case cases[] = {
      {"C:\\pictures\\Cat.PNG", "Cat.PNG"},
      {"dir/ photo one.jpg ", "photo one.jpg"},
      {"logo.svgz", "logo.svgz"},
      {std::string(180, 'n'), std::string(180, 'n')},
      {"a/" + std::string(181, 'n'), "invalid input: invalid filename"},
      {"pictures/", "invalid input: invalid filename"},
      {"holiday..png", "invalid input: invalid filename"},
      {"tab\there.png", "invalid input: invalid filename"},
      {"logo.SVG", "invalid input: disallowed file type"},
      {"page.htm", "invalid input: disallowed file type"},
      {"page.HTML", "invalid input: disallowed file type"},
  };
  for (const auto& c : cases) {
    auto r = check_upload_filename(c.name);
    EXPECT_EQ(r ? *r : r.error().text(), c.outcome) << c.name;
  }
}

// ---- uploads ----------------------------------------------------------------------------------

TEST_F(Transfers, UploadEntryPointsCheckBeforeSending) {
  // The real paths in the table have a reply waiting, so a check that let a bad row through would
  // show as a 200 or 201 and not as some other failure.
  api.on("POST", "/uploads/avatar", Reply::json(200, {{"ok", true}}));
  api.on("POST", "/servers/1/icon", Reply::json(200, {{"ok", true}}));
  api.on("POST", "/servers/1/soundboard/sounds/upload", Reply::json(201, {{"id", 3}}));
  api.on("POST", "/uploads/attachment", Reply::json(201, {{"id", 4}}));
  enum class Entry { user, server, multipart };
  struct Case {
    std::string name;
    Entry entry;
    std::string path, part, file_name, mime;
    std::size_t size;
    std::string outcome;
  };
  const std::string sound = "/servers/1/soundboard/sounds/upload";
  // Both size limits are probed one byte above, and the user limit also exactly at it, where the
  // file still passes. Two rows fix the order of the checks, each with a bad path and a bad type
  // at once: the user entry names the type, the multipart entry names the path. The sound and
  // image rows show that an accepted type can still be wrong for the entry or path it is sent to.
  const Case cases[] = {
      {"user asset at its limit", Entry::user, "/uploads/avatar", "avatar", "C:\\pictures\\Cat.PNG", " Image/PNG ",
       kMaxUploadBytes, R"(200 {"ok":true})"},
      {"user asset over it", Entry::user, "/uploads/avatar", "avatar", "a.png", "image/png", kMaxUploadBytes + 1,
       "!invalid input: file too large"},
      {"user asset part name", Entry::user, "/uploads/avatar", "Avatar", "a.png", "image/png", 1,
       "!invalid input: invalid upload field"},
      {"user asset sound", Entry::user, "/uploads/avatar", "banner", "a.mp3", "audio/mpeg", 1,
       "!invalid input: disallowed mime for user asset"},
      {"user asset: type before path", Entry::user, "/nowhere", "avatar", "a.png", "image/bmp", 1,
       "!invalid input: unsupported mime"},
      {"server image over 8 MiB", Entry::server, "/servers/1/icon", "icon", "a.png", "image/png",
       kMaxServerAssetBytes + 1, "!invalid input: file too large"},
      {"server sound over 8 MiB", Entry::server, sound, "file", "a.ogg", "audio/ogg", kMaxServerAssetBytes + 1,
       "!invalid input: file too large"},
      {"image as a sound", Entry::server, sound, "file", "a.png", "image/png", 1,
       "!invalid input: disallowed mime for sound upload"},
      {"sound", Entry::server, sound, "file", "a.ogg", "audio/ogg", 1, R"(201 {"id":3})"},
      {"sound as an image", Entry::server, "/servers/1/icon", "icon", "a.ogg", "audio/ogg", 1,
       "!invalid input: disallowed mime for server asset"},
      {"empty file", Entry::multipart, "/uploads/attachment", "file", "a.txt", "text/plain", 0,
       "!invalid input: empty file"},
      {"path before type", Entry::multipart, "/nowhere", "file", "a.png", "image/bmp", 1,
       "!invalid input: path not allowlisted: /nowhere"},
      {"attachment", Entry::multipart, "/uploads/attachment", "file", "notes.txt", "text/plain", 10, R"(201 {"id":4})"},
  };
  for (const auto& c : cases) {
    // The count at the end of the turn must cover this row alone.
    api.clear_requests();
    // The content is a run of 'b' even for the PNG rows that pass, so acceptance rests on the name
    // and type given and not on the bytes.
    std::string bytes(c.size, 'b');
    // Called on the spot to give one result from three functions, whose return types must
    // therefore agree. The multipart case breaks out to the last return, which leaves no path
    // through the lambda without a value.
    auto result = [&] {
      switch (c.entry) {
        case Entry::user:
          return rt::block_on(runtime, upload_user_asset(c.path, c.part, c.file_name, c.mime, bytes, " tok "));
        case Entry::server:
          return rt::block_on(runtime, upload_server_asset(c.path, c.part, c.file_name, c.mime, bytes, " tok "));
        case Entry::multipart:
          break;
      }
      // This function takes its size limit from the caller; the two above are given none and apply
      // their own.
      return rt::block_on(runtime,
                          http_upload_multipart(c.path, c.part, c.file_name, c.mime, bytes, " tok ", kMaxUploadBytes));
    }();
    EXPECT_EQ(show(result), c.outcome) << c.name;
    // A refused row must send nothing, and an accepted one exactly one request.
    EXPECT_EQ(api.request_count(), c.outcome.starts_with("!") ? 0u : 1u) << c.name;
  }
}

TEST_F(Transfers, TheRequestOnTheWire) {
  api.on("POST", "/uploads/avatar", Reply::json(200, nlohmann::json::object()));
  // The PNG signature holds a byte over 0x7F, a CR LF pair and 0x1A. The zero byte is appended
  // separately because building a string from a literal stops at the first zero. Any text
  // conversion or cut at a zero on the way would change the data compared below.
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes.push_back('\0');
  auto r = rt::block_on(runtime, upload_user_asset("/uploads/avatar", "avatar", "C:\\pictures\\My \"Cat\".PNG",
                                                   " Image/PNG ", bytes, "  tok  "));
  ASSERT_TRUE(r) << r.error().text();
  auto req = api.requests().back();
  EXPECT_EQ(req.header("accept"), "application/json");
  EXPECT_EQ(req.header("user-agent"), "VeltromKesto/0.1.5");
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
  EXPECT_TRUE(req.header("content-type")->starts_with("multipart/form-data; boundary="));
  // Fatal on a mismatch, because the lines after it index the first part.
  ASSERT_EQ(req.parts.size(), 1u);
  EXPECT_EQ(req.parts[0].name, "avatar");
  // The directory is gone and each quote has a backslash before it, since a bare quote would end
  // the filename parameter of the part's header.
  EXPECT_EQ(req.parts[0].filename, "My \\\"Cat\\\".PNG");
  // check_upload_mime keeps "Image/PNG" as written, so the lower case comes in when the part is
  // written, as in the MultipartWriter test.
  EXPECT_EQ(req.parts[0].content_type, "image/png");
  EXPECT_EQ(req.parts[0].data, bytes);
}

TEST_F(Transfers, FieldsAndAnOptionalFile) {
  api.on("POST", "/reports", Reply::json(201, {{"id", 1}}));
  TextFields fields{{"category", " spam "}, {"description", "çok kötü"}};
  // An empty file is accepted here, while http_upload_multipart refuses one with "empty file".
  auto r = rt::block_on(
      runtime, http_upload_multipart_files("/reports", fields, UploadFile{"file", "shot.png", "image/png", ""}, "t"));
  EXPECT_EQ(show(r), R"(201 {"id":1})");
  auto parts = api.requests().back().parts;
  // Two fields and the file make three parts, with the fields first and in the order given. Field
  // values are not trimmed: " spam " arrives with both spaces.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name + "=" + parts[0].data, "category= spam ");
  EXPECT_EQ(parts[1].name + "=" + parts[1].data, "description=çok kötü");
  EXPECT_EQ(parts[2].filename, "shot.png");
  EXPECT_EQ(parts[2].data, "");

  // Without a file the request holds just the two fields.
  r = rt::block_on(runtime, http_upload_multipart_files("/reports", fields, std::nullopt, "t"));
  EXPECT_EQ(api.requests().back().parts.size(), 2u);
  r = rt::block_on(
      runtime,
      http_upload_multipart_files(
          "/reports", fields, UploadFile{"file", "shot.png", "image/png", std::string(kMaxUploadBytes + 1, 'x')}, "t"));
  EXPECT_EQ(show(r), "!invalid input: file too large");
  // text/plain would pass as a type, so this refusal comes from the .html in the name.
  r = rt::block_on(
      runtime, http_upload_multipart_files("/reports", fields, UploadFile{"file", "x.html", "text/plain", "x"}, "t"));
  EXPECT_EQ(show(r), "!invalid input: disallowed file type");
}

TEST_F(Transfers, EveryStatusComesBackOnce) {
  struct Case {
    Reply reply;
    std::string outcome;
  };
  // Two quotes around 1,999,998 letters make a JSON string of exactly 2,000,000 bytes, the largest
  // body accepted. The last row adds one space, which leaves the JSON valid, so its refusal is due
  // to size alone.
  const std::string exactly = std::string("\"") + std::string(2'000'000 - 2, 'j') + "\"";
  // An HTTP error status is still a result and not an error: the 401 keeps its JSON body for the
  // caller. An empty body and one that is not JSON both come back as {}.
  const Case cases[] = {
      {Reply::status_only(204), "204 {}"},
      {Reply::text(500, "<html>down</html>", "text/html"), "500 {}"},
      {Reply::json(401, {{"message", "expired"}}), R"(401 {"message":"expired"})"},
      {Reply::text(200, exactly, "application/json"), "200 " + exactly},
      {Reply::text(200, exactly + " ", "application/json"), "!invalid input: response too large"},
  };
  for (const auto& c : cases) {
    api.clear_requests();
    api.enqueue("POST", "/uploads/attachment", c.reply);
    auto r = rt::block_on(runtime, http_upload_multipart("/uploads/attachment", "file", "a.txt", "text/plain", "x", "t",
                                                         kMaxUploadBytes));
    // Sixty characters tell the rows apart and keep a failure from printing two megabytes.
    EXPECT_EQ(show(r).substr(0, 60), c.outcome.substr(0, 60));
    // One request even after the 500 and the 401: neither is retried.
    EXPECT_EQ(api.request_count(), 1u);
  }
  const test::ClosedPort closed;
  // From here on nothing reaches the fake. The two functions word a failed connection differently,
  // "upload failed" and "request failed", and just that prefix is compared because the rest
  // depends on the connection error.
  set_api_base_url(closed.url("https"));
  auto r = rt::block_on(
      runtime, http_upload_multipart("/uploads/attachment", "file", "a.txt", "text/plain", "x", "t", kMaxUploadBytes));
  EXPECT_TRUE(show(r).starts_with("!internal: upload failed: ")) << show(r);
  r = rt::block_on(runtime, http_upload_multipart_files("/reports", {}, std::nullopt, "t"));
  EXPECT_TRUE(show(r).starts_with("!internal: request failed: ")) << show(r);
}

TEST(MultipartWriter, LowerCasesTheMediaType) {
  // The result is empty unless there is text on both sides of a slash with no space inside, as the
  // three refusals show.
  EXPECT_EQ(multipart_content_type("Image/PNG"), "image/png");
  EXPECT_FALSE(multipart_content_type("image"));
  EXPECT_FALSE(multipart_content_type("image/"));
  EXPECT_FALSE(multipart_content_type("im age/png"));
}

// ---- download ---------------------------------------------------------------------------------

std::string show(const std::expected<Download, core::CommandError>& r) {
  // A success shows the type and the byte count in place of the body: "png!" as image/png gives
  // "image/png 4". An empty type leaves the space in front, as in " 1".
  if (!r) return std::string("!").append(r.error().text());
  return r->content_type + " " + std::to_string(r->bytes.size());
}

TEST_F(Transfers, DownloadStatusesAndContentTypes) {
  struct Case {
    Reply reply;
    std::string outcome;
  };
  // The type is cut at the first ";" and keeps its case. One with bytes outside ASCII becomes
  // application/octet-stream, but one that is empty, or empty after the cut, stays empty. A 206
  // counts as success. The markup types are refused after the cut, so a charset does not hide
  // text/html.
  const Case cases[] = {
      {Reply::text(200, "png!", "image/png; charset=binary"), "image/png 4"},
      {Reply::text(206, "pn", "IMAGE/PNG"), "IMAGE/PNG 2"},
      {Reply::text(200, "x", "image/p\xC3\xA9ng"), "application/octet-stream 1"},
      {Reply::text(200, "x", ";charset=x"), " 1"},
      {Reply::text(200, "x", ""), " 1"},
      {Reply::text(200, "", "text/plain"), "text/plain 0"},
      {Reply::json(404, {{"message", "gone"}}), "!invalid input: download failed: HTTP 404"},
      {Reply::json(401, nlohmann::json::object()), "!invalid input: download failed: HTTP 401"},
      {Reply::text(200, "<svg/>", "image/svg+xml"), "!invalid input: unsafe content type"},
      {Reply::text(200, "<p>", "text/html; charset=utf-8"), "!invalid input: unsafe content type"},
      {Reply::text(200, "<a/>", "application/xml"), "!invalid input: unsafe content type"},
      {Reply::text(200, "<a/>", "text/xml"), "!invalid input: unsafe content type"},
      {Reply::text(200, "<a/>", "application/xhtml+xml"), "!invalid input: unsafe content type"},
  };
  for (const auto& c : cases) {
    api.clear_requests();
    api.enqueue("GET", "/files/attachments/photo.png", c.reply);
    auto r = rt::block_on(runtime, http_download(" photo.png", " tok "));
    EXPECT_EQ(show(r), c.outcome) << c.outcome;
    // Fatal, so that the code after the loop can rely on a recorded request.
    ASSERT_EQ(api.request_count(), 1u);
  }
  // The request of the last row, which nothing has cleared since. Its target shows that the space
  // before the file name was trimmed, and its authorization that the token was too.
  auto req = api.requests().back();
  EXPECT_EQ(req.target, "/files/attachments/photo.png");
  EXPECT_EQ(req.header("accept"), "*/*");
  EXPECT_EQ(req.header("user-agent"), "VeltromKesto/0.1.5");
  EXPECT_EQ(req.header("authorization"), "Bearer tok");
}

TEST(DownloadContentType, WithoutAHeaderTheDefault) {
  // (The fake service always sends a Content-Type with a body.)
  EXPECT_EQ(download_content_type(std::nullopt), "application/octet-stream");
  // Spaces go on both sides of the type once the parameter is cut. Of the control characters tried
  // here, DEL brings the default while a tab inside is kept.
  EXPECT_EQ(download_content_type(" video/mp4 ; codecs=x"), "video/mp4");
  EXPECT_EQ(download_content_type("a\x7F"), "application/octet-stream");
  EXPECT_EQ(download_content_type("a\tb"), "a\tb");
}

TEST_F(Transfers, DownloadLimitAndFailures) {
  // The limit is inclusive: 52,428,800 bytes, which is 50 times 1024 times 1024, arrive whole, and
  // one more byte is refused.
  api.enqueue("GET", "/files/attachments/big.zip",
              Reply::text(200, std::string(kMaxDownloadBytes, 'z'), "application/zip"));
  EXPECT_EQ(show(rt::block_on(runtime, http_download("big.zip", "t"))), "application/zip 52428800");
  api.enqueue("GET", "/files/attachments/big.zip",
              Reply::text(200, std::string(kMaxDownloadBytes + 1, 'z'), "application/zip"));
  EXPECT_EQ(show(rt::block_on(runtime, http_download("big.zip", "t"))), "!invalid input: download too large");

  // The connection ends after 10 of 1000 bytes, when the head has already been accepted. The error
  // therefore speaks of the body, unlike the "download failed" of a connection that was not made.
  api.enqueue("GET", "/files/attachments/cut.zip",
              Reply::text(200, std::string(1000, 'z'), "application/zip").cut_body_after(10));
  EXPECT_TRUE(show(rt::block_on(runtime, http_download("cut.zip", "t"))).starts_with("!internal: download body: "));

  // The downloads above are on record too, and the count after the bad name must be zero.
  api.clear_requests();
  EXPECT_EQ(show(rt::block_on(runtime, http_download("../etc/passwd", "t"))),
            "!invalid input: invalid attachment filename");
  EXPECT_EQ(api.request_count(), 0u);

  const test::ClosedPort closed;
  set_api_base_url(closed.url("https"));
  EXPECT_TRUE(show(rt::block_on(runtime, http_download("a.png", "t"))).starts_with("!internal: download failed: "));
}

TEST_F(Transfers, ARefusedHeadLeavesTheBodyUnread) {
  api.on("GET", "/auth/me", Reply::text(200, std::string(1 << 20, 'b'), "text/plain"));
  auto client = build_http_client(std::chrono::seconds(10));
  ASSERT_TRUE(client);
  HttpRequest request;
  request.url = api_url("/auth/me");
  std::size_t seen_status = 0;
  // Returning false ends the exchange after the head. The lambda writes to a local by reference,
  // which holds because perform returns its result before that local goes out of scope.
  request.accept_head = [&](const HttpResponse& head) {
    seen_status = head.status;
    return false;
  };
  auto r = (*client)->perform(request, 16);  // a limit the body would break
  ASSERT_TRUE(r);
  // The refusal is a normal result with status and headers but an empty body. Had the 1 MiB body
  // been read, the limit of 16 bytes would have made it an error.
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(seen_status, 200u);
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_EQ(r->body, "");
}

}  // namespace
