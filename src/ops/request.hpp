#pragma once

// The request of one operation, built from its table row: the ids checked in order and written
// into the path, the row's steps (small checks that fill the body or a path value), then the path
// template filled. An irregular operation gives its row a builder instead.
//
//   op("getServer", {i64("serverId")}).get("/servers/{serverId}"),
//   op("leaveServer", {i64("serverId")}).post("/servers/{serverId}/leave", BodyMode::empty_object),
//   op("getMembers", {i64("serverId"), opt(u32("offset")), opt(u32("limit"))})
//       .get("/servers/{serverId}/members?offset={offset}&limit={limit}")
//       .then({steps::clamp("offset", 0, 0, 100000), steps::clamp("limit", 100, 1, 100)}),
//   op("createServer", {...}).build(&build_create_server),
//
// Placeholders: {key} of an i64 field is that id, checked positive ("invalid <key>") in the
// order the path names them unless the row lists its ids; {ownId} is the signed-in user's id;
// any other {name} must be filled by a step.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"
#include "ops/op_reader.hpp"
#include "ops/op_table.hpp"
#include "runtime/task.hpp"
#include "session/http/json_client.hpp"

namespace veltrom::ops {

using session::http::ApiResponse;

struct OpRequest {
  Method method = Method::Get;
  std::string path;                 // API path, query included, already encoded
  std::optional<json::Value> body;  // none: no body, no content type; an object: its JSON ({} too)
  // Set for an exchange that is not a JSON request (a multipart upload): called with the access
  // token for each send. `method` and `path` then only name it in log events.
  std::function<rt::Task<Checked<ApiResponse>>(const std::string& token)> exchange;
};

// What the frame knows when a request is built.
struct Frame {
  std::int64_t own_id = 0;  // the signed-in user's id, for the families that read it
};

// A request while its row's checks and steps run.
class RequestDraft {
 public:
  void set_path_value(std::string_view placeholder, std::string value);
  const std::string* path_value(std::string_view placeholder) const;
  // The body object, made {} when there was none.
  json::Value& body();
  std::optional<json::Value>& body_slot() { return body_; }

 private:
  std::array<std::pair<std::string_view, std::string>, kMaxFields> path_values_{};
  std::size_t path_value_count_ = 0;
  std::optional<json::Value> body_;
};

// The request of the operation by its row (a program fault for a row that describes none).
Checked<OpRequest> build_request(const Operation& op, const Frame& frame);

// The path template with its placeholders replaced.
std::string fill_path(std::string_view path_template, const RequestDraft& draft, const Frame& frame);

// A field's value as JSON (an i64 as an integer, a list as an array, ...).
json::Value field_json(const FieldValue& value);

namespace steps {

namespace detail {
Checked<void> run_copy(const Step&, const Operation&, RequestDraft&);
Checked<void> run_clamp(const Step&, const Operation&, RequestDraft&);
Checked<void> run_exact(const Step&, const Operation&, RequestDraft&);
Checked<void> run_object(const Step&, const Operation&, RequestDraft&);
Checked<void> run_id_list(const Step&, const Operation&, RequestDraft&);
Checked<void> run_invite_code(const Step&, const Operation&, RequestDraft&);
Checked<void> run_captcha(const Step&, const Operation&, RequestDraft&);
Checked<void> run_body_id(const Step&, const Operation&, RequestDraft&);
Checked<void> run_whole_body(const Step&, const Operation&, RequestDraft&);
Checked<void> run_query_id(const Step&, const Operation&, RequestDraft&);
Checked<void> run_query_id_if_positive(const Step&, const Operation&, RequestDraft&);
}  // namespace detail

// Puts the field, when given, into the body under `target` (its own key when empty).
constexpr Step copy(std::string_view key, std::string_view target = {}) {
  return Step{.run = &detail::run_copy, .key = key, .target = target.empty() ? key : target};
}
// A count with a default and a silent clamp: absent gives `fallback`; the value, brought into
// [low, high], fills the placeholder of the field's key.
constexpr Step clamp(std::string_view key, std::int64_t fallback, std::int64_t low, std::int64_t high) {
  return Step{.run = &detail::run_clamp, .key = key, .target = key, .fallback = fallback, .low = low, .high = high};
}
// The text, when given, must be exactly one of `words` (no trimming, no case folding), else
// `error`; it goes into the body under its key.
constexpr Step exact(std::string_view key, std::span<const std::string_view> words, std::string_view error) {
  return Step{.run = &detail::run_exact, .key = key, .target = key, .words = words, .error = error};
}
// The JSON value, when given, must be an object (else `error`); it goes into the body under
// `target`, or is the whole body when `target` is empty.
constexpr Step object(std::string_view key, std::string_view target, std::string_view error) {
  return Step{.run = &detail::run_object, .key = key, .target = target, .error = error};
}
// An id list of `min` to `max` entries (else `count_error`), each above 0 (else "invalid
// <element>"), into the body under its key.
constexpr Step id_list(std::string_view key, std::int64_t max, std::string_view element, std::string_view count_error,
                       std::int64_t min = 0) {
  return Step{
      .run = &detail::run_id_list, .key = key, .target = element, .low = min, .high = max, .error = count_error};
}
// The invite code (validate_invite_code) fills the placeholder of the field's key.
constexpr Step invite_code(std::string_view key) {
  return Step{.run = &detail::run_invite_code, .key = key, .target = key};
}
// The captcha token of the field (captcha_token's rule) goes into the body as "captchaToken".
constexpr Step captcha(std::string_view key) { return Step{.run = &detail::run_captcha, .key = key, .target = key}; }
// An id above 0 ("invalid <key>"), when given, into the body under its key.
constexpr Step body_id(std::string_view key) { return Step{.run = &detail::run_body_id, .key = key, .target = key}; }
// An optional id as a query parameter: the placeholder `target` (written with its separator,
// "&beforeId") becomes "&beforeId=<id>" when the id is given and above 0, and stays empty when it
// is not given; a given id of 0 or below fails with `error` ("invalid <key>" when empty).
constexpr Step query_id(std::string_view key, std::string_view target, std::string_view error = {}) {
  return Step{.run = &detail::run_query_id, .key = key, .target = target, .error = error};
}
// The same, except that a given id of 0 or below is left out without an error.
constexpr Step query_id_if_positive(std::string_view key, std::string_view target) {
  return Step{.run = &detail::run_query_id_if_positive, .key = key, .target = target};
}
// The field's JSON value, whatever its kind (null too), is the whole body, objects with their
// keys in byte order.
constexpr Step whole_body(std::string_view key) {
  return Step{.run = &detail::run_whole_body, .key = key, .target = key};
}

}  // namespace steps

}  // namespace veltrom::ops
