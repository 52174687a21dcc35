/*
 * Turns a named server operation with typed fields into one HTTP request, by a compile-time table
 * that a single command serves. A row gives the fields, the method and path, the kind of body and
 * the steps that check values and place them in path, query or body; a few rows hand the whole
 * request to a builder instead. Steps run in the order written, so the first refusal wins and
 * later steps may rely on what earlier ones put in the draft. Registration hands the table and the
 * shared frame to the generic fetch command.
 */
#include "commands/server_ops.hpp"

#include <cstdint>
#include <limits>

#include "commands/fetch_command.hpp"
#include "commands/server_expression_ops.hpp"
#include "commands/server_extension_ops.hpp"
#include "commands/server_ops_general.hpp"
#include "commands/server_role_ops.hpp"
#include "ops/rows.hpp"
#include "ops/steps.hpp"

namespace veltrom::commands {

namespace {

using namespace ops::rows;
using namespace server_steps;
using ops::steps::trimmed;

// For a POST whose path already says everything, such as syncing a category's permissions,
// cancelling an event, approving a join request or installing an app. No row with this mode has a
// step for a body field: appInstall's only step checks `appId`, which the path takes. Rows made
// with get or del name no mode, and their values travel in the path and query. For example,
// getMembers for server 7 with limit 500 asks for /servers/7/members?offset=0&limit=100, since
// clamp supplies the missing offset and lowers the limit.
constexpr ops::BodyMode kNone = ops::BodyMode::none;
// Differs from `kNone` in that a JSON object is still sent, with nothing in it. leaveServer and
// the two rows that mark mentions as read use it, and none of them has steps that could fill the
// object. A row that gains a body field has to move to `kObject` along with the step that writes
// it.
constexpr ops::BodyMode kEmpty = ops::BodyMode::empty_object;
// The body is what the steps after `.then` put in, so each row with this mode has such a list.
// createInvite, for one, has no server id in its path and needs body_id("serverId") to send it.
// Limits act in two ways: addBoost clamps, so a count of 80 goes out as 50, while createInvite's
// range refuses a maxUses of 1001 with "invalid maxUses". require_body stands last in both rows
// that use it, because it can judge the body only after the other steps have filled it.
constexpr ops::BodyMode kObject = ops::BodyMode::object;

// The word lists sit at namespace scope because a constexpr table may point only to objects with
// static storage. This one is read by createServer's last step, after name and description have
// passed: a blank name together with template "casino" is refused with "invalid name", and only
// with a good name does "invalid template" come up. The field is optional, and a blank one is
// passed over rather than refused.
constexpr std::string_view kTemplates[] = {"business", "gaming", "school"};
// The value createCategory adds by itself. The row declares no `type` field, so a caller cannot
// choose another one, and the name " News " goes out as {"name": "News", "type": "category"}. In
// createChannel, by contrast, the caller may give a `type`, which channel_type checks.
constexpr std::string_view kCategoryType[] = {"category"};
// The words of updateChannel, matched before its other steps, so a wrong one is refused ahead of a
// slowmode outside 0 to 21600 or a bitrate outside 8000 to 510000. They are not the words of
// setChannelPermissionSync: "synced" here gives "invalid permissionSync", just as "category" there
// gives "invalid mode". The field is optional, so renaming a channel need not say anything about
// permissions.
constexpr std::string_view kPermissionSyncs[] = {"keep", "category"};
// For the `mode` of setChannelPermissionSync, which is a required field: leaving it out is
// reported as a missing field before the step compares anything. Unlike createServer's template,
// it has no exception for blank text, so a blank mode is refused with "invalid mode".
constexpr std::string_view kSyncModes[] = {"synced", "custom"};
// The skus applyServerPackage accepts. Each word of the checkout list also stands here, and
// "standard" stands only here, so it can be applied to a server but ends in "invalid package sku"
// at billingCheckout. The two arrays have no link between them: a new sku that is to be both
// bought and applied has to be added to each, and one added only to the checkout list would be
// refused when applied.
constexpr std::string_view kPackageSkus[] = {"orlu", "vemto", "kadri", "bilto", "standard"};
// "standard" cannot be checked out.
constexpr std::string_view kCheckoutSkus[] = {"orlu", "vemto", "kadri", "bilto"};
// Checked first in billingCheckout, which is why `serverId` and `sku` are declared optional there
// although required_id and required_word then insist on them: as required fields, a missing server
// id would be reported before the kind was looked at. So kind "gift" with nothing else gives
// "unsupported checkout kind", while "server_package" with nothing else gets as far as the server
// id. Those later steps hold for each kind listed here, so a new kind without a server or sku
// needs a row of its own or different steps.
constexpr std::string_view kCheckoutKinds[] = {"server_package"};
// eventRsvp takes one of these two answers. Taking an answer back is not a third word but a
// separate operation, eventRsvpClear, a DELETE on the same path. A status of "declined" is
// therefore refused with "invalid rsvp status" and no request goes out.
constexpr std::string_view kRsvpStatuses[] = {"going", "interested"};
// Bare two-letter language codes, so a code with a region such as "en-US" is not an entry.
// updateServerProfile uses word rather than required_word because the field is optional, and
// unlike updateAccessSettings it has no require_body step, so nothing in the row refuses a call
// that names no locale.
constexpr std::string_view kLocales[] = {"tr", "en", "de", "fr", "es"};
// Used by createExtensionChannel; createChannel judges its own `type` with channel_type, so a word
// added here does not reach it. In this row the order of fields and the order of steps differ.
// With both `idempotencyKey` and `name` missing, the key is reported, since it is declared first;
// with both blank the answer is "invalid name", since that step runs first. The type is judged
// third, once the name is within 1 to 80 and the key within 1 to 128.
constexpr std::string_view kExtensionChannelTypes[] = {"text", "voice"};
// Required in createExtensionChannel, and not tied to the password: the row's steps let "private"
// come without one and "inherit" come with one. Optional fields that are left out still reach the
// body, since password_or_null and copy_or write a value for them: `password` and `userLimit`
// become null and `memberIds` becomes []. `categoryId` is not in the path and goes to the body by
// plain copy, so the row lists it in `.ids` next to `serverId`; keep that entry when changing the
// row.
constexpr std::string_view kVisibilities[] = {"inherit", "private"};
// The top of automodToggle's `expectedVersion`. The range step takes two bounds, but only negative
// values are to be refused: 0 and 9223372036854775807 pass, and -1 gives "invalid
// expectedVersion". As the field is read as a signed 64-bit number, no value that can be read lies
// above this bound.
constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Fields in declaration order: a missing required field is reported in this order.
constexpr auto kServerOps = ops::make_table(
    ops::Tagging::external,
    {
        // Servers and channels.
        op("listServers", {}).get("/servers"),
        op("getServer", {i64("serverId")}).get("/servers/{serverId}"),
        op("createServer", {str("name"), opt(str("description")), opt(str("template"))})
            .post("/servers", kObject)
            .then({trimmed("name", 1, 100, "invalid name"),
                   steps::bounded_unless_blank("description", 2000, "description too long"),
                   exact_unless_blank("template", kTemplates, "invalid template")}),
        op("updateServer", {i64("serverId"), opt(str("name")), opt(str("description")), opt(str("communityRules")),
                            opt(i64("systemChannelId")), opt(boolean("clearSystemChannel"))})
            .put("/servers/{serverId}", kObject)
            .then({trimmed("name", 1, 100, "invalid name"), steps::bounded("description", 500, "description too long"),
                   bounded_or_null("communityRules", 20000, "communityRules too long"),
                   steps::id_or_clear("systemChannelId", "clearSystemChannel")}),
        op("deleteServer", {i64("serverId")}).del("/servers/{serverId}"),
        op("leaveServer", {i64("serverId")}).post("/servers/{serverId}/leave", kEmpty),
        op("getChannels", {i64("serverId")}).get("/servers/{serverId}/channels"),
        op("createChannel",
           {i64("serverId"), str("name"), opt(str("type")), opt(str("description")), opt(i64("parentId"))})
            .post("/servers/{serverId}/channels", kObject)
            .then({trimmed("name", 1, 100, "invalid name"), channel_type("type"),
                   steps::bounded_unless_blank("description", 1000, "description too long"),
                   steps::body_id("parentId")}),
        op("createCategory", {i64("serverId"), str("name")})
            .post("/servers/{serverId}/categories", kObject)
            .then({trimmed("name", 1, 100, "invalid name"), steps::constant("type", kCategoryType)}),
        op("updateChannel",
           {i64("serverId"), i64("channelId"), opt(str("name")), opt(str("description")), opt(i64("parentId")),
            opt(i64("slowmodeDelay")), opt(boolean("nsfw")), opt(i64("bitrate")), opt(str("permissionSync"))})
            .patch("/servers/{serverId}/channels/{channelId}", kObject)
            .then({steps::exact("permissionSync", kPermissionSyncs, "invalid permissionSync"),
                   steps::range("slowmodeDelay", 0, 21600, "invalid slowmode"), steps::copy("nsfw"),
                   steps::range("bitrate", 8000, 510000, "invalid bitrate"), trimmed("name", 1, 100, "invalid name"),
                   steps::bounded("description", 1000, "description too long"), parent_or_null("parentId")}),
        op("syncCategoryPermissions", {i64("serverId"), i64("channelId")})
            .post("/servers/{serverId}/channels/{channelId}/sync-permissions", kNone),
        op("setChannelPermissionSync", {i64("serverId"), i64("channelId"), str("mode")})
            .patch("/servers/{serverId}/channels/{channelId}/permission-sync", kObject)
            .then({steps::exact("mode", kSyncModes, "invalid mode")}),
        op("getChannelPermissions", {i64("serverId"), i64("channelId")})
            .get("/servers/{serverId}/channels/{channelId}/permissions"),
        op("setChannelPermission",
           {i64("serverId"), i64("channelId"), str("kind"), i64("targetId"), strs("allow"), strs("deny")})
            .put("/servers/{serverId}/channels/{channelId}/permissions/{kind}/{targetId}", kObject)
            .then({target_kind("kind"), overwrite_permissions("allow"), overwrite_permissions("deny")}),
        op("removeChannelPermission", {i64("serverId"), i64("channelId"), str("kind"), i64("targetId")})
            .del("/servers/{serverId}/channels/{channelId}/permissions/{kind}/{targetId}")
            .then({target_kind("kind")}),
        op("deleteChannel", {i64("serverId"), i64("channelId")}).del("/servers/{serverId}/channels/{channelId}"),
        // Members, invites and tags.
        op("getMembers", {i64("serverId"), opt(u32("offset")), opt(u32("limit"))})
            .get("/servers/{serverId}/members?offset={offset}&limit={limit}")
            .then({steps::clamp("offset", 0, 0, 100000), steps::clamp("limit", 100, 1, 100)}),
        op("searchMembers", {i64("serverId"), str("query"), opt(u32("limit"))})
            .get("/servers/{serverId}/members/search?query={query}&limit={limit}")
            .then({member_query("query"), steps::clamp("limit", 50, 1, 100)}),
        op("updateMemberRoles", {i64("serverId"), i64("memberId"), i64s("roleIds")})
            .patch("/servers/{serverId}/members/{memberId}/roles", kObject)
            .then({steps::id_list("roleIds", 250, "roleId", "too many roleIds")}),
        op("updateMemberNickname", {i64("serverId"), i64("memberId"), opt(str("nickname"))})
            .patch("/servers/{serverId}/members/{memberId}/nickname", kObject)
            .then({steps::trimmed_or_null("nickname", 32, "nickname must be 32 characters or less")}),
        op("removeMember", {i64("serverId"), i64("memberId")}).del("/servers/{serverId}/members/{memberId}"),
        op("banMember", {i64("serverId"), i64("memberId"), opt(str("reason")), opt(str("expiresAt"))})
            .post("/servers/{serverId}/bans/{memberId}", kObject)
            .then({steps::trimmed_unless_blank("reason", 512, "invalid ban reason"),
                   steps::trimmed_or_null("expiresAt")}),
        op("getMyChannelPermissions", {i64("serverId"), i64("channelId")})
            .get("/servers/{serverId}/channels/{channelId}/my-permissions"),
        op("createInvite", {i64("serverId"), opt(i64("maxUses")), opt(i64("expiresIn"))})
            .post("/invites", kObject)
            .then({steps::body_id("serverId"), steps::range("maxUses", 0, 1000, "invalid maxUses"),
                   range_unless_zero("expiresIn", 1, 31536000, "invalid expiresIn")}),
        op("getServerTag", {i64("serverId")}).get("/servers/{serverId}/tag"),
        op("updateServerTag", {i64("serverId"), opt(str("vanityUrlCode")), opt(boolean("clear"))})
            .put("/servers/{serverId}/tag", kObject)
            .then({vanity_code("vanityUrlCode", "clear")}),
        op("checkTagAvailability", {str("code")}).get("/servers/tags/{code}/availability").then({tag_code("code")}),
        op("getInviteAnalytics", {i64("serverId"), opt(u32("days"))})
            .get("/servers/{serverId}/invite-analytics?days={days}")
            .then({steps::clamp("days", 30, 1, 365)}),
        op("exportServer", {i64("serverId")}).get("/servers/{serverId}/export"),
        op("getEntitlements", {i64("serverId")}).get("/servers/{serverId}/entitlements"),
        op("listServerInvites", {i64("serverId")}).get("/invites/server/{serverId}"),
        op("getInvite", {str("code")}).get("/invites/{code}").then({steps::invite_code("code")}),
        op("deleteInvite", {str("code")}).del("/invites/{code}").then({steps::invite_code("code")}),
        op("acceptInvite", {str("code"), opt(str("captchaToken"))})
            .post("/invites/{code}", kObject)
            .then({steps::invite_code("code"), steps::captcha("captchaToken")}),
        // Access settings, boosts, billing, discovery and mentions.
        op("getAccessSettings", {i64("serverId")}).get("/servers/{serverId}/access/settings"),
        op("updateAccessSettings", {i64("serverId"), opt(i32("verificationLevel")), opt(i32("explicitContentFilter")),
                                    opt(i32("defaultMessageNotifications")), opt(any("accessSettings"))})
            .patch("/servers/{serverId}/access/settings", kObject)
            .then({steps::range("verificationLevel", 0, 4, "invalid verificationLevel"),
                   steps::range("explicitContentFilter", 0, 2, "invalid explicitContentFilter"),
                   steps::range("defaultMessageNotifications", 0, 1, "invalid defaultMessageNotifications"),
                   steps::compact_limited("accessSettings", 16384, true), steps::require_body("empty access update")}),
        op("getBoosts", {i64("serverId")}).get("/servers/{serverId}/boosts"),
        op("addBoost", {i64("serverId"), opt(u32("count"))})
            .post("/servers/{serverId}/boosts", kObject)
            .then({steps::clamp_body("count", 1, 1, 50)}),
        op("removeBoost", {i64("serverId"), i64("boostId")}).del("/servers/{serverId}/boosts/{boostId}"),
        op("purchaseBoosts", {i64("serverId"), u32("count")})
            .post("/billing/servers/{serverId}/boosts/purchase", kObject)
            .then({steps::clamp_body("count", 1, 1, 100)}),
        op("getPackagesCatalog", {}).get("/billing/packages/catalog"),
        op("redeemPackageGrant", {i64("serverId"), str("code")})
            .post("/billing/package/redeem", kObject)
            .then({steps::body_id("serverId"), steps::code("code", 1, "invalid grant code")}),
        op("applyServerPackage", {i64("serverId"), str("sku")})
            .post("/billing/servers/{serverId}/package", kObject)
            .then({steps::word("sku", kPackageSkus, "invalid package sku")}),
        // The kind is checked before the server id.
        op("billingCheckout",
           {str("kind"), opt(str("sku")), opt(i64("serverId")), opt(str("promoCode")), opt(any("invoiceProfile"))})
            .post("/billing/checkout", kObject)
            .then({steps::word("kind", kCheckoutKinds, "unsupported checkout kind"), steps::required_id("serverId"),
                   steps::required_word("sku", kCheckoutSkus, "invalid package sku"),
                   steps::code("promoCode", 0, "invalid promo code"),
                   steps::compact_limited("invoiceProfile", 8192, false)}),
        op("listDiscoveryServers",
           {opt(str("q")), opt(str("category")), opt(str("tag")), opt(u32("minMembers")), opt(u32("maxMembers")),
            opt(str("sort")), opt(boolean("verifiedOnly")), opt(u32("limit")), opt(u32("offset"))})
            .build(&build_discovery_servers),
        op("getDiscoveryServer", {i64("serverId")}).get("/discovery/servers/{serverId}"),
        op("joinDiscoveryServer", {i64("serverId"), opt(str("captchaToken"))})
            .post("/discovery/servers/{serverId}/join", kObject)
            .then({steps::captcha("captchaToken")}),
        op("markChannelMentionsRead", {i64("channelId")})
            .post("/notifications/mentions/channel/{channelId}/read", kEmpty),
        op("markServerMentionsRead", {i64("serverId")}).post("/notifications/mentions/server/{serverId}/read", kEmpty),
        op("updateChannelPosition", {i64("serverId"), i64("channelId"), i64("position")})
            .patch("/servers/{serverId}/channels/{channelId}/position", kObject)
            .then({steps::range("position", 0, 10000, "invalid position")}),
        op("mentionChannelCounts", {}).get("/notifications/mention-channel-counts"),
        op("serverUnreadSummary", {}).get("/notifications/server-unread-summary"),
        // Join requests, follows, forums, events and onboarding.
        op("automodGet", {i64("serverId")}).get("/servers/{serverId}/automod"),
        op("joinRequestConfig", {i64("serverId")}).get("/servers/{serverId}/join-requests/config"),
        op("joinRequestCreate", {i64("serverId"), any("answers"), opt(str("captchaToken"))})
            .post("/servers/{serverId}/join-requests", kObject)
            .then({steps::array("answers", "invalid answers"), steps::captcha("captchaToken")}),
        op("channelFollow", {i64("channelId"), i64("targetChannelId")})
            .post("/channels/{channelId}/follow", kObject)
            .then({steps::body_id("targetChannelId")}),
        op("channelFollowers", {i64("channelId")}).get("/channels/{channelId}/followers"),
        op("channelUnfollow", {i64("channelId"), i64("webhookId")}).del("/channels/{channelId}/followers/{webhookId}"),
        op("forumThreadsList", {i64("channelId"), opt(boolean("archived"))})
            .get("/channels/{channelId}/threads{?archived}")
            .then({flag_query("archived", "?archived")}),
        op("forumThreadCreate", {i64("channelId"), str("name"), str("content")})
            .post("/channels/{channelId}/threads", kObject)
            .then({trimmed("name", 1, 100, "invalid name"), thread_content("content")}),
        op("forumThreadMessages", {i64("threadId"), opt(i64("before"))})
            .get("/threads/{threadId}/messages{?before}")
            .then({steps::query_id_if_positive("before", "?before")}),
        op("forumThreadArchive", {i64("threadId"), boolean("archived")})
            .patch("/threads/{threadId}", kObject)
            .then({steps::copy("archived")}),
        op("eventCreate", {i64("serverId"), any("payload")})
            .post("/servers/{serverId}/events", kObject)
            .then({steps::object("payload", "", "invalid event payload")}),
        op("eventCancel", {i64("serverId"), i64("eventId")}).post("/servers/{serverId}/events/{eventId}/cancel", kNone),
        op("eventRsvp", {i64("serverId"), i64("eventId"), str("status")})
            .post("/servers/{serverId}/events/{eventId}/rsvp", kObject)
            .then({steps::exact("status", kRsvpStatuses, "invalid rsvp status")}),
        op("eventRsvpClear", {i64("serverId"), i64("eventId")}).del("/servers/{serverId}/events/{eventId}/rsvp"),
        // The page size is fixed.
        op("joinRequestList", {i64("serverId"), opt(str("status")), opt(i64("before"))})
            .get("/servers/{serverId}/join-requests?limit=50{&status}{&before}")
            .then({status_query("status", "&status"), steps::query_id("before", "&before")}),
        op("joinRequestApprove", {i64("serverId"), i64("requestId")})
            .post("/servers/{serverId}/join-requests/{requestId}/approve", kNone),
        op("joinRequestDelete", {i64("serverId"), i64("requestId")})
            .del("/servers/{serverId}/join-requests/{requestId}"),
        op("onboardingGet", {i64("serverId")}).get("/servers/{serverId}/onboarding"),
        op("onboardingUpdate", {i64("serverId"), any("config")})
            .put("/servers/{serverId}/onboarding", kObject)
            .then({steps::object("config", "onboardingConfig", "invalid onboardingConfig")}),
        op("onboardingStatus", {i64("serverId")}).get("/servers/{serverId}/onboarding/status"),
        op("onboardingComplete", {i64("serverId"), opt(boolean("rulesAccepted")), opt(boolean("guidelinesAccepted"))})
            .post("/servers/{serverId}/onboarding/complete", kObject)
            .then({steps::copy("rulesAccepted"), steps::copy("guidelinesAccepted")}),
        // Apps, automod, member events, auto roles, server events and modmail.
        op("appsList", {i64("serverId")}).get("/servers/{serverId}/apps"),
        op("appInstall", {i64("serverId"), str("appId")})
            .post("/servers/{serverId}/apps/{appId}/install", kNone)
            .then({token("appId", "invalid app id")}),
        op("appUninstall", {i64("serverId"), str("appId")})
            .del("/servers/{serverId}/apps/{appId}")
            .then({token("appId", "invalid app id")}),
        op("appSetConfig", {i64("serverId"), str("appId"), any("config")})
            .patch("/servers/{serverId}/apps/{appId}/config", kObject)
            .then({token("appId", "invalid app id"), steps::copy("config")}),
        op("automodToggle", {i64("serverId"), boolean("enabled"), i64("expectedVersion")})
            .put("/servers/{serverId}/automod/toggle", kObject)
            .then({steps::copy("enabled"), steps::range("expectedVersion", 0, kMaxI64, "invalid expectedVersion")}),
        op("automodSave", {i64("serverId"), any("config")})
            .put("/servers/{serverId}/automod", kObject)
            .then({steps::object("config", "", "invalid automod payload")}),
        op("memberEventsGet", {i64("serverId")}).get("/servers/{serverId}/member-events"),
        op("autoRoleGet", {i64("serverId")}).get("/servers/{serverId}/auto-role"),
        op("autoRoleSave", {i64("serverId"), any("config")})
            .put("/servers/{serverId}/auto-role", kObject)
            .then({steps::object("config", "", "invalid auto-role payload")}),
        op("memberEventsSave", {i64("serverId"), any("config")})
            .put("/servers/{serverId}/member-events", kObject)
            .then({steps::object("config", "", "invalid member-events payload")}),
        op("automodUpdateRule", {i64("serverId"), str("ruleId"), any("rule")})
            .put("/servers/{serverId}/automod/rules/{ruleId}", kObject)
            .then({token("ruleId", "invalid rule id"), steps::object("rule", "", "invalid rule payload")}),
        op("listServerEvents", {i64("serverId")}).get("/servers/{serverId}/events"),
        op("createModmail", {i64("serverId"), str("subject"), str("body")})
            .post("/servers/{serverId}/modmail", kObject)
            .then({trimmed("subject", 1, 200, "invalid name"), trimmed("body", 3, 4000, "invalid modmail body")}),
        // Roles, bans and the audit log.
        op("getRoles", {i64("serverId")}).get("/servers/{serverId}/roles"),
        op("createRole", {i64("serverId"), str("name"), opt(str("color")), opt(boolean("hoist")),
                          opt(strs("permissions")), opt(str("icon")), opt(str("unicodeEmoji"))})
            .post("/servers/{serverId}/roles", kObject)
            .then({trimmed("name", 1, 100, "invalid role name"), role_color("color"), steps::copy("hoist"),
                   role_permissions("permissions"), role_icon(BlankIcon::omitted)}),
        op("updateRole",
           {i64("serverId"), i64("roleId"), opt(str("name")), opt(str("color")), opt(boolean("hoist")),
            opt(strs("permissions")), opt(str("icon")), opt(str("unicodeEmoji")), opt(boolean("clearIcon"))})
            .patch("/servers/{serverId}/roles/{roleId}", kObject)
            .then({trimmed("name", 1, 100, "invalid role name"), role_color("color"), steps::copy("hoist"),
                   role_permissions("permissions"), role_icon(BlankIcon::null)}),
        op("deleteRole", {i64("serverId"), i64("roleId")}).del("/servers/{serverId}/roles/{roleId}"),
        op("reorderRoles", {i64("serverId"), i64s("orderedRoleIds")})
            .patch("/servers/{serverId}/roles/reorder", kObject)
            .then({steps::id_list("orderedRoleIds", 250, "roleId", "invalid orderedRoleIds", 1)}),
        op("getBans", {i64("serverId")}).get("/servers/{serverId}/bans"),
        op("unbanUser", {i64("serverId"), i64("userId")}).del("/servers/{serverId}/bans/{userId}"),
        op("getAuditLogs", {i64("serverId"), opt(u32("limit")), opt(i64("before")), opt(str("action"))})
            .build(&build_audit_logs),
        // Emojis, stickers and soundboard sounds.
        op("getExpressions", {i64("serverId")}).get("/servers/{serverId}/expressions"),
        op("listEmojis", {i64("serverId")}).get("/servers/{serverId}/emojis"),
        op("createEmoji", {i64("serverId"), str("name"), str("url"), opt(boolean("animated"))})
            .post("/servers/{serverId}/emojis", kObject)
            .then({emoji_name("name"), emoji_url("url")}),
        op("deleteEmoji", {i64("emojiId")}).del("/emojis/{emojiId}"),
        op("reorderEmojis", {i64("serverId"), i64s("emojiIds")})
            .patch("/servers/{serverId}/emojis/reorder", kObject)
            .then({steps::id_list("emojiIds", 500, "emojiId", "invalid emojiIds", 1)}),
        op("listStickers", {i64("serverId")}).get("/servers/{serverId}/stickers"),
        op("createSticker", {i64("serverId"), str("name"), str("url")})
            .post("/servers/{serverId}/stickers", kObject)
            .then({trimmed("name", 2, 30, "invalid sticker name"), asset_url("url", "sticker")}),
        op("deleteSticker", {i64("stickerId")}).del("/stickers/{stickerId}"),
        op("reorderStickers", {i64("serverId"), i64s("stickerIds")})
            .patch("/servers/{serverId}/stickers/reorder", kObject)
            .then({steps::id_list("stickerIds", 500, "stickerId", "invalid stickerIds", 1)}),
        op("listSoundboardSounds", {i64("serverId")}).get("/servers/{serverId}/soundboard/sounds"),
        op("createSoundboardSound", {i64("serverId"), str("name"), str("url"), opt(str("emoji")), opt(f64("volume"))})
            .post("/servers/{serverId}/soundboard/sounds", kObject)
            .then({trimmed("name", 1, 100, "invalid sound name"), asset_url("url", "sound"),
                   steps::trimmed_unless_blank("emoji", 16, "invalid sound emoji"), unit_clamp("volume")}),
        op("deleteSoundboardSound", {i64("soundId")}).del("/servers/soundboard/sounds/{soundId}"),
        // Server profile, discovery settings, extensions and commands.
        op("getServerProfile", {i64("serverId")}).get("/servers/{serverId}/profile"),
        op("updateServerProfile", {i64("serverId"), opt(str("preferredLocale"))})
            .patch("/servers/{serverId}/profile", kObject)
            .then({steps::word("preferredLocale", kLocales, "invalid preferredLocale")}),
        op("getDiscoveryEligibility", {i64("serverId")}).get("/servers/{serverId}/discovery/eligibility"),
        op("updateDiscoverySettings", {i64("serverId"), opt(boolean("discoverable")), opt(i64("categoryId")),
                                       opt(boolean("clearCategory")), opt(strs("tags"))})
            .patch("/servers/{serverId}/discovery", kObject)
            .then({steps::copy("discoverable"), steps::id_or_clear("categoryId", "clearCategory"),
                   discovery_tags("tags")}),
        op("listDiscoveryCategories", {}).get("/discovery/categories"),
        op("getExtensionsCatalog", {}).get("/extensions/catalog"),
        op("listManageableExtensionServers", {opt(str("q"))}).build(&build_manageable_extension_servers),
        op("listServerExtensions", {i64("serverId")}).get("/servers/{serverId}/extensions"),
        op("installExtension", {i64("serverId"), str("extensionId"), opt(any("config"))})
            .post("/servers/{serverId}/extensions", kObject)
            .then({extension_id("extensionId"), copy_or("config", Absent::empty_object)}),
        op("updateExtensionInstall", {i64("serverId"), i64("installId"), opt(any("config")), opt(boolean("enabled"))})
            .patch("/servers/{serverId}/extensions/{installId}", kObject)
            .then({steps::copy("config"), steps::copy("enabled"), steps::require_body("empty extension patch")}),
        op("updateExtensionVersion", {i64("serverId"), i64("installId"), boolean("confirmCapabilities")})
            .post("/servers/{serverId}/extensions/{installId}/update", kObject)
            .then({steps::copy("confirmCapabilities")}),
        op("removeExtension", {i64("serverId"), i64("installId"), opt(str("disposition"))})
            .build(&build_remove_extension),
        op("getChannelCreateSetup", {i64("serverId")}).get("/servers/{serverId}/channel-create/setup"),
        op("listExtensionCommands", {i64("serverId"), i64("channelId")})
            .get("/servers/{serverId}/extension-commands?channelId={channelId}"),
        op("runExtensionCommand", {i64("serverId"), str("name"), i64("channelId")})
            .ids({{"serverId"}, {"channelId"}})
            .post("/servers/{serverId}/extension-commands/run", kObject)
            .then({trimmed("name", 1, 64, "invalid command name"), steps::copy("channelId")}),
        op("listBotCommands", {i64("serverId"), i64("channelId")})
            .get("/servers/{serverId}/bot-commands?channelId={channelId}"),
        op("invokeBotCommand", {i64("serverId"), str("name"), i64("channelId")})
            .ids({{"serverId"}, {"channelId"}})
            .post("/servers/{serverId}/bot-commands/invoke", kObject)
            .then({command_name("name"), steps::copy("channelId")}),
        op("createExtensionChannel",
           {i64("serverId"), str("idempotencyKey"), str("name"), str("type"), i64("categoryId"), str("visibility"),
            opt(i64("userLimit")), opt(str("password")), opt(i64s("memberIds"))})
            .ids({{"serverId"}, {"categoryId"}})
            .post("/servers/{serverId}/extension-channels", kObject)
            .then({trimmed("name", 1, 80, "invalid name"), trimmed("idempotencyKey", 1, 128, "invalid idempotencyKey"),
                   steps::word("type", kExtensionChannelTypes, "invalid channel type"),
                   steps::word("visibility", kVisibilities, "invalid visibility"), password_or_null("password"),
                   steps::copy("categoryId"), copy_or("userLimit", Absent::null),
                   copy_or("memberIds", Absent::empty_array)}),
        op("verifyExtensionChannelPassword", {i64("channelId"), str("password")})
            .post("/extension-channels/{channelId}/password", kObject)
            .then({trimmed("password", 8, 72, "invalid password")}),
    });

}  // namespace

// Gives other files access to the table, which they cannot name because it sits in the unnamed
// namespace. When changing a row, keep the names in the path and the steps in agreement: a slot
// such as {&before} is filled by the step whose target is "&before". The slot starts with "&"
// where the path has already opened its query and with "?" where the optional value opens it.
// joinRequestList for server 7 with before 9 thus gives
// /servers/7/join-requests?limit=50&before=9, and without `before` the slot leaves nothing behind.
const ops::TableRef& server_ops() {
  // Static so that the returned reference stays valid after the call; a plain local would be
  // destroyed on return. The language runs the initialiser once, on the first call, even when
  // several threads arrive together, so no start-up order between files has to be kept.
  static const ops::TableRef table = kServerOps.ref();
  return table;
}

// One command covers the whole table, so a new operation needs a row but no further registration.
// With external tagging the operation's name is the key around its fields: {"getServer":
// {"serverId": 5}} leads to GET /servers/5. Renaming an operation therefore changes what callers
// have to send, while reordering the fields of a row changes which missing one is reported first.
void register_server_commands(dispatch::CommandTable& table) {
  // server_ops() returns a reference to a static object, so it is still good after this function
  // has returned and the command runs. `kServerFrame` is the one frame for the whole table: a
  // change to it reaches each server operation, not a single row.
  register_fetch_command(table, "server_fetch", server_ops(), kServerFrame);
}

}  // namespace veltrom::commands
