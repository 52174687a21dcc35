#include "session/http/api_path.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>

#include "session/text.hpp"

namespace veltrom::session::http {

namespace {

using core::CommandError;

constexpr std::size_t kMaxPathBytes = 512;

// Paths accepted only as exactly these texts.
constexpr auto kFixedPaths = [] {
  auto paths = std::to_array<std::string_view>(
      {// auth
       "/auth/login", "/auth/login/sms/verify", "/auth/login/sms/resend", "/auth/register", "/auth/verify-email",
       "/auth/resend-verification", "/auth/legal-documents", "/auth/oauth/providers", "/auth/oauth/exchange",
       "/auth/refresh", "/auth/logout", "/auth/forgot-password", "/auth/reset-password", "/auth/me",
       "/auth/site-status", "/auth/guest/claim/start", "/auth/guest/claim",
       // servers and discovery
       "/servers", "/servers/me/order", "/discovery/categories", "/discovery/servers",
       // groups, invites, messages
       "/groups", "/invites", "/messages/search", "/messages/forward", "/message-requests",
       "/message-requests/received", "/message-requests/sent", "/message-requests/count",
       // direct-message state and saved messages
       "/users/me/dm-read/mark-read", "/users/me/dm-unread-summary", "/users/me/dm-read/mark-unread",
       "/users/me/saved-messages",
       // uploads
       "/uploads/attachment", "/uploads/avatar", "/uploads/emoji", "/uploads/sticker", "/uploads/sound",
       "/uploads/role-icon",
       // reports, support, extensions, blocks
       "/reports", "/reports/evidence-upload", "/support-tickets", "/extensions/catalog", "/extensions/servers",
       "/blocks",
       // subscription, referral, billing
       "/subscription", "/subscription/plans", "/subscription/cancel", "/subscription/daily-offer", "/referral/me",
       "/referral/ensure", "/billing/vakifbank/enroll", "/billing/plus/redeem", "/billing/quote",
       "/billing/packages/catalog", "/billing/package/redeem", "/billing/checkout",
       // own account and user search
       "/users/me", "/users/me/username", "/users/me/discriminator", "/users/me/profile-appearance",
       "/users/me/sessions", "/users/me/sessions/others", "/users/me/sessions/revoke-many", "/users/me/login-activity",
       "/users/me/export", "/users/me/email/change-request", "/users/me/email/change-confirm",
       "/users/me/phone/request", "/users/me/phone/confirm", "/users/me/delete", "/users/me/delete/cancel",
       "/users/me/call-history", "/users/me/custom-themes", "/users/me/guidelines/status",
       "/users/me/guidelines/accept", "/users/search",
       // push, voice, okey
       "/push/preferences", "/voice/token", "/voice/turn-credentials", "/okey/leaderboard", "/okey/stats/me",
       // notifications
       "/notifications", "/notifications/read-all", "/notifications/unread-count",
       "/notifications/server-unread-summary", "/notifications/mention-channel-counts",
       // teams
       "/teams/me", "/teams/rooms", "/teams/queue", "/teams/catalog", "/teams/queue/relax", "/teams/queue/cancel",
       "/teams/rooms/join-code"});
  std::ranges::sort(paths);
  return paths;
}();
static_assert(!kFixedPaths.front().empty(), "fewer fixed paths than declared");
static_assert(std::ranges::adjacent_find(kFixedPaths) == kFixedPaths.end(), "a fixed path is listed twice");

// The segments of a path rest: split at every "/", empty segments kept. At most kMax are kept;
// `count` tells how many there are in all.
struct Segments {
  static constexpr std::size_t kMax = 8;
  std::array<std::string_view, kMax> seg{};
  std::size_t count = 0;

