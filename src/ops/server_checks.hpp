#pragma once

// The checks the community-server operations apply to names, identifiers, permission lists,
// query texts and asset links before they build a request. Pure functions, each with its fixed
// InvalidInput texts (see checks.hpp for the terms).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ops/checks.hpp"
#include "text/percent_encoding.hpp"

namespace veltrom::ops {

// The role permissions a role may hold, in this order.
inline constexpr auto kRolePermissionNames = std::to_array<std::string_view>({
    "ADMINISTRATOR",
    "VIEW_CHANNELS",
    "MANAGE_CHANNELS",
    "MANAGE_ROLES",
    "MANAGE_SERVER",
    "MANAGE_EXTENSIONS",
    "MANAGE_WEBHOOKS",
    "MANAGE_EVENTS",
    "VIEW_AUDIT_LOG",
    "CREATE_INVITE",
    "CHANGE_NICKNAME",
    "MANAGE_NICKNAMES",
    "KICK_MEMBERS",
    "BAN_MEMBERS",
    "MODERATE_MEMBERS",
    "SEND_MESSAGES",
    "EMBED_LINKS",
    "ATTACH_FILES",
    "ADD_REACTIONS",
    "MENTION_EVERYONE",
    "MANAGE_MESSAGES",
    "READ_MESSAGE_HISTORY",
    "PIN_MESSAGES",
    "CONNECT",
    "SPEAK",
    "STREAM",
    "MUTE_MEMBERS",
    "DEAFEN_MEMBERS",
    "MOVE_MEMBERS",
});

// The text unchanged when it holds 1 to 64 bytes of ASCII letters, digits, "-" and "_" (not
// trimmed), else "invalid app id".
Checked<std::string> validate_app_id(std::string_view text);

// Exactly "roles" or "members" (no trimming, no case folding), else "invalid target kind".
Checked<std::string_view> parse_target_kind(std::string_view text);

// Trimmed, every leading "#" dropped, then exactly six hexadecimal digits: "#" and the digits
// lower-cased; else "invalid role color".
Checked<std::string> normalize_role_color(std::string_view text);

// The trimmed text, in the caller's letter case, when its ASCII lower-case form is one of text,
// voice, forum, stage, category, announcement; else "invalid channel type".
Checked<std::string_view> validate_channel_type(std::string_view text);

// Trimmed and ASCII lower-cased, 2 to 64 bytes of a-z, 0-9 and "-"; else "invalid extensionId".
Checked<std::string> validate_extension_id(std::string_view text);

// "too many permissions" for 30 or more entries (none looked at); each entry trimmed and ASCII
// upper-cased must be one of kRolePermissionNames, else "invalid permission"; repeats dropped,
// first appearance kept.
Checked<std::vector<std::string>> validate_role_permissions(std::span<const std::string> permissions);

// Trimmed, one leading "/" dropped, then 1 to 32 characters, each alphanumeric in the Unicode
// sense, "-" or "_": the name in the caller's case; else "invalid command name".
Checked<std::string> validate_command_name(std::string_view text);

// Every page text the server operations put into a query goes through text::query_encode (RFC
// 3986: a space is %20, "/" is %2F, "ç" is %C3%A7, "." is %2E).
using text::query_encode;

// The inputs of the discovery server list, with the defaults the operation passes.
struct DiscoveryQuery {
  std::uint32_t limit = 24;
  std::uint32_t offset = 0;
  OptText q;
  OptText category;
  OptText tag;
  std::optional<std::uint32_t> min_members;
  std::optional<std::uint32_t> max_members;
  OptText sort;
  bool verified_only = false;
};

// "/discovery/servers?limit=..&offset=.." with q, category, tag, min_members, max_members, sort
// and verifiedOnly when due, in that order. Failures, in the order tested: "search too long",
// "invalid category", "tag too long", "invalid sort".
Checked<std::string> build_discovery_query(const DiscoveryQuery& query);

// The trimmed link (case kept) when it is https:// or a /uploads/ path without ".." or "\";
// else "invalid <label> url" or "<label> url must be https or /uploads/".
Checked<std::string> validate_asset_url(std::string_view url, std::string_view label);

}  // namespace veltrom::ops
