// trust_fetch as the page calls it, against the local fake of the service: the operations'
// requests (JSON and multipart), their checks, the single send, and the reader's forms and texts.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "commands/trust_cmds.hpp"
#include "fetch_fixture.hpp"
#include "json/write.hpp"
#include "ops/request.hpp"
#include "runtime/runtime.hpp"
#include "session/http/upload.hpp"

namespace veltrom::test {
namespace {

// Two ways to test an operation: check() and its relatives run the whole command against the fake
// service, while read() and built() stop at the request value and send nothing. The second way
// needs no session.
class TrustFetch : public FetchTest {
 protected:
  TrustFetch() : FetchTest("trust_fetch") {}

  // The operation read from its JSON text, as trust_fetch reads it.
  static ops::Operation read(std::string_view op_json) {
    // op_json must be valid JSON; a text that is meant to fail in the parser does not belong here.
    auto parsed = json::parse(op_json);
    EXPECT_TRUE(parsed) << op_json;
    auto op = ops::read_operation(commands::trust_ops(), *parsed);
    // ASSERT macros cannot be used in a function that returns a value, so an unreadable operation
    // leaves by exception. GoogleTest reports that as a failure, and TheReaderForms relies on it
    // with EXPECT_NO_THROW.
    if (!op) throw std::runtime_error(std::string(op_json) + ": " + op.error().text);
    return std::move(*op);
  }
  // "METHOD path body" of the JSON request an operation builds ("-": no body), or "! <error>".
  static std::string built(std::string_view op_json) {
    // Runs the operation's checks and builds its request with a default frame. A refused check
    // comes back as text, so one table can hold requests and errors alike.
    auto request = ops::build_request(read(op_json), ops::Frame{});
    if (!request) return "! " + request.error().text();
    std::string line = std::string(session::http::method_name(request->method)) + " " + request->path + " ";
    // A request with no body gives "-", while a body that is JSON null gives "null"; the two must
    // stay apart.
    return line + (request->body ? json::to_compact(*request->body) : "-");
  }
  // An evidence file object of that name, type and base64 text.
  static std::string file(std::string_view name, std::string_view mime, std::string_view data) {
    // The parts are put in as they are, without JSON escaping. A name with a quote or backslash
    // has to be passed in already escaped.
    return R"({"filename":")" + std::string(name) + R"(","mime":")" + std::string(mime) + R"(","dataB64":")" +
           std::string(data) + R"("})";
  }
};

// An upload is described as file[name|type]=size, the size being that of the decoded bytes: "aGk="
// is "hi", 2 bytes. An empty base64 text is a valid file of 0 bytes.
TEST_F(TrustFetch, OperationsThatReachTheService) {
  // The "op" tag may stand after the other members, and an array gives the tag first and then the
  // fields in their declared order. The two large integers lie one past the ends of the 64-bit
  // types: 18446744073709551616 is 2^64, and the negative one is one below the smallest signed
  // value. White space around a base64 text is dropped, so " aGVsbG8h\n" still decodes to 6 bytes.
  check({
      {R"({"op":"createReport","body":{"b":1,"a":[1,2]}})", R"(POST /reports {"a":[1,2],"b":1})"},
      {R"({"op":"createReport","body":null})", "POST /reports null"},
      // An integer that no 64-bit type holds goes on as written.
      {R"({"op":"createReport","body":{"n":18446744073709551616,"m":-9223372036854775809}})",
       R"(POST /reports {"m":-9223372036854775809,"n":18446744073709551616})"},
      {R"({"body":"x","op":"createReport"})", R"(POST /reports "x")"},
      {R"(["createReport",[1,2]])", "POST /reports [1,2]"},
      {R"({"op":"uploadAvatar","file":)" + file("me.png", "image/png", "aGk=") + "}",
       "POST /uploads/avatar file[me.png|image/png]=2 bytes"},
      // The file name's last segment; the part's type as the multipart writer puts it, lower-cased.
      {R"(["uploadAvatar",["C:\\pics\\cat.PNG","Image/PNG"," aGVsbG8h\n"]])",
       "POST /uploads/avatar file[cat.PNG|image/png]=6 bytes"},
      {R"({"op":"uploadAvatar","file":)" + file("me.png", "image/png", "") + "}",
       "POST /uploads/avatar file[me.png|image/png]=0 bytes"},
  });
}

