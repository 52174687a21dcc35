// server_upload_asset as the page calls it, against the local fake of the service: the kinds and
// their paths, the sound query, the array form, the strict base64 forms and the size bounds (all
// refused before any token request), the status texts, and the resend after 401 with the same
// bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/server_upload.hpp"
#include "fetch_fixture.hpp"
#include "session/session_manager.hpp"

namespace veltrom::test {
namespace {

// Tests go through upload() or through the fixture's ok() and err(). upload() suits calls answered
// by the fake's default reply, the other two suit replies queued with api.enqueue. A test signs in
// itself, so that one can leave it out and check the call without a session.
class ServerUpload : public FetchTest {
 protected:
  ServerUpload() : FetchTest("server_upload_asset") {}

  // The args object: a valid icon upload of "hi" with these members replacing the defaults.
  static std::string args(std::string_view kind = R"("icon")", std::string_view data = R"("aGk=")",
                          std::string_view mime = R"("image/png")", std::string_view server = "5",
                          std::string_view extra = "") {
    // The parameters are raw JSON, quotes included, which lets a test pass a value of the wrong
    // type, such as 5.0 for serverId. extra goes in just before the closing braces and has to
    // bring its own leading comma. The default data aGk= is two bytes, hence the size 2 in the
    // expected strings that use it.
    return std::string(R"({"args":{"serverId":)") + std::string(server) + R"(,"kind":)" + std::string(kind) +
           R"(,"filename":"a.png","mime":)" + std::string(mime) + R"(,"dataB64":)" + std::string(data) +
           std::string(extra) + "}}";
  }
  static std::string sound(std::string_view extra) {
    // An audio type is needed: soundboard with the default image/png is refused as a disallowed
    // mime.
    return args(R"("soundboard")", R"("aGk=")", R"("audio/mpeg")", "5", extra);
  }

  // "<target> <part name> <file name> <type> <size>" of the one upload, or "! <error>" (a failed
  // call uploads nothing).
  std::string upload(const std::string& call_args) {
    // Without this, uploads of earlier cases in the same test would still be counted, and the
    // check for exactly one request would fail.
    api.clear_requests();
    auto answer = call("server_upload_asset", call_args);
    auto requests = sent();
    if (!answer) {
      // Arguments can be about 14 MB long, so the message shows their first 200 characters.
      EXPECT_TRUE(requests.empty()) << call_args.substr(0, 200);
      return "! " + answer.error();
    }
    // The fake's default answer, wrapped with its status. A test that queues another reply has to
    // use ok() or err() instead, or this line fails.
    EXPECT_EQ(*answer, R"({"body":{"ok":true},"status":200})");
    // The counts are checked before [0] is used; the text returned here matches no expected
    // string, so the case fails with its arguments shown.
    if (requests.size() != 1 || requests[0].parts.size() != 1) return "unexpected requests";
    const RecordedPart& p = requests[0].parts[0];
    // Gives the size rather than the content; the bytes themselves are compared in
    // AResendAfter401SendsTheSameBytes.
    return requests[0].target + " " + p.name + " " + p.filename + " " + p.content_type + " " +
           std::to_string(p.data.size());
  }

