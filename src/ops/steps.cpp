/*
 * Implements the step functions that an operation's row points to. Each reads the field named by
 * the step's key, tests it against the step's limits or words, and writes the result into the
 * draft, mostly into the body under the step's target. For most steps a field that was not given
 * is no error and leaves the draft untouched; the required, null-writing, clamping and constant
 * steps differ. What low, high, words and other mean depends on the function that reads them.
 */
#include "ops/steps.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "json/map.hpp"
#include "json/write.hpp"
#include "text/unicode.hpp"

namespace veltrom::ops::steps::detail {

namespace {

using Refusal = std::unexpected<core::CommandError>;

// Shadows the ops-level helper of that name here and copies the text into the error, so callers
// may pass a temporary string.
Refusal refuse(std::string_view text) { return Refusal(invalid(std::string(text))); }

// Counts bytes. The limit must not be negative: the cast would turn -1 into the largest unsigned
// value and nothing would be too long.
bool too_long(std::string_view text, std::int64_t max) { return text.size() > static_cast<std::uint64_t>(max); }

// A given integer field of any integer kind.
std::optional<std::int64_t> integer(const Operation& o, std::string_view key) {
  // Each alternative widens to 64 bits without loss, so callers compare one type whatever kind the
  // row declared.
  const FieldValue& v = o.field(key);
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* i = std::get_if<std::int32_t>(&v)) return *i;
  if (const auto* u = std::get_if<std::uint32_t>(&v)) return *u;
  return std::nullopt;
}

// The field's text trimmed and ASCII lower-cased when it is one of the step's words; none when
// the field was not given.
Checked<std::optional<std::string>> known_word(const Step& s, std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string word = text::ascii_lower(text::trim_white_space(*text));
  // The input is lower-cased but the words are not, so a row must list its words in lower case to
  // match.
  if (std::find(s.words.begin(), s.words.end(), word) == s.words.end()) return refuse(s.error);
  return word;
}

// A failure names the field's key, while the id is stored under the target, which may be a
// different name.
Checked<void> put_id(const Step& s, std::int64_t id, RequestDraft& draft) {
  auto checked = validate_positive_id(id, s.key);
  if (!checked) return std::unexpected(std::move(checked.error()));
  json::put(draft.body(), s.target, json::Value(*checked));
  return {};
}

Refusal required(const Step& s) { return refuse(std::string(s.key) + " required"); }

}  // namespace

// Both bounds apply to the trimmed bytes: with low 2, " a " counts as 1 and is refused. With low 0
// a blank text passes and is sent as "".
Checked<void> run_trimmed(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  if (!text) return {};
  const std::string_view t = text::trim_white_space(*text);
  if (t.size() < static_cast<std::uint64_t>(s.low) || too_long(t, s.high)) return refuse(s.error);
  json::put(draft.body(), s.target, json::Value(t));
  return {};
}

// Nothing is trimmed, so surrounding spaces count towards the limit and are sent.
Checked<void> run_bounded(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  if (!text) return {};
  if (too_long(*text, s.high)) return refuse(s.error);
  json::put(draft.body(), s.target, json::Value(*text));
  return {};
}

// Blankness only decides whether the field is sent; a text with content goes on untrimmed, spaces
// included.
Checked<void> run_bounded_unless_blank(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  if (!text || text::is_blank(*text)) return {};
  return run_bounded(s, o, draft);
}

// Unlike run_trimmed, a text that is empty after trimming is left out of the body instead of being
// sent as "" or refused.
Checked<void> run_trimmed_unless_blank(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  if (!text) return {};
  const std::string_view t = text::trim_white_space(*text);
  if (too_long(t, s.high)) return refuse(s.error);
  if (!t.empty()) json::put(draft.body(), s.target, json::Value(t));
  return {};
}

// Absent and blank both write an explicit null, so the key is present in the body whenever the
// step succeeds. The limit here is in characters, not bytes.
Checked<void> run_trimmed_or_null(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  const std::string_view t = text ? text::trim_white_space(*text) : std::string_view();
  if (t.empty()) {
    json::put(draft.body(), s.target, json::Value(nullptr));
    return {};
  }
  if (text::count_chars(t) > static_cast<std::uint64_t>(s.high)) return refuse(s.error);
  json::put(draft.body(), s.target, json::Value(t));
  return {};
}