// Rows with two faults fix the order of the checks. In the first, both the method " GET" and the
// path "/e2e/x" are wrong, and the method is named, so it is checked first. The method is matched
// without regard to case but is not trimmed.
TEST_F(TrustFetch, ChecksInTheirOrderThenTheSend) {
  // 252 + 2 = 254 bytes, the longest email that passes guestClaimStart. One more x is refused, and
  // so is an empty one. guestClaim does not apply this rule to its email: "no at sign" goes out.
  const std::string e254 = std::string(252, 'e') + "@x";
  // 6 + 250 = 256 bytes, the longest path that passes; the row that adds one more k is refused.
  const std::string p256 = "/e2ee/" + std::string(250, 'k');
  // One character over the bound on the base64 text. The answer is "file too large" and not
  // "invalid file encoding", which shows that the length is looked at before anything is decoded.
  const std::string a_too_long(13'981'078, 'A');
  // The bound is 64 above 10,485,760 * 4 / 3 = 13,981,013 in whole numbers. This length leaves a
  // remainder of 1 when divided by 4, which no base64 text can have, so passing the bound shows as
  // an encoding error.
  const std::string a_longest(13'981'077, 'A');  // passes the bound, but is no whole base64 text
  // A path passes several checks, and the text tells which one stopped it. ".." is refused as an
  // e2ee path even between encoded slashes; "/e2ee/a%2Fb" gets past that and fails as an API path,
  // though the same %2F is accepted in a query. The \b, \r and \n in these rows are JSON escapes,
  // so the path really holds control bytes. Passwords of 5 and 101 characters are refused and one
  // of 6 passes. Base64 must have its padding and no inner space. A bug report goes out as form
  // fields even without a file.
  check({
      {R"({"op":"e2eeRequest","method":" GET","path":"/e2e/x"})", "! invalid input: invalid method"},
      {R"({"op":"e2eeRequest","method":"HEAD","path":"/e2ee/x"})", "! invalid input: invalid method"},
      {R"({"op":"e2eeRequest","method":"get","path":"/e2e/keys"})", "! invalid input: invalid e2ee path"},
      {R"({"op":"e2eeRequest","method":"get","path":"/E2EE/keys"})", "! invalid input: invalid e2ee path"},
      {R"({"op":"e2eeRequest","method":"get","path":"/e2ee/a/../b"})", "! invalid input: invalid e2ee path"},
      {R"({"op":"e2eeRequest","method":"get","path":")" + p256 + R"(k"})", "! invalid input: invalid e2ee path"},
      {R"({"op":"e2eeRequest","method":"get","path":")" + p256 + R"("})", "GET " + p256 + " -"},
      {R"({"op":"e2eeRequest","method":"patch","path":"/e2ee/"})", "PATCH /e2ee/ -"},
      {R"({"op":"e2eeRequest","method":"get","path":"/e2ee/keys?device=a%2Fb"})", "GET /e2ee/keys?device=a%2Fb -"},
      // The allowlist holds the page's path to what a URL path carries as it is.
      {R"({"op":"e2eeRequest","method":"get","path":"/e2ee/a%2F..%2Fb"})", "! invalid input: invalid e2ee path"},
      {R"({"op":"e2eeRequest","method":"get","path":"/e2ee/a%2Fb"})", "! invalid input: invalid API path"},
      {R"({"op":"e2eeRequest","method":"get","path":"/e2ee/kéy"})", "! invalid input: path not allowlisted: /e2ee/kéy"},
      {R"({"op":"e2eeRequest","method":"get","path":"/e2ee/a\b"})", "! invalid input: invalid API path"},
      // A page-chosen path with control bytes, white space or "#" never reaches a URL.
      {R"({"op":"e2eeRequest","method":"get","path":"/e2ee/a\r\nX: 1"})", "! invalid input: invalid API path"},
      {R"({"op":"e2eeRequest","method":"get","path":"/e2ee/a b"})", "! invalid input: invalid API path"},
      {R"({"op":"e2eeRequest","method":"get","path":"/e2ee/a#b"})", "! invalid input: invalid API path"},
      {R"({"op":"guidelinesRequest","method":"put","path":"/nowhere"})", "! invalid input: invalid method"},
      {R"({"op":"guidelinesRequest","method":"get","path":"/users/me/guidelines/Status"})",
       "! invalid input: invalid guidelines path"},
      {R"({"op":"guidelinesRequest","method":"post","path":"/users/me/guidelines/status"})",
       "POST /users/me/guidelines/status -"},
      {R"({"op":"guestClaimStart","email":""})", "! invalid input: invalid email"},
      {R"({"op":"guestClaimStart","email":")" + e254 + R"(x"})", "! invalid input: invalid email"},
      {R"({"op":"guestClaimStart","email":")" + e254 + R"("})",
       R"(POST /auth/guest/claim/start {"email":")" + e254 + R"("})"},
      {R"({"op":"guestClaim","email":"x","code":"1","username":"u","password":"12345"})",
       "! invalid input: invalid password"},
      {R"({"op":"guestClaim","email":"x","code":"1","username":"u","password":")" + std::string(101, 'p') + R"("})",
       "! invalid input: invalid password"},
      {R"({"op":"guestClaim","email":"no at sign","code":"","username":"","password":"123456"})",
       R"(POST /auth/guest/claim {"code":"","email":"no at sign","password":"123456","username":""})"},
      // Files: the base64 text is bounded before it is decoded, and decoded strictly.
      {R"({"op":"uploadEvidence","file":)" + file("a.png", "image/png", a_too_long) + "}",
       "! invalid input: file too large"},
      {R"({"op":"uploadEvidence","file":)" + file("a.png", "image/png", a_longest) + "}",
       "! invalid input: invalid file encoding"},
      {R"({"op":"uploadAvatar","file":)" + file("a.png", "image/png", "aGk") + "}",
       "! invalid input: invalid file encoding"},
      {R"({"op":"uploadAvatar","file":)" + file("a.png", "image/png", "aG k=") + "}",
       "! invalid input: invalid file encoding"},
      {R"({"op":"uploadEvidence","file":)" + file("a.png", "image/png", "aGk=") + "}",
       "POST /reports/evidence-upload file[a.png|image/png]=2 bytes"},
      {R"({"op":"submitBugReport","title":"t","description":"d","email":"e","usernameHint":"u","file":)" +
           file("a.png", "image/png", "aGk") + "}",
       "! invalid input: invalid file encoding"},
      {R"({"op":"submitBugReport","title":" t ","description":"d","email":"e","usernameHint":"u"})",
       "POST /support-tickets category=bugs title=t description=d email=e usernameHint=u kvkkConsent=true"},
      {R"({"op":"submitBugReport","title":"","description":"","email":"","usernameHint":"","file":)" +
           file("log.txt", "text/plain", "aGVsbG8h") + "}",
       "POST /support-tickets category=bugs title= description= email= usernameHint= kvkkConsent=true "
       "file[log.txt|text/plain]=6 bytes"},
      // The upload's own checks.
      {R"({"op":"uploadAvatar","file":)" + file("a.svg", "image/png", "aGk=") + "}",
       "! invalid input: disallowed file type"},
      {R"({"op":"uploadAvatar","file":)" + file("a.png", "text/html", "aGk=") + "}",
       "! invalid input: disallowed mime"},
      {R"({"op":"uploadAvatar","file":)" + file("a.png", "image/png;q=1", "aGk=") + "}",
       "! invalid input: invalid mime"},
  });
  // Decoded above 10 MiB: the upload refuses it.
  const std::string over = "\"" + std::string(13'981'012, 'A') + "AAA=\"";  // 10,485,761 bytes
  // The text has 13,981,012 + 4 = 13,981,016 characters, which is within the text bound, so only
  // the size of the decoded bytes can stop it. The message is the same as for a text that is too
  // long. The file is given as an array here.
  EXPECT_EQ(request_of(R"({"op":"uploadAvatar","file":["a.png","image/png",)" + over + "]}"),
            "! invalid input: file too large");
}

// Compares the built requests without a server, for the forms where a field is optional, renamed
// or left out.
TEST_F(TrustFetch, TheJsonRequestsAsBuilt) {
  // The device id is read from device_id and sent as deviceId. A member already called deviceId is
  // unknown to the reader and dropped, as the second row shows. An empty device_id is still sent,
  // as "". For e2eeRequest a null body means no body, unlike createReport, where null is sent as
  // the body. The array form gives the fields in order, and optional ones at the end may be
  // missing, as for GET /e2ee/devices.
  const Case cases[] = {
      {R"({"op":"guestClaimStart","email":"a@b"})", R"(POST /auth/guest/claim/start {"email":"a@b"})"},
      {R"({"op":"guestClaim","email":"e","code":"c","username":"u","password":"secret","deviceId":"d"})",
       R"(POST /auth/guest/claim {"code":"c","email":"e","password":"secret","username":"u"})"},
      {R"({"op":"guestClaim","email":"e","code":"c","username":"u","password":"secret","device_id":""})",
       R"(POST /auth/guest/claim {"code":"c","deviceId":"","email":"e","password":"secret","username":"u"})"},
      {R"(["guestClaim","e","c","u","123456","dev"])",
       R"(POST /auth/guest/claim {"code":"c","deviceId":"dev","email":"e","password":"123456","username":"u"})"},
      {R"({"op":"e2eeRequest","method":"patch","path":"/e2ee/keys","body":{"z":1,"a":2}})",
       R"(PATCH /e2ee/keys {"a":2,"z":1})"},
      {R"({"op":"e2eeRequest","method":"Delete","path":"/e2ee/keys","body":null})", "DELETE /e2ee/keys -"},
      {R"(["e2eeRequest","GET","/e2ee/devices"])", "GET /e2ee/devices -"},
      {R"({"op":"guidelinesRequest","method":"post","path":"/users/me/guidelines/status","body":{}})",
       "POST /users/me/guidelines/status {}"},
      {R"({"op":"guidelinesRequest","method":"GET","path":"/users/me/guidelines/accept"})",
       "GET /users/me/guidelines/accept -"},
  };
  // The operation's text is printed with a mismatch, since the rows have no names of their own.
  for (const Case& c : cases) EXPECT_EQ(built(c.op), c.want) << c.op;
}

TEST_F(TrustFetch, TheMultipartRequestsAsBuiltAndOnTheWire) {
  // The title ends in a no-break space, U+00A0, which has to be trimmed like the ordinary spaces
  // around the description and the email.
  auto upload = commands::build_trust_upload(
      read(R"({"op":"submitBugReport","title":"  Crash\u00A0","description":" d ","email":" a@b ","usernameHint":"",)"
           R"("file":)" +
           file("log.txt", "text/plain", "aGVsbG8h") + "}"));
  // Stops here on failure, because the lines below read through upload.
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->path, "/support-tickets");
  // The order is part of the comparison. The page gives neither category nor kvkkConsent; the
  // builder adds them first and last. An empty usernameHint stays as a field with an empty value
  // instead of being left out.
  const session::http::TextFields want{{"category", "bugs"}, {"title", "Crash"},   {"description", "d"},
                                       {"email", "a@b"},     {"usernameHint", ""}, {"kvkkConsent", "true"}};
  EXPECT_EQ(upload->fields, want);
  ASSERT_TRUE(upload->file);
  EXPECT_EQ(upload->file->part_name, "file");
  EXPECT_EQ(upload->file->file_name, "log.txt");
  // The file already holds the decoded bytes at this point: "aGVsbG8h" is "hello!", 6 bytes, the
  // size reported for the wire below.
  EXPECT_EQ(upload->file->bytes, "hello!");
  // On the wire: the six fields in order, then the file.
  auto sent_form = rt::block_on(
      runtime_, session::http::http_upload_multipart_files("/support-tickets", upload->fields, upload->file, "t"));
  // The upload is called directly with a token of its own, "t", so no sign-in is needed here.
  ASSERT_TRUE(sent_form) << sent_form.error().text();
  // The newest recorded request is the form just sent. Its description must agree with the fields
  // and the file checked above, so the same upload is verified before and after encoding.
  EXPECT_EQ(describe(api.requests().back()),
            "POST /support-tickets category=bugs title=Crash description=d email=a@b usernameHint= kvkkConsent=true "
            "file[log.txt|text/plain]=6 bytes");

  // Without a file: the six fields alone.
  upload = commands::build_trust_upload(read(R"(["submitBugReport","","","","",null])"));
  // In the array form the four texts may be empty, but the place of the file has to be filled,
  // here with null.
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->fields.size(), 6u);
  // A null file gives an upload without a file part, not one with an empty file.
  EXPECT_FALSE(upload->file);

  upload = commands::build_trust_upload(read(R"({"op":"uploadEvidence","file":["shot.png","image/png","aGk="]})"));
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->path, "/reports/evidence-upload");
  // An evidence upload is the file part alone; the fixed fields belong to the bug report.
  EXPECT_TRUE(upload->fields.empty());
  ASSERT_TRUE(upload->file);
  EXPECT_EQ(upload->file->bytes, "hi");
}