  void check_uploads(const std::vector<Case>& cases) {
    // The cases share one session and run in order; op holds the call's arguments and want the
    // string upload() returns.
    for (const Case& c : cases) EXPECT_EQ(upload(c.op), c.want) << c.op.substr(0, 200);
  }
};

// The kind is trimmed and compared without regard to case, so " ICON " works, but role_icon is not
// taken for role-icon. Paths take two forms: under /servers/5 for icon, banner, the splashes and
// sounds, and under /uploads with serverId in the query for emoji, sticker and role-icon. The part
// is named icon for the icon and file for the other kinds.
TEST_F(ServerUpload, KindsPathsAndFields) {
  sign_in();
  check_uploads({
      {args(R"(" ICON ")"), "/servers/5/icon icon a.png image/png 2"},
      {args(R"("Banner")"), "/servers/5/banner file a.png image/png 2"},
      {args(R"("splash")"), "/servers/5/splash file a.png image/png 2"},
      {args(R"("discovery-splash")"), "/servers/5/discovery-splash file a.png image/png 2"},
      {args(R"("emoji")", R"("aGk=")", R"("image/gif")"), "/uploads/emoji?serverId=5 file a.png image/gif 2"},
      {args(R"("sticker")"), "/uploads/sticker?serverId=5 file a.png image/png 2"},
      {args(R"("Role-Icon")"), "/uploads/role-icon?serverId=5 file a.png image/png 2"},
      {sound(""), "/servers/5/soundboard/sounds/upload file a.png audio/mpeg 2"},
      {args(R"("role_icon")"), "! invalid input: invalid asset kind"},
      {args(R"("avatar")"), "! invalid input: invalid asset kind"},
      {args(R"("")"), "! invalid input: invalid asset kind"},
      {args(R"("icon")", R"("aGk=")", R"("image/png")", "0"), "! invalid input: invalid serverId"},
      // The id is checked before the kind.
      {args(R"("avatar")", R"("aGk=")", R"("image/png")", "-3"), "! invalid input: invalid serverId"},
      // The REST client's checks of the type, the file and the path.
      {args(R"("soundboard")"), "! invalid input: disallowed mime for sound upload"},
      {args(R"("emoji")", R"("aGk=")", R"("audio/mpeg")"), "! invalid input: disallowed mime for server asset"},
      {args(R"("icon")", R"("")"), "! invalid input: empty file"},
      {args(R"("icon")", R"("  ")"), "! invalid input: empty file"},
  });
}

// Name and emoji are trimmed and percent-encoded; a name that is null or all blanks adds nothing
// to the query. The limits apply before encoding: four trumpets are 4 x 4 = 16 bytes of UTF-8, 48
// characters once encoded, and pass, while an x added to them makes 17 bytes and is refused.
TEST_F(ServerUpload, TheSoundQuery) {
  sign_in();
  // The longest name accepted. One more n makes 101 and is refused; the blanks around that case do
  // not matter, since trimming still leaves 101.
  const std::string name100(100, 'n');
  check_uploads({
      {sound(R"(,"metaName":" Air horn ")"),
       "/servers/5/soundboard/sounds/upload?name=Air%20horn file a.png audio/mpeg 2"},
      {sound(R"(,"metaName":"   ")"), "/servers/5/soundboard/sounds/upload file a.png audio/mpeg 2"},
      {sound(R"(,"metaName":null,"metaEmoji":null)"), "/servers/5/soundboard/sounds/upload file a.png audio/mpeg 2"},
      {sound(R"(,"metaName":")" + name100 + "\""),
       "/servers/5/soundboard/sounds/upload?name=" + name100 + " file a.png audio/mpeg 2"},
      {sound(R"(,"metaName":" )" + name100 + "n \""), "! invalid input: sound name too long"},
      {sound(R"(,"metaEmoji":"🎺")"), "/servers/5/soundboard/sounds/upload?emoji=%F0%9F%8E%BA file a.png audio/mpeg 2"},
      {sound(R"(,"metaEmoji":"🎺🎺🎺🎺")"),
       "/servers/5/soundboard/sounds/upload?emoji=" + std::string("%F0%9F%8E%BA%F0%9F%8E%BA%F0%9F%8E%BA%F0%9F%8E%BA") +
           " file a.png audio/mpeg 2"},
      {sound(R"(,"metaEmoji":"🎺🎺🎺🎺x")"), "! invalid input: sound emoji too long"},
      {sound(R"(,"metaName":"a/b","metaEmoji":" x ")"),
       "/servers/5/soundboard/sounds/upload?name=a%2Fb&emoji=x file a.png audio/mpeg 2"},
      // The name is checked before the emoji, and both before the file.
      {sound(R"(,"metaName":")" + name100 + R"(n","metaEmoji":"xxxxxxxxxxxxxxxxx")"),
       "! invalid input: sound name too long"},
      // Each dot goes out as %2E, so two in a row never reach the path.
      {sound(R"(,"metaName":"a..b")"), "/servers/5/soundboard/sounds/upload?name=a%2E%2Eb file a.png audio/mpeg 2"},
      // Other kinds ignore the sound's fields.
      {args(R"("banner")", R"("aGk=")", R"("image/png")", "5", R"(,"metaName":")" + std::string(500, 'x') + "\""),
       "/servers/5/banner file a.png image/png 2"},
  });
}

