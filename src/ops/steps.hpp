#pragma once

// The text, number and JSON value steps that several REST families share (request.hpp has the
// first few: copy, clamp, exact, object, id_list, invite_code, captcha). A step runs only when
// its field was given, unless it says otherwise; "trimmed" removes Unicode White_Space at both
// ends, "blank" is empty after trimming, lengths are bytes of UTF-8 unless a step says
// characters. A step that reads an integer takes any integer kind (i64, i32 or u32).
//
//   op("updateChannel", {...})
//       .patch("/servers/{serverId}/channels/{channelId}", BodyMode::object)
//       .then({steps::range("slowmodeDelay", 0, 21600, "invalid slowmode"),
//              steps::trimmed("name", 1, 100, "invalid name")}),

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "ops/request.hpp"

namespace veltrom::ops::steps {

namespace detail {
Checked<void> run_trimmed(const Step&, const Operation&, RequestDraft&);
Checked<void> run_bounded(const Step&, const Operation&, RequestDraft&);
Checked<void> run_bounded_unless_blank(const Step&, const Operation&, RequestDraft&);
Checked<void> run_trimmed_unless_blank(const Step&, const Operation&, RequestDraft&);
Checked<void> run_trimmed_or_null(const Step&, const Operation&, RequestDraft&);
Checked<void> run_word(const Step&, const Operation&, RequestDraft&);
Checked<void> run_path_word(const Step&, const Operation&, RequestDraft&);
Checked<void> run_required_word(const Step&, const Operation&, RequestDraft&);
Checked<void> run_code(const Step&, const Operation&, RequestDraft&);
Checked<void> run_required_id(const Step&, const Operation&, RequestDraft&);
Checked<void> run_id_or_clear(const Step&, const Operation&, RequestDraft&);
Checked<void> run_range(const Step&, const Operation&, RequestDraft&);
Checked<void> run_clamp_body(const Step&, const Operation&, RequestDraft&);
Checked<void> run_constant(const Step&, const Operation&, RequestDraft&);
Checked<void> run_array(const Step&, const Operation&, RequestDraft&);
Checked<void> run_compact_limited(const Step&, const Operation&, RequestDraft&);
Checked<void> run_require_body(const Step&, const Operation&, RequestDraft&);
}  // namespace detail

// ---- texts ----------------------------------------------------------------------------------

// Trimmed, `low` to `high` bytes (else `error`); the trimmed text goes into the body.
constexpr Step trimmed(std::string_view key, std::int64_t low, std::int64_t high, std::string_view error) {
  return Step{.run = &detail::run_trimmed, .key = key, .target = key, .low = low, .high = high, .error = error};
}
// As sent, the empty text included, at most `high` bytes (else `error`), into the body.
constexpr Step bounded(std::string_view key, std::int64_t high, std::string_view error) {
  return Step{.run = &detail::run_bounded, .key = key, .target = key, .high = high, .error = error};
}
// Blank: left out; otherwise as bounded (the text as sent).
constexpr Step bounded_unless_blank(std::string_view key, std::int64_t high, std::string_view error) {
  return Step{.run = &detail::run_bounded_unless_blank, .key = key, .target = key, .high = high, .error = error};
}
// Trimmed: more than `high` bytes fails with `error`, empty is left out, any other goes into the
// body trimmed.
constexpr Step trimmed_unless_blank(std::string_view key, std::int64_t high, std::string_view error) {
  return Step{.run = &detail::run_trimmed_unless_blank, .key = key, .target = key, .high = high, .error = error};
}
// Always sets its key: null when the field is not given or blank; otherwise the trimmed text,
// which may hold at most `max_chars` characters (else `error`).
constexpr Step trimmed_or_null(std::string_view key, std::int64_t max_chars = std::numeric_limits<std::int64_t>::max(),
                               std::string_view error = {}) {
  return Step{.run = &detail::run_trimmed_or_null, .key = key, .target = key, .high = max_chars, .error = error};
}
// Trimmed and ASCII lower-cased, exactly one of `words` (else `error`), into the body.
constexpr Step word(std::string_view key, std::span<const std::string_view> words, std::string_view error) {
  return Step{.run = &detail::run_word, .key = key, .target = key, .words = words, .error = error};
}
// As word, into the path placeholder of its key.
constexpr Step path_word(std::string_view key, std::span<const std::string_view> words, std::string_view error) {
  return Step{.run = &detail::run_path_word, .key = key, .target = key, .words = words, .error = error};
}
// As word, but not given or blank fails with "<key> required".
constexpr Step required_word(std::string_view key, std::span<const std::string_view> words, std::string_view error) {
  return Step{.run = &detail::run_required_word, .key = key, .target = key, .words = words, .error = error};
}
// A code: trimmed, at most 64 bytes of ASCII letters, digits, "_" and "-", case kept, else
// `error`. With `low` 0 an empty code is left out; with `low` 1 it fails.
constexpr Step code(std::string_view key, std::int64_t low, std::string_view error) {
  return Step{.run = &detail::run_code, .key = key, .target = key, .low = low, .high = 64, .error = error};
}

// ---- ids and numbers ------------------------------------------------------------------------

// As body_id (request.hpp), but not given fails with "<key> required".
constexpr Step required_id(std::string_view key) {
  return Step{.run = &detail::run_required_id, .key = key, .target = key};
}
// When the flag field `clear_flag` is true the body's key is null and the id is not looked at;
// otherwise as body_id (request.hpp).
constexpr Step id_or_clear(std::string_view key, std::string_view clear_flag) {
  return Step{.run = &detail::run_id_or_clear, .key = key, .target = key, .other = clear_flag};
}
// An integer from `low` to `high` (else `error`) into the body.
constexpr Step range(std::string_view key, std::int64_t low, std::int64_t high, std::string_view error) {
  return Step{.run = &detail::run_range, .key = key, .target = key, .low = low, .high = high, .error = error};
}
// A count with a default and a silent clamp, always put into the body: not given is `fallback`,
// then brought into [low, high].
constexpr Step clamp_body(std::string_view key, std::int64_t fallback, std::int64_t low, std::int64_t high) {
  return Step{
      .run = &detail::run_clamp_body, .key = key, .target = key, .fallback = fallback, .low = low, .high = high};
}

// ---- fixed values and JSON values -----------------------------------------------------------

// Puts the one text of `value` into the body under `target`, whatever the fields.
constexpr Step constant(std::string_view target, std::span<const std::string_view, 1> value) {
  return Step{.run = &detail::run_constant, .target = target, .words = value};
}
// The JSON value must be an array (else `error`); it goes into the body unchanged.
constexpr Step array(std::string_view key, std::string_view error) {
  return Step{.run = &detail::run_array, .key = key, .target = key, .error = error};
}
// The JSON value, written as compact JSON text, may hold at most `max_bytes` bytes, else
// "<key> too large"; with `object_only` anything but an object fails first with "invalid <key>".
// The value goes into the body unchanged.
constexpr Step compact_limited(std::string_view key, std::int64_t max_bytes, bool object_only) {
  return Step{
      .run = &detail::run_compact_limited, .key = key, .target = key, .low = object_only ? 1 : 0, .high = max_bytes};
}
// Runs whatever the fields: fails with `error` while the body holds no key.
constexpr Step require_body(std::string_view error) { return Step{.run = &detail::run_require_body, .error = error}; }

}  // namespace veltrom::ops::steps