// The fetch commands of the shared frame refresh the token and send again after a 401. Here the
// 401 itself is the answer, for JSON and multipart requests alike, so a report or a file is not
// sent twice.
TEST_F(TrustFetch, EveryRequestIsSentOnce) {
  sign_in();
  // The 401 carries a JSON body to show that the page receives the service's own message together
  // with the status.
  api.enqueue("POST", "/reports", Reply::json(401, {{"message", "expired"}}));
  EXPECT_EQ(ok("trust_fetch", R"({"op":{"op":"createReport","body":{}}})"),
            R"({"body":{"message":"expired"},"status":401})");
  // The multipart path is tested separately; an empty reply body is answered as {}.
  api.enqueue("POST", "/uploads/avatar", Reply::status_only(401));
  EXPECT_EQ(ok("trust_fetch", R"({"op":{"op":"uploadAvatar","file":["a.png","image/png","aGk="]}})"),
            R"({"body":{},"status":401})");
  EXPECT_EQ(api.count("POST", "/reports"), 1u);
  EXPECT_EQ(api.count("POST", "/uploads/avatar"), 1u);
  // One send for each path could still hide a token refresh whose result went unused, so the
  // refresh is counted as well.
  EXPECT_EQ(api.count("POST", "/auth/refresh"), 0u);

  // A session change while the request ran drops the answer.
  api.on("POST", "/reports", [this](const RecordedRequest&) {
    // The handler runs while the request is still open, so the session is gone before the reply
    // reaches the command. Signing out before the call would give "session expired" instead.
    session::clear_session(*state_.sessions);
    return Reply::json(201, {{"id", 1}});
  });
  // The service did answer 201, yet its body must not reach a page whose session has changed. The
  // session stays cleared afterwards, which the next case needs: its empty password would
  // otherwise be refused by its own check.
  EXPECT_EQ(err("trust_fetch", R"({"op":{"op":"createReport","body":1}})"), "invalid input: session changed");
  // Without a session the token's failure comes before any check.
  EXPECT_EQ(err("trust_fetch", R"({"op":{"op":"guestClaim","email":"","code":"","username":"","password":""}})"),
            "invalid input: session expired");
}

