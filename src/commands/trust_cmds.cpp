/*
 * Builds the requests behind `trust_fetch`: multipart uploads, a report sent as given, two
 * pass-through calls limited to listed methods and paths, and the guest claim calls whose steps
 * fill a JSON body. An upload goes through two stages: build_trust_upload picks the path and the
 * parts, then multipart wraps them in a callback that sends them. File fields are read once as a
 * check and again when they are decoded. The command's frame forbids a resend, which the uploads
 * depend on.
 */
#include "commands/trust_cmds.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "commands/fetch_command.hpp"
#include "core/fault.hpp"
#include "json/map.hpp"
#include "ops/checks.hpp"
#include "ops/request.hpp"
#include "ops/rows.hpp"
#include "session/http/upload.hpp"
#include "text/unicode.hpp"

namespace veltrom::commands {

namespace {

using namespace ops::rows;
using session::http::TextFields;
using session::http::UploadFile;

// Runs the real reader and keeps only its verdict, so a field of the wrong shape is refused as a
// JSON error. The base64 text is not decoded here; that is left to decode_evidence_file.
json::Result<void> check_evidence_file(const json::Value& v) {
  auto file = read_evidence_file(v);
  if (!file) return std::unexpected(std::move(file.error()));
  return {};
}

// The file of a `file` field, decoded ("file too large", "invalid file encoding").
Checked<UploadFile> decode_evidence_file(const json::Value& v) {
  auto file = read_evidence_file(v);
  // The field check has already accepted this value with the same reader, so a failure means a
  // table row takes a file without check_evidence_file. That is a programming error, hence a fault
  // and not a refusal.
  if (!file) core::fault("an evidence file that its reader refused");
  auto bytes = ops::decode_file_base64(file->data_b64);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return UploadFile{.part_name = "file",
                    .file_name = std::move(file->filename),
                    .mime = std::move(file->mime),
                    .bytes = std::move(*bytes)};
}

// The request of a multipart operation: sent once, its fields and file handed over at the send.
OpRequest multipart(TrustUpload upload) {
  // Shared ownership keeps the form alive in the callback after this function returns, and copies
  // of the callback share one form without duplicating the file's bytes.
  auto form = std::make_shared<TrustUpload>(std::move(upload));
  // The path is copied and not moved, because the callback reads form->path again when it sends.
  OpRequest request{.method = Method::Post, .path = form->path};
  request.exchange = [form](const std::string& token) {
    // Moving the fields and the file out leaves the form spent, so a second call would no longer
    // have them to send.
    return session::http::http_upload_multipart_files(form->path, std::move(form->fields), std::move(form->file),
                                                      token);
  };
  return request;
}

// ---- builders ----------------------------------------------------------------------------

Checked<TrustUpload> bug_report_upload(const Operation& o) {
  std::optional<UploadFile> file;
  // The file is optional here: without one, `file` stays empty and the report goes out with its
  // text fields alone.
  if (const json::Value* given = o.find<json::Value>("file")) {
    auto decoded = decode_evidence_file(*given);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    file = std::move(*decoded);
  }
  auto trimmed = [&o](std::string_view key) { return std::string(text::trim_white_space(o.get<std::string>(key))); };
  // The first and last fields are fixed for every report. The others are trimmed, and a blank one
  // is sent as an empty text, not left out.
  TextFields fields{{"category", "bugs"},
                    {"title", trimmed("title")},
                    {"description", trimmed("description")},
                    {"email", trimmed("email")},
                    {"usernameHint", trimmed("usernameHint")},
                    {"kvkkConsent", "true"}};
  return TrustUpload{"/support-tickets", std::move(fields), std::move(file)};
}

// The file alone, to `path`.
Checked<TrustUpload> file_upload(const Operation& o, std::string path) {
  // Read with get and not find: the rows that come here declare the file as a required field.
  auto file = decode_evidence_file(o.get<json::Value>("file"));
  if (!file) return std::unexpected(std::move(file.error()));
  return TrustUpload{std::move(path), {}, std::move(*file)};
}

// Shared by the three upload rows; build_trust_upload tells them apart by the operation's name.
Checked<OpRequest> build_upload(const Operation& o, const ops::Frame&) {
  auto upload = build_trust_upload(o);
  if (!upload) return std::unexpected(std::move(upload.error()));
  return multipart(std::move(*upload));
}

// The body exactly as given, whatever JSON value it is (null is sent as null).
Checked<OpRequest> build_report(const Operation& o, const ops::Frame&) {
  return OpRequest{.method = Method::Post, .path = "/reports", .body = ops::field_json(o.field("body"))};
}

// The method, ASCII upper-cased (not trimmed), when it is one of `methods`, else "invalid method".
Checked<Method> pass_through_method(const Operation& o, std::span<const Method> methods) {
  const std::string upper = text::ascii_upper(o.get<std::string>("method"));
  for (const Method m : methods) {
    // Both "post" and "POST" match. The result is taken from the caller's list, so "delete" is
    // accepted for the e2ee operation but refused for the guidelines one.
    if (session::http::method_name(m) == upper) return m;
  }
  return refuse("invalid method");
}

// Checks nothing itself: the path goes out as given, so each caller has to validate it first.
// Without a body argument the request gets no body at all.
OpRequest pass_through(const Operation& o, Method method) {
  std::optional<json::Value> body;
  if (o.given("body")) body = ops::field_json(o.field("body"));
  return OpRequest{.method = method, .path = o.get<std::string>("path"), .body = std::move(body)};
}

constexpr Method kE2eeMethods[] = {Method::Get, Method::Put, Method::Post, Method::Patch, Method::Delete};
constexpr Method kGuidelinesMethods[] = {Method::Get, Method::Post};

// A path under "/e2ee/", as given: 6 to 256 bytes without "..", else "invalid e2ee path".
Checked<OpRequest> build_e2ee(const Operation& o, const ops::Frame&) {
  auto method = pass_through_method(o, kE2eeMethods);
  if (!method) return std::unexpected(std::move(method.error()));
  const std::string& path = o.get<std::string>("path");
  // The prefix test also sets the lower bound, so "/e2ee/" alone passes. The prefix is not enough
  // by itself, since "/e2ee/../users" has it too; ".." is therefore refused anywhere, even inside
  // a name such as "/e2ee/a..b".
  if (!path.starts_with("/e2ee/") || path.size() > 256 || path.find("..") != std::string::npos) {
    return refuse("invalid e2ee path");
  }
  return pass_through(o, *method);
}

Checked<OpRequest> build_guidelines(const Operation& o, const ops::Frame&) {
  auto method = pass_through_method(o, kGuidelinesMethods);
  if (!method) return std::unexpected(std::move(method.error()));
  const std::string& path = o.get<std::string>("path");
  // Whole-path comparison, so a trailing slash or a query is refused. Method and path are checked
  // separately: either method goes with either path.
  if (path != "/users/me/guidelines/status" && path != "/users/me/guidelines/accept") {
    return refuse("invalid guidelines path");
  }
  return pass_through(o, *method);
}

// ---- steps -------------------------------------------------------------------------------

// The e-mail address as given: at most 254 bytes with an at sign, else "invalid email".
Checked<void> run_claim_email(const Step& s, const Operation& o, RequestDraft& draft) {
  const std::string& email = o.get<std::string>(s.key);
  // Counted in bytes: 254 pass and 255 are refused. The body is written only after the check, so a
  // refused address leaves it untouched.
  if (email.size() > 254 || !ops::contains_at_sign(email)) return refuse("invalid email");
  json::put(draft.body(), s.target, json::Value(email));
  return {};
}
constexpr Step claim_email(std::string_view key) { return Step{.run = &run_claim_email, .key = key, .target = key}; }

// The password as given: 6 to 100 bytes, else "invalid password". It goes only into the body.
Checked<void> run_claim_password(const Step& s, const Operation& o, RequestDraft& draft) {
  const std::string& password = o.get<std::string>(s.key);
  // Both ends are inclusive, and bytes are counted, so a two-byte UTF-8 letter counts twice. The
  // error text is fixed and does not repeat the password.
  if (password.size() < 6 || password.size() > 100) return refuse("invalid password");
  json::put(draft.body(), s.target, json::Value(password));
  return {};
}
constexpr Step claim_password(std::string_view key) {
  return Step{.run = &run_claim_password, .key = key, .target = key};
}

// The guest claim steps put named members into the body, so their rows start from an object. In
// guestClaim the password step is listed ahead of the copies, and the page's device_id is sent as
// deviceId.
constexpr BodyMode kObject = BodyMode::object;

// Fields in declaration order: the order of the array form and of missing-field reports.
constexpr auto kTrustOps = ops::make_table(
    ops::Tagging::member,
    {
        op("submitBugReport", {str("title"), str("description"), str("email"), str("usernameHint"),
                               opt(any("file", &check_evidence_file))})
            .build(&build_upload),
        op("createReport", {any("body")}).build(&build_report),
        op("uploadEvidence", {any("file", &check_evidence_file)}).build(&build_upload),
        op("uploadAvatar", {any("file", &check_evidence_file)}).build(&build_upload),
        op("e2eeRequest", {str("method"), str("path"), may_trail(opt(any("body")))})
            .build(&build_e2ee)
            .also_named_member(),
        op("guidelinesRequest", {str("method"), str("path"), may_trail(opt(any("body")))})
            .build(&build_guidelines)
            .also_named_member(),
        op("guestClaimStart", {str("email")}).post("/auth/guest/claim/start", kObject).then({claim_email("email")}),
        op("guestClaim",
           {str("email"), str("code"), str("username"), str("password"), may_trail(opt(str("device_id")))})
            .post("/auth/guest/claim", kObject)
            .then({claim_password("password"), ops::steps::copy("email"), ops::steps::copy("code"),
                   ops::steps::copy("username"), ops::steps::copy("device_id", "deviceId")}),
    });

const ops::TableRef kTrustTable = kTrustOps.ref();

// Sends once: no forced refresh and no resend after 401.
constexpr ops::FramePolicy kTrustFrame{.resend_after_401 = false};

}  // namespace

const ops::TableRef& trust_ops() { return kTrustTable; }

json::Result<EvidenceFile> read_evidence_file(const json::Value& v) {
  EvidenceFile f;
  json::Record r(v, "struct EvidenceFile");
  // All three members are required; none is read with default_field.
  r.sorted().field("filename", f.filename).field("mime", f.mime).field("dataB64", f.data_b64);
  return r.finish(std::move(f));
}

// The names compared here must stay equal to those of the rows built by build_upload. A new upload
// row needs its own branch, or its first call ends in the fault below.
Checked<TrustUpload> build_trust_upload(const Operation& op) {
  if (op.name() == "submitBugReport") return bug_report_upload(op);
  if (op.name() == "uploadEvidence") return file_upload(op, "/reports/evidence-upload");
  if (op.name() == "uploadAvatar") return file_upload(op, "/uploads/avatar");
  core::fault("operation " + std::string(op.name()) + " is no upload");
}

void register_trust_commands(dispatch::CommandTable& table) {
  // Passing kTrustFrame matters for the uploads: their send callback gives its data away, so it
  // must run at most once per call.
  register_fetch_command(table, "trust_fetch", kTrustTable, kTrustFrame);
}

}  // namespace veltrom::commands