  explicit Segments(std::string_view rest) {
    std::size_t start = 0;
    while (true) {
      std::size_t slash = rest.find('/', start);
      std::string_view part =
          rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (count < kMax) seg[count] = part;
      ++count;
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  std::size_t size() const { return count; }
  bool has(std::size_t i) const { return i < count; }
  // Missing or empty.
  bool blank(std::size_t i) const { return i >= count || seg[i].empty(); }
  bool is(std::size_t i, std::string_view word) const { return i < count && seg[i] == word; }
  std::string_view operator[](std::size_t i) const { return i < count ? seg[i] : std::string_view(); }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_token_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}
bool is_slug_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || c == '-'; }

bool digits(std::string_view s) { return !s.empty() && std::ranges::all_of(s, is_digit); }
bool short_digits(std::string_view s) { return s.size() <= 19 && digits(s); }
bool token(std::string_view s) { return !s.empty() && s.size() <= 64 && std::ranges::all_of(s, is_token_char); }
bool slug(std::string_view s) { return s.size() >= 3 && s.size() <= 32 && std::ranges::all_of(s, is_slug_char); }

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, s) != words.end();
}

bool after(std::string_view path, std::string_view prefix, std::string_view& rest) {
  if (!path.starts_with(prefix)) return false;
  rest = path.substr(prefix.size());
  return true;
}

// A single segment of the given shape and nothing after it.
template <class Shape>
bool single(std::string_view rest, Shape shape) {
  return rest.find('/') == std::string_view::npos && shape(rest);
}

bool users_path(const Segments& s) {
  if (s.is(0, "me") || !digits(s[0])) return false;
  if (s.size() <= 2 && (s.blank(1) || one_of(s[1], {"friend", "friends", "mutuals", "badges", "avatar", "banner",
                                                    "status", "export", "dm", "friend-requests"}))) {
    return true;
  }
  if (s.size() == 3 && s.is(1, "friend-requests") && s.is(2, "outgoing")) return true;
  return s.size() == 4 && s.is(1, "friend-requests") && digits(s[2]) && one_of(s[3], {"accept", "decline"});
}

bool teams_path(const Segments& s) {
  if (s.size() == 2 && short_digits(s[0]) && s.is(1, "leave")) return true;
  if (s.size() == 3 && s.is(0, "rooms") && short_digits(s[1]) && s.is(2, "join")) return true;
  if (s.size() == 3 && s.is(0, "sessions") && short_digits(s[1]) &&
      one_of(s[2], {"end", "kick", "group", "messages"})) {
    return true;
  }
  return s.size() == 5 && s.is(0, "sessions") && short_digits(s[1]) && s.is(2, "messages") && short_digits(s[3]) &&
         s.is(4, "react");
}

bool message_requests_path(const Segments& s) {
  if (s.size() == 1) return short_digits(s[0]);
  if (s.size() != 2) return false;
  if (short_digits(s[0]) && one_of(s[1], {"accept", "decline"})) return true;
  return s.is(0, "can-message") && short_digits(s[1]);
}

bool groups_path(const Segments& s) {
  if (!digits(s[0]) || s.size() > 3) return false;
  if (s.blank(1) || s.is(1, "leave")) return true;
  return s.is(1, "members") && digits(s[2]);
}

bool invites_path(std::string_view rest) {
  if (token(rest)) return true;
  std::string_view id;
  return after(rest, "server/", id) && digits(id);
}

bool channels_path(const Segments& s) {
  if (s.size() == 2 && is_channel_id_segment(s[0]) && one_of(s[1], {"pins", "messages"})) return true;
  if (!digits(s[0])) return false;
  if (s.size() == 2) return one_of(s[1], {"follow", "followers", "threads"});
  return s.size() == 3 && s.is(1, "followers") && digits(s[2]);
}

bool threads_path(const Segments& s) {
  return digits(s[0]) && (s.size() == 1 || (s.size() == 2 && s.is(1, "messages")));
}

// A byte that a URL path segment may hold as it is (RFC 3986 pchar without "%"), or "/".
bool is_path_char(char c) {
  return is_token_char(c) || c == '/' || std::string_view("._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// The end-to-end-encryption requests name their own path below "/e2ee/".
constexpr std::size_t kMaxE2eePathBytes = 256;

// The path forms with variable segments.
bool accepted_form(std::string_view path) {
  std::string_view rest;
  if (after(path, "/e2ee/", rest)) return path.size() <= kMaxE2eePathBytes && std::ranges::all_of(rest, is_path_char);
  if (after(path, "/users/me/custom-themes/", rest)) {
    Segments s(rest);
    return s.size() <= 2 && token(s[0]) && (s.blank(1) || one_of(s[1], {"duplicate", "activate"}));
  }
  if (after(path, "/users/me/sessions/", rest)) {
    Segments s(rest);
    return s.size() <= 2 && digits(s[0]) && (s.blank(1) || s.is(1, "forget"));
  }
  if (after(path, "/users/me/saved-messages/", rest)) return single(rest, digits);
  if (after(path, "/users/me/oauth/", rest)) {
    Segments s(rest);
    return s.size() == 2 && one_of(s[0], {"google", "apple"}) && s.is(1, "unlink");
  }
  if (after(path, "/users/", rest)) return users_path(Segments(rest));
  if (after(path, "/auth/oauth/", rest)) {
    Segments s(rest);
    return s.size() == 2 && one_of(s[0], {"google", "apple"}) && s.is(1, "link");
  }
  if (after(path, "/extension-channels/", rest)) {
    Segments s(rest);
    return s.size() == 2 && digits(s[0]) && s.is(1, "password");
  }
  if (after(path, "/emojis/", rest) || after(path, "/stickers/", rest) || after(path, "/blocks/", rest)) {
    return single(rest, digits);
  }
  if (after(path, "/files/attachments/", rest)) return check_attachment_name(rest).has_value();
  if (after(path, "/polls/", rest)) {
    Segments s(rest);
    return s.size() == 2 && digits(s[0]) && s.is(1, "vote");
  }
  if (after(path, "/invites/", rest)) return invites_path(rest);
  if (after(path, "/notifications/mentions/", rest)) {
    Segments s(rest);
    if (s.size() == 3 && one_of(s[0], {"server", "channel"}) && digits(s[1]) && s.is(2, "read")) return true;
  }
  if (after(path, "/notifications/", rest)) {
    Segments s(rest);
    return s.size() <= 2 && digits(s[0]) && (!s.has(1) || s.is(1, "read"));
  }
  if (after(path, "/discovery/servers/", rest)) {
    Segments s(rest);
    return s.size() <= 2 && digits(s[0]) && (s.blank(1) || s.is(1, "join"));
  }
  if (after(path, "/message-requests/", rest)) return message_requests_path(Segments(rest));
  if (after(path, "/billing/servers/", rest)) {
    Segments s(rest);
    if (s.size() > 3 || !digits(s[0])) return false;
    return (s.is(1, "package") && s.blank(2)) || (s.is(1, "boosts") && s.is(2, "purchase"));
  }
  if (after(path, "/servers/tags/", rest)) {
    Segments s(rest);
    if (s.size() == 2 && slug(s[0]) && s.is(1, "availability")) return true;
  }
  if (after(path, "/servers/soundboard/sounds/", rest) && single(rest, digits)) return true;
  if (after(path, "/servers/", rest)) return check_server_subpath(rest);
  if (after(path, "/groups/", rest)) return groups_path(Segments(rest));
  if (after(path, "/teams/", rest)) return teams_path(Segments(rest));
  if (after(path, "/channels/", rest)) return channels_path(Segments(rest));
  if (after(path, "/threads/", rest)) return threads_path(Segments(rest));
  if (after(path, "/voice/group/", rest)) {
    Segments s(rest);
    return s.size() == 2 && digits(s[0]) && s.is(1, "participants");
  }
  if (after(path, "/messages/", rest)) {
    Segments s(rest);
    return s.size() <= 2 && digits(s[0]) && (s.blank(1) || one_of(s[1], {"for-me", "pin"}));
  }
  return false;
}

// A byte below 0x20 or DEL: a path that holds one could split or bend the request line.
bool has_control_byte(std::string_view path) {
  return std::ranges::any_of(path, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// White space or "#" inside a trimmed path: it would end the request target or cut it short.
bool has_space_or_hash(std::string_view path) {
  if (path.find('#') != std::string_view::npos) return true;
  for (std::size_t at = 0; at < path.size();) {
    if (is_white_space(text::next_char(path, at))) return true;
  }
  return false;
}

constexpr auto kServerSubresources = std::to_array<std::string_view>({"tag",
                                                                      "bans",
                                                                      "icon",
                                                                      "leave",
                                                                      "roles",
                                                                      "boosts",
                                                                      "events",
                                                                      "emojis",
                                                                      "banner",
                                                                      "splash",
                                                                      "export",
                                                                      "members",
                                                                      "modmail",
                                                                      "profile",
                                                                      "automod",
                                                                      "channels",
                                                                      "stickers",
                                                                      "discovery",
                                                                      "auto-role",
                                                                      "categories",
                                                                      "audit-logs",
                                                                      "extensions",
                                                                      "onboarding",
                                                                      "expressions",
                                                                      "entitlements",
                                                                      "bot-commands",
                                                                      "join-requests",
                                                                      "member-events",
                                                                      "discovery-splash",
                                                                      "invite-analytics",
                                                                      "extension-channels"});

}  // namespace

bool check_server_subpath(std::string_view rest) {
  Segments s(rest);
  // Channel permission overrides.
  if (s.size() == 4 && digits(s[0]) && s.is(1, "channels") && digits(s[2]) && s.is(3, "permissions")) return true;
  if (s.size() == 6 && digits(s[0]) && s.is(1, "channels") && digits(s[2]) && s.is(3, "permissions") &&
      one_of(s[4], {"members", "roles"}) && digits(s[5])) {
    return true;
  }
  if (!digits(s[0]) || s.size() > 5) return false;
  if (s.blank(1)) return true;
  const std::string_view sub = s[1];
  // A server's apps: the list, one app by its id, and its install and config actions.
  if (sub == "apps") {
    if (s.size() == 2) return true;
    return token(s[2]) && (s.size() == 3 || (s.size() == 4 && one_of(s[3], {"install", "config"})));
  }
  if (sub == "extension-commands" && s.size() == 2) return true;
  if (sub == "join-requests" && digits(s[2])) return s.size() == 3 || (s.size() == 4 && s.is(3, "approve"));
  if (s.blank(2)) return std::ranges::find(kServerSubresources, sub) != kServerSubresources.end();

  const std::string_view x = s[2];
  const bool y_empty = s.blank(3);
  const bool y_last = s.blank(4);
  const std::string_view y = s[3];
  auto last_one_of = [&](std::initializer_list<std::string_view> words) { return y_last && one_of(y, words); };

  if (sub == "roles") return (x == "reorder" || digits(x)) && y_empty;
  if (sub == "emojis" || sub == "stickers") return x == "reorder" && y_empty;
  if (sub == "access") return x == "settings" && y_empty;
  if (sub == "boosts" || sub == "bans") return digits(x) && y_empty;
  if (sub == "events") return digits(x) && (y_empty || last_one_of({"rsvp", "cancel"}));
  if (sub == "automod") {
    if (x == "rules") return y_last && token(y);
    return x == "toggle" && y_empty;
  }
  if (sub == "modmail") return digits(x) && (y_empty || last_one_of({"claim", "close"}));
  if (sub == "members") {
    if (x == "search") return y_empty;
    return digits(x) && (y_empty || last_one_of({"nickname", "roles"}));
  }
  if (sub == "channels") {
    return digits(x) && (y_empty || last_one_of({"position", "my-permissions", "permission-sync", "sync-permissions"}));
  }
  if (sub == "discovery") return x == "eligibility" && y_empty;
  if (sub == "onboarding") return (x == "complete" || x == "status") && y_empty;
  if (sub == "extensions") return digits(x) && (y_empty || last_one_of({"update"}));
  if (sub == "soundboard") return x == "sounds" && (y_empty || last_one_of({"upload"}));
  if (sub == "bot-commands") return x == "invoke" && y_empty;
  if (sub == "join-requests") return x == "config" && y_empty;
  if (sub == "channel-create") return x == "setup" && y_empty;
  if (sub == "extension-commands") return x == "run" && y_empty;
  return false;
}

bool is_channel_id_segment(std::string_view segment) {
  if (segment.empty() || segment.size() > 64) return false;
  if (digits(segment)) return true;
  std::string_view rest;
  if (after(segment, "dm_", rest)) {
    auto underscore = rest.find('_');
    return underscore != std::string_view::npos && digits(rest.substr(0, underscore)) &&
           digits(rest.substr(underscore + 1));
  }
  return after(segment, "groupdm_", rest) && digits(rest);
}

std::expected<std::string_view, CommandError> check_attachment_name(std::string_view name) {
  std::string_view t = trim_white_space(name);
  auto allowed = [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
  };
  // A name of dots alone ("." or "..") names a folder, not a file.
  const bool dots_only = t.find_first_not_of('.') == std::string_view::npos;
  if (dots_only || t.size() > 200 || t.find("..") != std::string_view::npos ||
      t.find_first_of("/\\%") != std::string_view::npos || !std::ranges::all_of(t, allowed)) {
    return std::unexpected(CommandError::invalid_input("invalid attachment filename"));
  }
  std::string lower(t);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.ends_with(".svg") || lower.ends_with(".html") || lower.ends_with(".htm")) {
    return std::unexpected(CommandError::invalid_input("disallowed attachment type"));
  }
  return t;
}

std::expected<std::string_view, CommandError> check_api_path(std::string_view path) {
  if (has_control_byte(path)) return std::unexpected(CommandError::invalid_input("invalid API path"));
  std::string_view t = trim_white_space(path);
  if (t.empty() || t.front() != '/' || has_space_or_hash(t) || t.find("://") != std::string_view::npos ||
      t.find("..") != std::string_view::npos || t.find('\\') != std::string_view::npos) {
    return std::unexpected(CommandError::invalid_input("invalid API path"));
  }
  if (t.size() > kMaxPathBytes) return std::unexpected(CommandError::invalid_input("path too long"));
  std::string_view p = t.substr(0, t.find('?'));
  if (p.find('%') != std::string_view::npos) return std::unexpected(CommandError::invalid_input("invalid API path"));
  if (std::ranges::binary_search(kFixedPaths, p) || accepted_form(p)) return t;
  return std::unexpected(CommandError::invalid_input("path not allowlisted: " + std::string(p)));
}

}  // namespace veltrom::session::http