// The args may come as an object or as an array in the order serverId, kind, filename, mime,
// dataB64, metaName, metaEmoji. The last two may be left out, so five or six elements pass; four
// are too few and eight too many. A null in sixth place skips the name and still lets the emoji
// follow.
TEST_F(ServerUpload, ReadingTheArguments) {
  sign_in();
  // Errors in the shape or types of the arguments carry this prefix, while values that were read
  // and then refused give "invalid input: ".
  const std::string prefix = "! invalid args `args` for command `server_upload_asset`: ";
  check_uploads({
      {R"({"args":[5,"icon","a.png","image/png","aGk="]})", "/servers/5/icon icon a.png image/png 2"},
      {R"({"args":[5,"soundboard","a.mp3","audio/mpeg","aGk=","Horn"]})",
       "/servers/5/soundboard/sounds/upload?name=Horn file a.mp3 audio/mpeg 2"},
      {R"({"args":[5,"soundboard","a.mp3","audio/mpeg","aGk=",null,"x"]})",
       "/servers/5/soundboard/sounds/upload?emoji=x file a.mp3 audio/mpeg 2"},
      {R"({"args":[5,"icon","a.png","image/png"]})",
       prefix + "invalid length 4, expected struct ServerUploadArgs with 7 elements"},
      {R"({"args":[5,"icon","a.png","image/png","aGk=",null,null,null]})",
       prefix + "invalid length 8, expected fewer elements in array"},
      {R"({"args":{"serverId":5,"kind":"icon","filename":"a.png","mime":"image/png"}})",
       prefix + "missing field `dataB64`"},
      {R"({"args":{"kind":"icon"}})", prefix + "missing field `serverId`"},
      // Keys are read in byte order: dataB64 before serverId.
      {R"({"args":{"serverId":"5","dataB64":5}})", prefix + "invalid type: integer `5`, expected a string"},
      {args(R"("icon")", R"("aGk=")", R"("image/png")", "5.0"),
       prefix + "invalid type: floating point `5.0`, expected i64"},
      {sound(R"(,"metaName":5)"), prefix + "invalid type: integer `5`, expected a string"},
      {R"({"args":"icon"})", prefix + "invalid type: string \"icon\", expected struct ServerUploadArgs"},
      {"{}",
       "! invalid args `args` for command `server_upload_asset`: command server_upload_asset missing required "
       "key args"},
  });
}

// Blanks and line ends around the text are dropped, but inside it they are refused. Padding must
// be exact, and the bits left unused must be zero: the k in aGk= is 36, binary 100100, ending in
// two zero bits, while the l in aGl= is 37, 100101, and is refused. The B in aB== fails likewise,
// with four unused bits. The alphabet is the one with + and /, not - and _.
TEST_F(ServerUpload, StrictBase64Forms) {
  sign_in();
  check_uploads({
      {args(R"("icon")", R"(" \naGk=\r\n ")"), "/servers/5/icon icon a.png image/png 2"},
      {args(R"("icon")", R"("aGVsbG8h")"), "/servers/5/icon icon a.png image/png 6"},
      {args(R"("icon")", R"("aA==")"), "/servers/5/icon icon a.png image/png 1"},
      {args(R"("icon")", R"("+/8=")"), "/servers/5/icon icon a.png image/png 2"},
      {args(R"("icon")", R"("aG\nk=")"), "! invalid input: invalid file encoding"},
      {args(R"("icon")", R"("aG k=")"), "! invalid input: invalid file encoding"},
      {args(R"("icon")", R"("aGk")"), "! invalid input: invalid file encoding"},
      {args(R"("icon")", R"("aGk==")"), "! invalid input: invalid file encoding"},
      {args(R"("icon")", R"("aA=")"), "! invalid input: invalid file encoding"},
      {args(R"("icon")", R"("aGl=")"), "! invalid input: invalid file encoding"},
      {args(R"("icon")", R"("aB==")"), "! invalid input: invalid file encoding"},
      {args(R"("icon")", R"("a=Gk")"), "! invalid input: invalid file encoding"},
      {args(R"("icon")", R"("-_8=")"), "! invalid input: invalid file encoding"},
  });
}

