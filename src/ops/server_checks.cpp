/*
 * Turns user-entered text into values fit for a request, or into a fixed InvalidInput error. The
 * checks share no state and most follow one pattern: trim, normalize, test against a length and a
 * character set or word list, then return the result. Limits are in bytes where size() is compared
 * and in characters where the text is decoded, so the two differ for non-ASCII input.
 * build_discovery_query combines several such checks into one path and stops at the first that
 * fails.
 */
#include "ops/server_checks.hpp"

#include <algorithm>

#include "text/hex.hpp"
#include "text/unicode.hpp"

namespace veltrom::ops {

namespace {

void append_decimal(std::string& out, std::uint32_t n) { out += std::to_string(n); }

}  // namespace

Checked<std::string> validate_app_id(std::string_view text) {
  const bool ok = !text.empty() && text.size() <= 64 && is_code_chars(text);
  if (!ok) return std::unexpected(invalid("invalid app id"));
  return std::string(text);
}

// Returns a view of a literal, not of the argument, so the result outlives the input.
Checked<std::string_view> parse_target_kind(std::string_view text) {
  if (text == "roles") return std::string_view("roles");
  if (text == "members") return std::string_view("members");
  return std::unexpected(invalid("invalid target kind"));
}

// " #FFAA00 " becomes "#ffaa00"; a three-digit form such as "#fa0" is refused, not expanded.
Checked<std::string> normalize_role_color(std::string_view text) {
  const std::string_view digits = strip_hash_prefix(text::trim_white_space(text));
  if (digits.size() != 6 || !std::all_of(digits.begin(), digits.end(), text::is_hex_digit)) {
    return std::unexpected(invalid("invalid role color"));
  }
  std::string out = "#";
  for (const char c : digits) out.push_back(text::ascii_lower(c));
  return out;
}

Checked<std::string_view> validate_channel_type(std::string_view text) {
  static constexpr std::string_view kTypes[] = {"text", "voice", "forum", "stage", "category", "announcement"};
  const std::string_view trimmed = text::trim_white_space(text);
  // The lower-case copy serves only the comparison. The returned view keeps the caller's case and
  // points into the caller's text, which must outlive it.
  const std::string lower = text::ascii_lower(trimmed);
  if (std::find(std::begin(kTypes), std::end(kTypes), lower) == std::end(kTypes)) {
    return std::unexpected(invalid("invalid channel type"));
  }
  return trimmed;
}

Checked<std::string> validate_extension_id(std::string_view text) {
  // Lower-casing comes first, so the a-z test below accepts input typed in capitals.
  std::string id = text::ascii_lower(text::trim_white_space(text));
  const bool ok = id.size() >= 2 && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                  });
  if (!ok) return std::unexpected(invalid("invalid extensionId"));
  return id;
}