// The page sends its encryption and guidelines calls as {"<op name>": {fields}}; those two
// operations take that form beside the tagged one.
TEST_F(TrustFetch, TheOneMemberFormOfThePassThroughRequests) {
  // The member's name takes the place of the "op" tag, and the fields inside may stand in any
  // order, as in the row with the path first. The path and method checks and their messages are
  // the same as for the tagged form, so the last two rows are refused just as they would be there.
  check({
      {R"({"e2eeRequest":{"method":"get","path":"/e2ee/keys","body":null}})", "GET /e2ee/keys -"},
      {R"({"e2eeRequest":{"path":"/e2ee/devices/7","method":"Put","body":{"b":1,"a":[2]}}})",
       R"(PUT /e2ee/devices/7 {"a":[2],"b":1})"},
      {R"({"guidelinesRequest":{"method":"POST","path":"/users/me/guidelines/accept","body":{}}})",
       "POST /users/me/guidelines/accept {}"},
      {R"({"guidelinesRequest":{"method":"get","path":"/users/me/guidelines/status"}})",
       "GET /users/me/guidelines/status -"},
      {R"({"e2eeRequest":{"method":"get","path":"/e2ee/../auth/me"}})", "! invalid input: invalid e2ee path"},
      {R"({"guidelinesRequest":{"method":"delete","path":"/users/me/guidelines/status"}})",
       "! invalid input: invalid method"},
  });
  // A second member beside the name, like x here, makes the object read as the tagged form, and
  // the error is then about the missing "op". Any other operation in this form gets the same
  // answer. A field given twice is refused instead of the last one winning.
  check_refused({
      {R"({"op":{"e2eeRequest":5}})", "invalid type: integer `5`, expected struct variant"},
      {R"({"op":{"e2eeRequest":{"path":"/e2ee/x"}}})", "missing field `method`"},
      {R"({"op":{"e2eeRequest":{"method":"get","path":"/e2ee/a","method":"post"}}})", "duplicate field `method`"},
      // Only these two operations, and only alone.
      {R"({"op":{"createReport":{"body":1}}})", "missing field `op`"},
      {R"({"op":{"e2eeRequest":{"method":"get","path":"/e2ee/a"},"x":1}})", "missing field `op`"},
  });
}