// Every argument failure comes before the token: with an expired access token nothing, not even a
// refresh, is requested.
TEST_F(ServerUpload, ArgumentsAreRefusedBeforeAnyTokenRequest) {
  sign_in("a.eyJleHAiOjB9.c");                                         // expired: the first token request refreshes it
  // The last character is a blank, so the bound counts the text as sent, before trimming:
  // over_bound holds the same base64 with one more blank and is refused.
  const std::string at_bound = std::string(4 * 3'495'269, 'A') + " ";  // 13,981,077 bytes
  const std::string over_bound = at_bound + " ";                       // 13,981,078 bytes
  // Ties the hand-written numbers to the constant, so a changed limit stops the test here instead
  // of letting it probe beside the edge.
  ASSERT_EQ(at_bound.size(), commands::kMaxServerUploadBase64Bytes);
  check_uploads({
      {args(R"("icon")", "\"" + over_bound + "\""), "! invalid input: file too large"},
      {args(R"("icon")", R"("aGk")"), "! invalid input: invalid file encoding"},
      {args(R"("avatar")"), "! invalid input: invalid asset kind"},
      {args(R"("icon")", R"("aGk=")", R"("image/png")", "0"), "! invalid input: invalid serverId"},
      {sound(R"(,"metaEmoji":"xxxxxxxxxxxxxxxxx")"), "! invalid input: sound emoji too long"},
  });
  EXPECT_EQ(api.count("POST", "/auth/refresh"), 0u);

  // The bound itself passes: the token is refreshed, and the REST client refuses the decoded
  // 10,485,807 bytes as above the 8 MiB of a server asset.
  EXPECT_EQ(upload(args(R"("icon")", "\"" + at_bound + "\"")), "! invalid input: file too large");
  // The count tells the two refusals apart: the error text is the same as for over_bound, but one
  // refresh shows that this call got past the argument checks.
  EXPECT_EQ(api.count("POST", "/auth/refresh"), 1u);
}

TEST_F(ServerUpload, DecodedSizeBounds) {
  sign_in();
  // "AAAA" decodes to three bytes, "AAA=" to two: 8,388,608 bytes in all, then one more.
  const std::string groups(4 * 2'796'202, 'A');
  // The 2,796,202 groups give 8,388,606 bytes and the last two make 8,388,608, exactly 8 x 1024 x
  // 1024, which is still accepted.
  EXPECT_EQ(upload(args(R"("icon")", "\"" + groups + "AAA=\"")), "/servers/5/icon icon a.png image/png 8388608");
  // Three bytes at the end instead of two make 8,388,609, one above the limit, although the base64
  // text is as long as the accepted one. The decoded size decides.
  EXPECT_EQ(upload(args(R"("icon")", "\"" + groups + "AAAA\"")), "! invalid input: file too large");
}

// A message that is a JSON string is used as it stands, followed by the status; an empty one
// leaves two blanks after the colon. No message, a message of another type or a body that is not
// JSON gives "upload failed".
TEST_F(ServerUpload, StatusesOf400AndAboveReject) {
  sign_in();
  const struct {
    Reply reply;
    std::string want;
  } cases[] = {
      {Reply::json(413, {{"message", "Too large"}}), "invalid input: Too large (413)"},
      {Reply::status_only(500), "invalid input: upload failed (500)"},
      {Reply::text(502, "<html>bad gateway</html>", "text/html"), "invalid input: upload failed (502)"},
      {Reply::json(400, {{"message", 5}}), "invalid input: upload failed (400)"},
      {Reply::json(400, {{"message", ""}}), "invalid input:  (400)"},
      {Reply::json(403, {{"error", "forbidden"}}), "invalid input: upload failed (403)"},
  };
  for (const auto& c : cases) {
    // Queued just before the call that uses it, so that reply and expectation stay paired.
    api.enqueue("POST", "/servers/5/icon", c.reply);
    EXPECT_EQ(err("server_upload_asset", args()), c.want);
  }
  // Success returns the service's JSON under body with the real status beside it; a 204 without
  // content gives an empty object, so body is present in both cases.
  api.enqueue("POST", "/servers/5/icon", Reply::json(200, {{"icon", "i.png"}}));
  EXPECT_EQ(ok("server_upload_asset", args()), R"({"body":{"icon":"i.png"},"status":200})");
  api.enqueue("POST", "/servers/5/icon", Reply::status_only(204));
  EXPECT_EQ(ok("server_upload_asset", args()), R"({"body":{},"status":204})");
}