Checked<void> run_word(const Step& s, const Operation& o, RequestDraft& draft) {
  auto word = known_word(s, o.text(s.key));
  if (!word) return std::unexpected(std::move(word.error()));
  // The outer value is the check's result and the inner one is empty when the field was not given,
  // hence the double dereference.
  if (*word) json::put(draft.body(), s.target, json::Value(std::move(**word)));
  return {};
}

// Without the field no value is set, so the placeholder has to be filled some other way.
Checked<void> run_path_word(const Step& s, const Operation& o, RequestDraft& draft) {
  auto word = known_word(s, o.text(s.key));
  if (!word) return std::unexpected(std::move(word.error()));
  if (*word) draft.set_path_value(s.target, std::move(**word));
  return {};
}

// Absent or blank gives "<key> required"; only a text with content reaches the word check and its
// own error.
Checked<void> run_required_word(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  if (!text || text::is_blank(*text)) return required(s);
  return run_word(s, o, draft);
}

Checked<void> run_code(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  if (!text) return {};
  const std::string_view t = text::trim_white_space(*text);
  // A low of 0 makes a blank code count as not given; with any other low a blank one is refused
  // below.
  if (t.empty() && s.low == 0) return {};
  if (t.empty() || too_long(t, s.high) || !is_code_chars(t)) return refuse(s.error);
  json::put(draft.body(), s.target, json::Value(t));
  return {};
}

Checked<void> run_required_id(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto id = integer(o, s.key);
  if (!id) return required(s);
  return put_id(s, *id, draft);
}

// A true flag in the field named by other wins over an id given alongside it and writes null. With
// the flag false or absent, the id is written if given, and otherwise the key stays out of the
// body.
Checked<void> run_id_or_clear(const Step& s, const Operation& o, RequestDraft& draft) {
  if (o.opt<bool>(s.other) == true) {
    json::put(draft.body(), s.target, json::Value(nullptr));
    return {};
  }
  const auto id = integer(o, s.key);
  if (!id) return {};
  return put_id(s, *id, draft);
}

// Both ends are allowed, and a value outside is refused, where run_clamp_body would pull it in.
Checked<void> run_range(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto n = integer(o, s.key);
  if (!n) return {};
  if (*n < s.low || *n > s.high) return refuse(s.error);
  json::put(draft.body(), s.target, json::Value(*n));
  return {};
}

// Writes a number even when the field is absent. The fallback is clamped as well, and low must not
// exceed high, as std::clamp requires.
Checked<void> run_clamp_body(const Step& s, const Operation& o, RequestDraft& draft) {
  const std::int64_t n = integer(o, s.key).value_or(s.fallback);
  json::put(draft.body(), s.target, json::Value(std::clamp(n, s.low, s.high)));
  return {};
}

// Reads no field; the row must supply at least one word, since front() on an empty span is
// undefined.
Checked<void> run_constant(const Step& s, const Operation&, RequestDraft& draft) {
  json::put(draft.body(), s.target, json::Value(s.words.front()));
  return {};
}

Checked<void> run_array(const Step& s, const Operation& o, RequestDraft& draft) {
  const json::Value* v = o.find<json::Value>(s.key);
  if (v == nullptr) return {};
  if (!v->is_array()) return refuse(s.error);
  json::put(draft.body(), s.target, field_json(o.field(s.key)));
  return {};
}

// A low of 1 is used as a switch here, not as a bound: it demands a JSON object. The size limit
// applies to the compact text in bytes, so spacing in the original input does not matter.
Checked<void> run_compact_limited(const Step& s, const Operation& o, RequestDraft& draft) {
  if (o.find<json::Value>(s.key) == nullptr) return {};
  json::Value value = field_json(o.field(s.key));
  if (s.low == 1 && !value.is_object()) return refuse("invalid " + std::string(s.key));
  // Measured as the body writer writes it.
  if (too_long(json::to_compact(value), s.high)) return refuse(std::string(s.key) + " too large");
  json::put(draft.body(), s.target, std::move(value));
  return {};
}

// Has to come after the steps that fill the body, because it sees only what is there when it runs.
// An explicit null counts as content, so a step that clears a field satisfies it.
Checked<void> run_require_body(const Step& s, const Operation&, RequestDraft& draft) {
  if (draft.body().as_object().empty()) return refuse(s.error);
  return {};
}

}  // namespace veltrom::ops::steps::detail