Checked<std::vector<std::string>> validate_role_permissions(std::span<const std::string> permissions) {
  // Counted before repeats are dropped, so 30 copies of one valid name are refused although they
  // would reduce to one.
  if (permissions.size() > kRolePermissionNames.size()) return std::unexpected(invalid("too many permissions"));
  std::vector<std::string> out;
  out.reserve(permissions.size());
  for (const std::string& entry : permissions) {
    std::string name = text::ascii_upper(text::trim_white_space(entry));
    if (std::find(kRolePermissionNames.begin(), kRolePermissionNames.end(), name) == kRolePermissionNames.end()) {
      return std::unexpected(invalid("invalid permission"));
    }
    // The linear search is cheap because the list is bounded by the number of known names.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// Characters are decoded one at a time, so the limit of 32 counts code points and not bytes. For a
// name of 33 valid characters the last is tested with count at 32, which fails count < kMaxChars.
// A lone "/" is empty once its slash is removed and is refused.
Checked<std::string> validate_command_name(std::string_view text) {
  constexpr std::size_t kMaxChars = 32;
  std::string_view name = text::trim_white_space(text);
  if (name.starts_with('/')) name.remove_prefix(1);
  std::size_t count = 0;
  bool ok = !name.empty();
  for (std::size_t pos = 0; ok && pos < name.size(); ++count) {
    const char32_t c = text::next_char(name, pos);
    ok = count < kMaxChars && (c == '-' || c == '_' || text::is_alphanumeric(c));
  }
  if (!ok) return std::unexpected(invalid("invalid command name"));
  return std::string(name);
}

// Numbers out of range are clamped silently, while bad text fails. A text that is blank after
// trimming is treated as not given and adds no parameter.
Checked<std::string> build_discovery_query(const DiscoveryQuery& query) {
  constexpr std::uint32_t kMaxLimit = 48;
  constexpr std::uint32_t kMaxOffset = 500;
  constexpr std::uint32_t kMemberCap = 20000;
  constexpr std::size_t kMaxSearchBytes = 80;
  constexpr std::size_t kMaxCategoryBytes = 40;
  constexpr std::size_t kMaxTagChars = 32;

  std::string path = "/discovery/servers?limit=";
  // A limit of 0 becomes 1 and 100 becomes 48.
  append_decimal(path, std::clamp(query.limit, std::uint32_t{1}, kMaxLimit));
  path += "&offset=";
  append_decimal(path, std::min(query.offset, kMaxOffset));

  if (query.q) {
    const std::string_view q = text::trim_white_space(*query.q);
    // Measured in bytes after trimming and before encoding, so the encoded form in the path may be
    // longer than 80.
    if (q.size() > kMaxSearchBytes) return std::unexpected(invalid("search too long"));
    if (!q.empty()) path += "&q=" + query_encode(q);
  }
  if (query.category) {
    const std::string_view category = text::trim_white_space(*query.category);
    // The permitted characters need no percent-encoding, which is why the category is appended as
    // it is. Capitals are refused, not folded.
    const bool ok = category.size() <= kMaxCategoryBytes && std::all_of(category.begin(), category.end(), [](char c) {
                      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
                    });
    if (!ok) return std::unexpected(invalid("invalid category"));
    if (!category.empty()) {
      path += "&category=";
      path += category;
    }
  }
  if (query.tag) {
    const std::string tag = text::lower_full(strip_hash_prefix(text::trim_white_space(*query.tag)));
    // Counted on the lower-cased tag without its "#", the same text that is sent.
    if (text::count_chars(tag) > kMaxTagChars) return std::unexpected(invalid("tag too long"));
    if (!tag.empty()) path += "&tag=" + query_encode(tag);
  }
  if (query.min_members) {
    const std::uint32_t min = std::min(*query.min_members, kMemberCap);
    // A minimum of 0 excludes nothing, so it is left out.
    if (min > 0) {
      path += "&min_members=";
      append_decimal(path, min);
    }
  }
  if (query.max_members) {
    const std::uint32_t max = std::min(*query.max_members, kMemberCap);
    // A maximum at or above the cap is read as no upper bound and left out: 25000 is cut to 20000
    // and not sent, while 19999 is. A maximum of 0 is sent.
    if (max < kMemberCap) {
      path += "&max_members=";
      append_decimal(path, max);
    }
  }
  if (query.sort) {
    static constexpr std::string_view kSorts[] = {"score", "newest", "most_active", "most_boosts"};
    const std::string_view sort = text::trim_white_space(*query.sort);
    if (!sort.empty()) {
      // Compared with case kept, so "Newest" is refused.
      if (std::find(std::begin(kSorts), std::end(kSorts), sort) == std::end(kSorts)) {
        return std::unexpected(invalid("invalid sort"));
      }
      path += "&sort=";
      path += sort;
    }
  }
  if (query.verified_only) path += "&verifiedOnly=true";
  return path;
}

// The order of the tests decides which of the two messages the caller gets. The label only appears
// in those messages.
Checked<std::string> validate_asset_url(std::string_view url, std::string_view label) {
  constexpr std::size_t kMaxBytes = 2048;
  const auto refused = [&] { return std::unexpected(invalid("invalid " + std::string(label) + " url")); };
  const auto not_https = [&] {
    return std::unexpected(invalid(std::string(label) + " url must be https or /uploads/"));
  };

  const std::string_view trimmed = text::trim_white_space(url);
  if (trimmed.empty() || trimmed.size() > kMaxBytes) return refused();
  // The explicit length 4 is needed because the literal begins with a NUL; without it the view
  // would be empty and match nothing.
  if (trimmed.find_first_of(std::string_view("\0\n\r ", 4)) != std::string_view::npos) return refused();
  const std::string lower = text::ascii_lower(trimmed);
  if (trimmed.size() < 5) return not_https();
  // Matched on the lower-cased copy, so "JavaScript:" is caught too. These schemes get the
  // "invalid" message instead of the https one.
  for (const std::string_view scheme : {"javascript:", "data:", "file:", "blob:"}) {
    if (lower.starts_with(scheme)) return refused();
  }
  // The prefix is compared with case kept, unlike the https scheme below, so "/Uploads/a.png" ends
  // in the https message.
  if (trimmed.starts_with("/uploads/")) {
    if (trimmed.find("..") != std::string_view::npos || trimmed.find('\\') != std::string_view::npos) {
      return refused();
    }
    return std::string(trimmed);
  }
  if (lower.starts_with("https://")) return std::string(trimmed);
  return not_https();
}

}  // namespace veltrom::ops