TEST_F(ServerUpload, AResendAfter401SendsTheSameBytes) {
  sign_in();
  // Two replies are queued for one path: the 401 answers the first upload, the 201 the resend. The
  // caller sees the second answer alone.
  api.enqueue("POST", "/uploads/emoji", Reply::status_only(401));
  api.enqueue("POST", "/uploads/emoji", Reply::json(201, {{"url", "/uploads/e.png"}}));
  EXPECT_EQ(ok("server_upload_asset", args(R"("emoji")", R"("aGVsbG8h")")),
            R"({"body":{"url":"/uploads/e.png"},"status":201})");
  auto requests = sent();
  // ASSERT, because both entries are indexed below; the exact count also rules out a third
  // attempt.
  ASSERT_EQ(requests.size(), 2u);
  // The different tokens show that a refresh took place between the two uploads and that the
  // resend uses its result.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer first");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer fresh");
  // Both uploads must agree in target and in their one part, with aGVsbG8h decoded to hello! both
  // times, so a resend with an empty or half-read body would fail here.
  for (const auto& r : requests) {
    EXPECT_EQ(r.target, "/uploads/emoji?serverId=5");
    ASSERT_EQ(r.parts.size(), 1u);
    EXPECT_EQ(r.parts[0].name, "file");
    EXPECT_EQ(r.parts[0].filename, "a.png");
    EXPECT_EQ(r.parts[0].data, "hello!");
  }

  // A second 401 stands, and rejects like any status of 400 or above.
  api.clear_requests();
  api.enqueue("POST", "/servers/5/icon", Reply::status_only(401));
  api.enqueue("POST", "/servers/5/icon", Reply::json(401, {{"message", "expired"}}));
  // The message comes from the second reply; the first 401 carries none and would have given
  // "upload failed (401)".
  EXPECT_EQ(err("server_upload_asset", args()), "invalid input: expired (401)");
  EXPECT_EQ(api.count("POST", "/servers/5/icon"), 2u);

  // A failed forced refresh ends the call without a second upload.
  api.clear_requests();
  api.enqueue("POST", "/servers/5/icon", Reply::status_only(401));
  // The refresh itself is answered with 401, which makes the result "session expired" rather than
  // a text built from the upload's status. One queued reply for the icon path is enough, since no
  // resend follows.
  api.enqueue("POST", "/auth/refresh", Reply::status_only(401));
  EXPECT_EQ(err("server_upload_asset", args()), "invalid input: session expired");
  EXPECT_EQ(api.count("POST", "/servers/5/icon"), 1u);
}

TEST_F(ServerUpload, ASessionChangeDuringTheUploadDropsTheAnswer) {
  sign_in();
  // The handler ends the session while the upload is being answered, so the 201 reaches a call
  // whose session is gone. The error has to win over the successful status, and the banner in the
  // reply must not reach the caller.
  api.on("POST", "/servers/5/banner", [this](const RecordedRequest&) {
    session::clear_session(*state_.sessions);
    return Reply::json(201, {{"banner", "b.png"}});
  });
  EXPECT_EQ(err("server_upload_asset", args(R"("banner")")), "invalid input: session changed");
}

TEST_F(ServerUpload, WithoutASessionTheArgumentsAreStillCheckedFirst) {
  // There is no sign_in in this test. The bad serverId must be named although the missing session
  // would fail the call too; with valid arguments the session error takes its place.
  EXPECT_EQ(err("server_upload_asset", args(R"("icon")", R"("aGk=")", R"("image/png")", "0")),
            "invalid input: invalid serverId");
  EXPECT_EQ(err("server_upload_asset", args()), "invalid input: session expired");
  // Covers both calls: without a session neither an upload nor a refresh goes out.
  EXPECT_EQ(api.request_count(), 0u);
}

}  // namespace
}  // namespace veltrom::test