// These errors come from reading the operation, before its own checks: the password "p" is too
// short, but the row reports the wrong type of device_id.
TEST_F(TrustFetch, TheReaderForms) {
  // The names stand in the reader's own order and are compared as part of the message, so a new
  // operation has to be added here as well.
  const std::string names =
      ", expected one of `submitBugReport`, `createReport`, `uploadEvidence`, `uploadAvatar`, `e2eeRequest`, "
      "`guidelinesRequest`, `guestClaimStart`, `guestClaim`";
  // The tag is settled first: with an unknown name, the wrong type of email is not mentioned.
  // Fields are then read in declared order and not in the order of the text: in
  // {"mime":1,"filename":2} the error is about the 2. Array lengths leave out the tag, so
  // "submitBugReport" with four texts has length 4 of 5. The file may be missing from the object
  // form but not from the array form. A missing outer "op" is reported with the command's name, a
  // missing inner one as a field.
  check_refused({
      {"{}", "command trust_fetch missing required key op"},
      {R"({"op":"guestClaimStart"})", "invalid type: string \"guestClaimStart\", expected internally tagged enum"},
      {R"({"op":null})", "invalid type: null, expected internally tagged enum"},
      {R"({"op":{"email":"a@b"}})", "missing field `op`"},
      {R"({"op":[]})", "missing field `op`"},
      {R"({"op":{"op":"GuestClaimStart","email":5}})", "unknown variant `GuestClaimStart`" + names},
      {R"({"op":{"op":7}})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"op":{"op":true,"email":"x"}})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"op":{"op":"createReport"}})", "missing field `body`"},
      {R"({"op":{"op":"guestClaim","email":"e","code":"c","username":"u","password":"p","device_id":5}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"op":{"op":"submitBugReport","title":"t","description":"d","email":"e"}})", "missing field `usernameHint`"},
      {R"({"op":{"op":"submitBugReport","title":"t","description":"d","email":"e","usernameHint":"","file":{}}})",
       "missing field `filename`"},
      {R"({"op":{"op":"uploadEvidence","file":null}})", "invalid type: null, expected struct EvidenceFile"},
      {R"({"op":{"op":"uploadEvidence"}})", "missing field `file`"},
      {R"({"op":{"op":"uploadAvatar","file":["a","b"]}})",
       "invalid length 2, expected struct EvidenceFile with 3 elements"},
      {R"({"op":{"op":"uploadAvatar","file":{"mime":1,"filename":2}}})",
       "invalid type: integer `2`, expected a string"},
      {R"({"op":["submitBugReport","t","d","e","u"]})", "invalid length 4, expected struct variant with 5 elements"},
      {R"({"op":["guestClaimStart","a@b","extra"]})", "invalid length 2, expected 1 element in sequence"},
  });
  // Unknown members anywhere are ignored; a null optional body or file reads as not given.
  for (const char* op :
       {R"({"op":"e2eeRequest","method":"get","path":"/e2ee/","body":null,"x":1})",
        R"({"op":"submitBugReport","title":"","description":"","email":"","usernameHint":"","file":null})",
        R"({"op":"uploadAvatar","file":{"filename":"a.png","mime":"image/png","dataB64":"","size":3}})"}) {
    // Nothing is built or sent here: read() throws when an operation is refused, so not throwing
    // means that it was accepted.
    EXPECT_NO_THROW(read(op)) << op;
  }
}

}  // namespace
}  // namespace veltrom::test
