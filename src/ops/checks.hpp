#pragma once

// The argument checks and text filters that every REST operation family shares. Each is a pure
// function: it yields the value to send (often normalised) or fails with one fixed InvalidInput
// text; the operation then sends nothing.
//
// Terms: to trim removes Unicode White_Space at both ends; ASCII lower- and upper-casing change
// only A to Z; "blank" is empty after trimming; lengths are bytes of UTF-8 unless a function
// says characters. The character classes of the predicates are ASCII classes: a letter outside
// ASCII is no letter here.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command_error.hpp"
#include "json/value.hpp"

namespace veltrom::ops {

template <class T>
using Checked = std::expected<T, core::CommandError>;

// An optional text argument as an operation holds it.
using OptText = std::optional<std::string_view>;

// InvalidInput with the text.
core::CommandError invalid(std::string text);
// The same, as the failure a check returns: `return refuse("invalid name");`.
std::unexpected<core::CommandError> refuse(std::string_view text);

// ---- checks that fail ---------------------------------------------------------------------

// The id when above 0, else "invalid <key>" ("invalid serverId"). No upper bound.
Checked<std::int64_t> validate_positive_id(std::int64_t id, std::string_view key);

// The trimmed code when it holds 1 to 64 bytes of letters, digits, "_" and "-", else "invalid
// invite code".
Checked<std::string_view> validate_invite_code(std::string_view code);

// The trimmed text when it holds 1 to `max_bytes` bytes, else "invalid name" whatever the field.
Checked<std::string_view> validate_bounded_name(std::string_view name, std::size_t max_bytes);

// The trimmed captcha token when one is given and not blank (none otherwise); more than 2,048
// bytes: "captcha token too long".
Checked<OptText> captcha_token(OptText token);
// The request body of a captcha answer: {"captchaToken": <trimmed token>}, or {} without a
// token (captcha_token's rule and error).
Checked<json::Value> captcha_body(OptText token);

// "sku required" when absent; a present text passes unexamined (the empty one too).
Checked<std::string> require_sku(std::optional<std::string> sku);

// "invalid boostCount" when absent; the caller passes a count only when it was given and lies
// in its bounds.
Checked<std::uint32_t> require_boost_count(std::optional<std::uint32_t> count);

// The written text of an `invoiceProfile`, or "invalid invoiceProfile" when the writing failed
// (the writer's own message is dropped).
template <class E>
Checked<std::string> invoice_profile_error(std::expected<std::string, E> written) {
  if (!written) return std::unexpected(invalid("invalid invoiceProfile"));
  return std::move(*written);
}

// The preferences patch when it is a JSON object (a copy), else "invalid preferences" (absent,
// null, an array, a string, a number or a boolean).
Checked<json::Value> require_preferences_object(const json::Value* patch);

// The bytes of a file the page hands over as base64 text. The text's length is bounded before
// anything is decoded: more than kMaxFileBase64Bytes bytes (a little above the base64 form of
// 10 MiB) give "file too large"; then, trimmed, it must be strict standard base64, else
// "invalid file encoding". The empty text is an empty file.
inline constexpr std::size_t kMaxFileBase64Bytes = 13'981'077;
Checked<std::string> decode_file_base64(std::string_view data_b64);

// ---- character predicates -----------------------------------------------------------------
// The first four are true for the empty text: callers test emptiness and length themselves.

// Letters, digits, "_" and "-".
bool is_code_chars(std::string_view text) noexcept;
// a to z and "_".
bool is_status_chars(std::string_view text) noexcept;
// A to Z, digits and "_".
bool is_audit_action_chars(std::string_view text) noexcept;
// Letters, digits and "_".
bool is_emoji_name_chars(std::string_view text) noexcept;
// Only digits, and min <= length <= max.
bool is_digits_between(std::string_view text, std::size_t min, std::size_t max) noexcept;
// The at sign anywhere.
bool contains_at_sign(std::string_view text) noexcept;

// ---- text filters -------------------------------------------------------------------------

// Every character that is not a letter, digit, space, "-", "." or "_" becomes one space: the
// result has as many characters as the text.
std::string sanitize_search_text(std::string_view text);
// The maximal runs of non-White_Space characters, in order (views into `text`).
std::vector<std::string_view> split_words(std::string_view text);
// Only the letters, digits and "-" of the text, in order.
std::string keep_slug_chars(std::string_view text);
// Each tag trimmed, ASCII lower-cased, cut to its a-z, 0-9, "_" and "-" characters, and of
// those the first 32; empty results are dropped; at most `limit` tags, the rest discarded.
std::vector<std::string> normalize_discovery_tags(const std::vector<std::string>& tags, std::size_t limit);
// Every leading "#" removed, however many.
std::string_view strip_hash_prefix(std::string_view text) noexcept;

// ---- optional texts -----------------------------------------------------------------------

// Absent: "other"; present: the text.
std::string category_or_other(std::optional<std::string> category);
// Present: a trimmed copy, possibly empty.
std::optional<std::string> trim_owned_opt(OptText text);
// Present: trimmed and ASCII lower-cased, possibly empty.
std::optional<std::string> trim_lower_opt(OptText text);
// Present: trimmed, ASCII lower-cased, then only a-z, 0-9 and "-" kept; possibly empty.
std::optional<std::string> slugify_opt(OptText text);
// Present and not blank: the text itself, untrimmed; blank: absent.
std::optional<std::string> non_empty_trimmed_opt(OptText text);
// Present and not blank: the trimmed text (a view); otherwise absent.
OptText trimmed_non_empty_ref(OptText text) noexcept;

// A given flag as it is; without one, whether the ASCII lower-cased URL holds ".gif" anywhere.
bool is_gif_name(std::optional<bool> flag, std::string_view url);

}  // namespace veltrom::ops
