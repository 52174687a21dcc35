/*
 * Checks and normalises operation arguments, mostly text, before they are used. The failing checks
 * return either the accepted value or a CommandError built by invalid, so a caller tests the
 * result before reading it. The character predicates run a byte test through all_bytes, and the
 * filters rebuild the text from the characters they keep. Nothing is shared between calls, and no
 * order of calls is needed. Functions that return a string_view hand back a piece of the caller's
 * own buffer, so that buffer must outlive the result.
 */
#include "ops/checks.hpp"

#include <algorithm>

#include "text/base64.hpp"
#include "text/unicode.hpp"

namespace veltrom::ops {

namespace {

// Plain range tests keep the answer independent of the C locale, which std::isalpha would consult.
constexpr bool is_ascii_letter(unsigned char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_ascii_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(unsigned char c) noexcept { return is_ascii_letter(c) || is_ascii_digit(c); }

template <class Pred>
bool all_bytes(std::string_view text, Pred pred) noexcept {
  // The cast makes a byte such as 0xC3 reach the predicate as 195 even where char is signed.
  // Scanning stops at the first byte refused.
  return std::all_of(text.begin(), text.end(), [&](char c) { return pred(static_cast<unsigned char>(c)); });
}

// Every byte of a non-ASCII character is above 0x7F, so byte-wise ASCII classes refuse it.
constexpr bool is_code_byte(unsigned char c) noexcept { return is_ascii_alnum(c) || c == '_' || c == '-'; }

}  // namespace

core::CommandError invalid(std::string text) { return core::CommandError::invalid_input(std::move(text)); }

std::unexpected<core::CommandError> refuse(std::string_view text) {
  return std::unexpected(invalid(std::string(text)));
}

Checked<std::int64_t> validate_positive_id(std::int64_t id, std::string_view key) {
  // The message is built only on the failing path; key serves that text and plays no part in the
  // check.
  if (id > 0) return id;
  std::string text = "invalid ";
  text += key;
  return std::unexpected(invalid(std::move(text)));
}

Checked<std::string_view> validate_invite_code(std::string_view code) {
  const std::string_view trimmed = text::trim_white_space(code);
  // The empty test is needed because is_code_chars accepts empty text. Trimming touches the ends
  // alone: " ab-1 " yields "ab-1", while "ab 1" fails on its inner space.
  if (trimmed.empty() || trimmed.size() > 64 || !is_code_chars(trimmed)) {
    return std::unexpected(invalid("invalid invite code"));
  }
  return trimmed;
}

Checked<std::string_view> validate_bounded_name(std::string_view name, std::size_t max_bytes) {
  // The limit applies after trimming, so padding does not count. With max_bytes 4, "éé" passes at
  // two bytes a letter and "ééé" fails at 6.
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty() || trimmed.size() > max_bytes) return std::unexpected(invalid("invalid name"));
  return trimmed;
}

Checked<OptText> captcha_token(OptText token) {
  constexpr std::size_t kMaxTokenBytes = 2048;
  // Returning std::nullopt is a success that holds no token; a failure is std::unexpected.
  if (!token) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*token);
  // Measured after trimming, so 3,000 spaces count as no token instead of one that is too long.
  if (trimmed.size() > kMaxTokenBytes) return std::unexpected(invalid("captcha token too long"));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

Checked<json::Value> captcha_body(OptText token) {
  auto kept = captcha_token(token);
  if (!kept) return std::unexpected(std::move(kept.error()));
  // Two layers are unwrapped here: kept tells success from failure, *kept tells whether a token
  // exists, and **kept is its text.
  if (!*kept) return json::Value::object();
  return json::obj({{"captchaToken", **kept}});
}

Checked<std::string> require_sku(std::optional<std::string> sku) {
  if (!sku) return std::unexpected(invalid("sku required"));
  return std::move(*sku);
}

Checked<std::uint32_t> require_boost_count(std::optional<std::uint32_t> count) {
  // Presence is the whole test, so a given 0 passes.
  if (!count) return std::unexpected(invalid("invalid boostCount"));
  return *count;
}

Checked<json::Value> require_preferences_object(const json::Value* patch) {
  // The pointer test must come first, because is_object dereferences patch.
  if (patch == nullptr || !patch->is_object()) return std::unexpected(invalid("invalid preferences"));
  return *patch;
}

bool is_code_chars(std::string_view text) noexcept { return all_bytes(text, is_code_byte); }

bool is_status_chars(std::string_view text) noexcept {
  return all_bytes(text, [](unsigned char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool is_audit_action_chars(std::string_view text) noexcept {
  return all_bytes(text, [](unsigned char c) { return (c >= 'A' && c <= 'Z') || is_ascii_digit(c) || c == '_'; });
}

bool is_emoji_name_chars(std::string_view text) noexcept {
  return all_bytes(text, [](unsigned char c) { return is_ascii_alnum(c) || c == '_'; });
}

bool is_digits_between(std::string_view text, std::size_t min, std::size_t max) noexcept {
  return text.size() >= min && text.size() <= max && all_bytes(text, is_ascii_digit);
}

Checked<std::string> decode_file_base64(std::string_view data_b64) {
  // Surrounding white space counts towards this bound, since it is tested before trimming. 10 MiB
  // is 10,485,760 bytes, which encode to 13,981,016 characters, so 61 bytes are left over.
  if (data_b64.size() > kMaxFileBase64Bytes) return std::unexpected(invalid("file too large"));
  const std::string_view trimmed = text::trim_white_space(data_b64);
  // The size computation doubles as the validity check: no size means bad encoding, and the
  // decoder is called only with a size in hand.
  const auto size = text::base64_decoded_size(trimmed);
  if (!size) return std::unexpected(invalid("invalid file encoding"));
  return text::base64_decode(trimmed, *size);
}

bool contains_at_sign(std::string_view text) noexcept { return text.find('@') != std::string_view::npos; }

std::string sanitize_search_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // next_char moves pos past the whole character, which is why the loop has no increment and a
    // two-byte letter gives one space, not two.
    const char32_t c = text::next_char(text, pos);
    // The test against 0x80 must precede the cast: cut to one byte, U+0141 would become 0x41 and
    // pass as the letter A.
    const bool kept =
        c < 0x80 && (is_ascii_alnum(static_cast<unsigned char>(c)) || c == ' ' || c == '-' || c == '.' || c == '_');
    if (kept) {
      out.append(text.substr(start, pos - start));
    } else {
      out.push_back(' ');
    }
  }
  return out;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const bool space = text::is_white_space(text::next_char(text, pos));
    // A word closes at the first space after it. In " ab c" the space at 3 closes the word begun
    // at 1, giving "ab"; the next word then starts at 4.
    if (space && in_word) words.push_back(text.substr(word_start, start - word_start));
    if (!space && !in_word) word_start = start;
    in_word = !space;
  }
  // A word that runs to the end has no space after it to close it, so it is added here.
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

std::string keep_slug_chars(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Case is kept and nothing takes the place of a dropped byte: "My Shop" gives "MyShop".
    if (is_ascii_alnum(b) || b == '-') out.push_back(c);
  }
  return out;
}

std::vector<std::string> normalize_discovery_tags(const std::vector<std::string>& tags, std::size_t limit) {
  constexpr std::size_t kMaxTagBytes = 32;
  std::vector<std::string> out;
  for (const std::string& tag : tags) {
    // The limit counts tags kept, not tags seen, so an empty result uses up no place. With limit
    // 2, "!!", "A b" and "c" give "ab" and "c". Duplicates stay.
    if (out.size() >= limit) break;
    std::string kept;
    for (const char c : text::trim_white_space(tag)) {
      if (kept.size() == kMaxTagBytes) break;
      const char lower = text::ascii_lower(c);
      const auto b = static_cast<unsigned char>(lower);
      if ((b >= 'a' && b <= 'z') || is_ascii_digit(b) || b == '_' || b == '-') kept.push_back(lower);
    }
    if (!kept.empty()) out.push_back(std::move(kept));
  }
  return out;
}

std::string_view strip_hash_prefix(std::string_view text) noexcept {
  const std::size_t first = text.find_first_not_of('#');
  // Text made only of "#" has no first other character, and substr(npos) would throw out of a
  // noexcept function, ending the program.
  return first == std::string_view::npos ? std::string_view() : text.substr(first);
}

std::string category_or_other(std::optional<std::string> category) {
  if (!category) return "other";
  return std::move(*category);
}

std::optional<std::string> trim_owned_opt(OptText text) {
  if (!text) return std::nullopt;
  return std::string(text::trim_white_space(*text));
}

std::optional<std::string> trim_lower_opt(OptText text) {
  if (!text) return std::nullopt;
  return text::ascii_lower(text::trim_white_space(*text));
}

std::optional<std::string> slugify_opt(OptText text) {
  if (!text) return std::nullopt;
  std::string out;
  for (const char c : text::trim_white_space(*text)) {
    const char lower = text::ascii_lower(c);
    const auto b = static_cast<unsigned char>(lower);
    // Unlike the discovery tags, "_" is dropped here, and inner spaces vanish instead of turning
    // into "-".
    if ((b >= 'a' && b <= 'z') || is_ascii_digit(b) || b == '-') out.push_back(lower);
  }
  return out;
}

std::optional<std::string> non_empty_trimmed_opt(OptText text) {
  if (!text || text::is_blank(*text)) return std::nullopt;
  return std::string(*text);
}

OptText trimmed_non_empty_ref(OptText text) noexcept {
  if (!text) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool is_gif_name(std::optional<bool> flag, std::string_view url) {
  // A given false wins even when the URL holds ".gif".
  if (flag) return *flag;
  return text::ascii_lower(url).find(".gif") != std::string::npos;
}

}  // namespace veltrom::ops
