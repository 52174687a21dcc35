// server_fetch as the page calls it, against the local fake of the service: every operation's
// request, and the checks of the server, channel, member, invite, tag, access, boost, billing,
// discovery, mention, join-request, follow, forum, event and onboarding operations. The expected
// requests are written from the operations' descriptions, not from the table in
// src/commands/server_ops.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fetch_fixture.hpp"

namespace veltrom::test {
namespace {

// Runs operations through the server_fetch command and compares each outcome with one line of
// text. A sent request reads as method, path and body, where "-" means no body at all and "{}"
// means an empty object, so the two are not interchangeable. A line starting with "!" is the error
// text of a refused operation. Bodies are written compactly with their keys in alphabetical order,
// which is why an expected body often lists fields in another order than the operation did.
class ServerFetch : public FetchTest {
 protected:
  ServerFetch() : FetchTest("server_fetch") {}
};

// Gives the operations ordinary input, with odd spacing or letter case where a value is normalised
// on the way. Trimming differs by field: createServer sends " Guild " as "Guild" but keeps the
// blanks of its description, and createModmail trims both subject and body. Letter case differs
// too: createChannel keeps "VOICE" after trimming, while createExtensionChannel turns "Voice" into
// "voice" and the audit log filter turns "member_ban" into "MEMBER_BAN". A change to a shared text
// helper can therefore alter some rows and must leave others as they are.
TEST_F(ServerFetch, EveryOperationSendsItsRequest) {
  // Several rows pin values that the page did not send. An emoji URL ending in ".GIF" adds
  // animated true, a soundboard volume of 1.7 goes out as 1.0, and createExtensionChannel fills in
  // an empty memberIds and null for the absent userLimit and the blank password. In updateChannel
  // a parentId of 0 becomes null. Repeated ids are kept in their order, as in [3,3,1]. Unknown
  // fields such as "x" or "extra" are ignored. A bot command name loses its leading slash, but an
  // extension command name keeps it.
  check({
      // Servers and channels.
      {R"({"listServers":{}})", "GET /servers -"},
      {R"({"getServer":{"serverId":12}})", "GET /servers/12 -"},
      {R"({"createServer":{"name":" Guild ","description":" about us ","template":"gaming"}})",
       R"(POST /servers {"description":" about us ","name":"Guild","template":"gaming"})"},
      {R"({"updateServer":{"serverId":3,"name":" N ","description":"","communityRules":"be kind",
           "systemChannelId":33}})",
       R"(PUT /servers/3 {"communityRules":"be kind","description":"","name":"N","systemChannelId":33})"},
      {R"({"deleteServer":{"serverId":3}})", "DELETE /servers/3 -"},
      {R"({"leaveServer":{"serverId":5}})", "POST /servers/5/leave {}"},
      {R"({"getChannels":{"serverId":5}})", "GET /servers/5/channels -"},
      {R"({"createChannel":{"serverId":5,"name":" general ","type":" VOICE ","description":" d ","parentId":8}})",
       R"(POST /servers/5/channels {"description":" d ","name":"general","parentId":8,"type":"VOICE"})"},
      {R"({"createCategory":{"serverId":5,"name":" Talk "}})",
       R"(POST /servers/5/categories {"name":"Talk","type":"category"})"},
      {R"({"updateChannel":{"serverId":5,"channelId":9,"name":" n ","description":" d ","parentId":0,
           "slowmodeDelay":21600,"nsfw":true,"bitrate":8000,"permissionSync":"category"}})",
       R"(PATCH /servers/5/channels/9 {"bitrate":8000,"description":" d ","name":"n","nsfw":true,"parentId":null,)"
       R"("permissionSync":"category","slowmodeDelay":21600})"},
      {R"({"syncCategoryPermissions":{"serverId":5,"channelId":9}})", "POST /servers/5/channels/9/sync-permissions -"},
      {R"({"setChannelPermissionSync":{"serverId":5,"channelId":9,"mode":"custom"}})",
       R"(PATCH /servers/5/channels/9/permission-sync {"mode":"custom"})"},
      {R"({"getChannelPermissions":{"serverId":5,"channelId":9}})", "GET /servers/5/channels/9/permissions -"},
      {R"({"setChannelPermission":{"serverId":1,"channelId":2,"kind":"roles","targetId":4,
           "allow":[" VIEW_CHANNELS "],"deny":[]}})",
       R"(PUT /servers/1/channels/2/permissions/roles/4 {"allow":["VIEW_CHANNELS"],"deny":[]})"},
      {R"({"removeChannelPermission":{"serverId":1,"channelId":2,"kind":"members","targetId":8}})",
       "DELETE /servers/1/channels/2/permissions/members/8 -"},
      {R"({"deleteChannel":{"serverId":1,"channelId":2}})", "DELETE /servers/1/channels/2 -"},
      // Members, invites and tags.
      {R"({"getMembers":{"serverId":7}})", "GET /servers/7/members?offset=0&limit=100 -"},
      {R"({"searchMembers":{"serverId":7,"query":"  ab c "}})",
       "GET /servers/7/members/search?query=ab%20c&limit=50 -"},
      {R"({"updateMemberRoles":{"serverId":7,"memberId":2,"roleIds":[3,3,1]}})",
       R"(PATCH /servers/7/members/2/roles {"roleIds":[3,3,1]})"},
      {R"({"updateMemberNickname":{"serverId":7,"memberId":2,"nickname":" Nick "}})",
       R"(PATCH /servers/7/members/2/nickname {"nickname":"Nick"})"},
      {R"({"removeMember":{"serverId":7,"memberId":2}})", "DELETE /servers/7/members/2 -"},
      {R"({"banMember":{"serverId":7,"memberId":2,"reason":" spam ","expiresAt":" 2030-01-01T00:00:00Z "}})",
       R"(POST /servers/7/bans/2 {"expiresAt":"2030-01-01T00:00:00Z","reason":"spam"})"},
      {R"({"getMyChannelPermissions":{"serverId":7,"channelId":4}})", "GET /servers/7/channels/4/my-permissions -"},
      {R"({"createInvite":{"serverId":9,"maxUses":10,"expiresIn":3600}})",
       R"(POST /invites {"expiresIn":3600,"maxUses":10,"serverId":9})"},
      {R"({"getServerTag":{"serverId":9}})", "GET /servers/9/tag -"},
      {R"({"updateServerTag":{"serverId":9,"vanityUrlCode":" My-Tag "}})",
       R"(PUT /servers/9/tag {"vanityUrlCode":"my-tag"})"},
      {R"({"checkTagAvailability":{"code":" Cool-Tag! "}})", "GET /servers/tags/cool-tag/availability -"},
      {R"({"getInviteAnalytics":{"serverId":9}})", "GET /servers/9/invite-analytics?days=30 -"},
      {R"({"exportServer":{"serverId":9}})", "GET /servers/9/export -"},
      {R"({"getEntitlements":{"serverId":9}})", "GET /servers/9/entitlements -"},
      {R"({"listServerInvites":{"serverId":9}})", "GET /invites/server/9 -"},
      {R"({"getInvite":{"code":" abc "}})", "GET /invites/abc -"},
      {R"({"deleteInvite":{"code":"a_B-9"}})", "DELETE /invites/a_B-9 -"},
      {R"({"acceptInvite":{"code":"abc","captchaToken":" tok "}})", R"(POST /invites/abc {"captchaToken":"tok"})"},
      // Access settings, boosts, billing, discovery and mentions.
      {R"({"getAccessSettings":{"serverId":4}})", "GET /servers/4/access/settings -"},
      {R"({"updateAccessSettings":{"serverId":4,"verificationLevel":4,"explicitContentFilter":2,
           "defaultMessageNotifications":1,"accessSettings":{"z":1,"a":{"y":2,"b":3}}}})",
       R"(PATCH /servers/4/access/settings {"accessSettings":{"a":{"b":3,"y":2},"z":1},)"
       R"("defaultMessageNotifications":1,"explicitContentFilter":2,"verificationLevel":4})"},
      {R"({"getBoosts":{"serverId":4}})", "GET /servers/4/boosts -"},
      {R"({"addBoost":{"serverId":4,"count":3}})", R"(POST /servers/4/boosts {"count":3})"},
      {R"({"removeBoost":{"serverId":3,"boostId":8}})", "DELETE /servers/3/boosts/8 -"},
      {R"({"purchaseBoosts":{"serverId":4,"count":7}})", R"(POST /billing/servers/4/boosts/purchase {"count":7})"},
      {R"({"getPackagesCatalog":{}})", "GET /billing/packages/catalog -"},
      {R"({"redeemPackageGrant":{"serverId":9,"code":"  Ab-1_z  "}})",
       R"(POST /billing/package/redeem {"code":"Ab-1_z","serverId":9})"},
      {R"({"applyServerPackage":{"serverId":9,"sku":" Vemto "}})",
       R"(POST /billing/servers/9/package {"sku":"vemto"})"},
      {R"({"billingCheckout":{"kind":" Server_Package ","serverId":5,"sku":"BILTO","promoCode":" Save_10 ",
           "invoiceProfile":{"name":"A"}}})",
       R"(POST /billing/checkout {"invoiceProfile":{"name":"A"},"kind":"server_package","promoCode":"Save_10",)"
       R"("serverId":5,"sku":"bilto"})"},
      {R"({"listDiscoveryServers":{}})", "GET /discovery/servers?limit=24&offset=0 -"},
      {R"({"getDiscoveryServer":{"serverId":6}})", "GET /discovery/servers/6 -"},
      {R"({"joinDiscoveryServer":{"serverId":6}})", "POST /discovery/servers/6/join {}"},
      {R"({"markChannelMentionsRead":{"channelId":11}})", "POST /notifications/mentions/channel/11/read {}"},
      {R"({"markServerMentionsRead":{"serverId":11}})", "POST /notifications/mentions/server/11/read {}"},
      {R"({"updateChannelPosition":{"serverId":1,"channelId":2,"position":0}})",
       R"(PATCH /servers/1/channels/2/position {"position":0})"},
      {R"({"mentionChannelCounts":{}})", "GET /notifications/mention-channel-counts -"},
      {R"({"serverUnreadSummary":{"x":1}})", "GET /notifications/server-unread-summary -"},
      // Join requests, follows, forums, events and onboarding.
      {R"({"automodGet":{"serverId":2,"extra":[1]}})", "GET /servers/2/automod -"},
      {R"({"joinRequestConfig":{"serverId":2}})", "GET /servers/2/join-requests/config -"},
      {R"({"joinRequestCreate":{"serverId":2,"answers":[{"q":1,"a":"x"}],"captchaToken":" t "}})",
       R"(POST /servers/2/join-requests {"answers":[{"a":"x","q":1}],"captchaToken":"t"})"},
      {R"({"channelFollow":{"channelId":5,"targetChannelId":6}})", R"(POST /channels/5/follow {"targetChannelId":6})"},
      {R"({"channelFollowers":{"channelId":5}})", "GET /channels/5/followers -"},
      {R"({"channelUnfollow":{"channelId":5,"webhookId":7}})", "DELETE /channels/5/followers/7 -"},
      {R"({"forumThreadsList":{"channelId":12,"archived":true}})", "GET /channels/12/threads?archived=1 -"},
      {R"({"forumThreadCreate":{"channelId":12,"name":" n ","content":" c "}})",
       R"(POST /channels/12/threads {"content":" c ","name":"n"})"},
      {R"({"forumThreadMessages":{"threadId":4,"before":9}})", "GET /threads/4/messages?before=9 -"},
      {R"({"forumThreadArchive":{"threadId":4,"archived":false}})", R"(PATCH /threads/4 {"archived":false})"},
      {R"({"eventCreate":{"serverId":2,"payload":{"title":"Party","at":1}}})",
       R"(POST /servers/2/events {"at":1,"title":"Party"})"},
      {R"({"eventCancel":{"serverId":2,"eventId":3}})", "POST /servers/2/events/3/cancel -"},
      {R"({"eventRsvp":{"serverId":2,"eventId":3,"status":"interested"}})",
       R"(POST /servers/2/events/3/rsvp {"status":"interested"})"},
      {R"({"eventRsvpClear":{"serverId":2,"eventId":3}})", "DELETE /servers/2/events/3/rsvp -"},
      {R"({"joinRequestList":{"serverId":9,"status":"pending","before":300}})",
       "GET /servers/9/join-requests?limit=50&status=pending&before=300 -"},
      {R"({"joinRequestApprove":{"serverId":9,"requestId":4}})", "POST /servers/9/join-requests/4/approve -"},
      {R"({"joinRequestDelete":{"serverId":9,"requestId":4}})", "DELETE /servers/9/join-requests/4 -"},
      {R"({"onboardingGet":{"serverId":9}})", "GET /servers/9/onboarding -"},
      {R"({"onboardingUpdate":{"serverId":9,"config":{"steps":[]}}})",
       R"(PUT /servers/9/onboarding {"onboardingConfig":{"steps":[]}})"},
      {R"({"onboardingStatus":{"serverId":9}})", "GET /servers/9/onboarding/status -"},
      {R"({"onboardingComplete":{"serverId":9,"rulesAccepted":true,"guidelinesAccepted":false}})",
       R"(POST /servers/9/onboarding/complete {"guidelinesAccepted":false,"rulesAccepted":true})"},
      // Apps, automod, member events, auto roles, server events and modmail.
      {R"({"appsList":{"serverId":5}})", "GET /servers/5/apps -"},
      {R"({"appInstall":{"serverId":5,"appId":"weather-bot_2"}})", "POST /servers/5/apps/weather-bot_2/install -"},
      {R"({"appUninstall":{"serverId":5,"appId":"weather-bot_2"}})", "DELETE /servers/5/apps/weather-bot_2 -"},
      {R"({"appSetConfig":{"serverId":5,"appId":"a","config":null}})",
       R"(PATCH /servers/5/apps/a/config {"config":null})"},
      {R"({"automodToggle":{"serverId":5,"enabled":true,"expectedVersion":0}})",
       R"(PUT /servers/5/automod/toggle {"enabled":true,"expectedVersion":0})"},
      {R"({"automodSave":{"serverId":5,"config":{"z":{"b":1,"a":2},"a":[true]}}})",
       R"(PUT /servers/5/automod {"a":[true],"z":{"a":2,"b":1}})"},
      {R"({"memberEventsGet":{"serverId":5}})", "GET /servers/5/member-events -"},
      {R"({"autoRoleGet":{"serverId":5}})", "GET /servers/5/auto-role -"},
      {R"({"autoRoleSave":{"serverId":5,"config":{"roleIds":[1]}}})", R"(PUT /servers/5/auto-role {"roleIds":[1]})"},
      {R"({"memberEventsSave":{"serverId":5,"config":{}}})", "PUT /servers/5/member-events {}"},
      {R"({"automodUpdateRule":{"serverId":5,"ruleId":"spam-filter","rule":{"on":false}}})",
       R"(PUT /servers/5/automod/rules/spam-filter {"on":false})"},
      {R"({"listServerEvents":{"serverId":5}})", "GET /servers/5/events -"},
      {R"({"createModmail":{"serverId":5,"subject":" Help ","body":" Hello there "}})",
       R"(POST /servers/5/modmail {"body":"Hello there","subject":"Help"})"},
      // Roles, bans and the audit log.
      {R"({"getRoles":{"serverId":4}})", "GET /servers/4/roles -"},
      {R"({"createRole":{"serverId":4,"name":"  Mods  "}})", R"(POST /servers/4/roles {"name":"Mods"})"},
      {R"({"updateRole":{"serverId":4,"roleId":8}})", "PATCH /servers/4/roles/8 {}"},
      {R"({"deleteRole":{"serverId":3,"roleId":7}})", "DELETE /servers/3/roles/7 -"},
      {R"({"reorderRoles":{"serverId":4,"orderedRoleIds":[5,5]}})",
       R"(PATCH /servers/4/roles/reorder {"orderedRoleIds":[5,5]})"},
      {R"({"getBans":{"serverId":4}})", "GET /servers/4/bans -"},
      {R"({"unbanUser":{"serverId":3,"userId":77}})", "DELETE /servers/3/bans/77 -"},
      {R"({"getAuditLogs":{"serverId":9,"before":300,"action":" member_ban "}})",
       "GET /servers/9/audit-logs?limit=20&before=300&action=MEMBER_BAN -"},
      // Emojis, stickers and soundboard sounds.
      {R"({"getExpressions":{"serverId":5}})", "GET /servers/5/expressions -"},
      {R"({"listEmojis":{"serverId":5}})", "GET /servers/5/emojis -"},
      {R"({"createEmoji":{"serverId":5,"name":" party_parrot ","url":"/uploads/emoji/wave.GIF"}})",
       R"(POST /servers/5/emojis {"animated":true,"name":"party_parrot","url":"/uploads/emoji/wave.GIF"})"},
      {R"({"deleteEmoji":{"emojiId":12,"serverId":3}})", "DELETE /emojis/12 -"},
      {R"({"reorderEmojis":{"serverId":5,"emojiIds":[3,1]}})", R"(PATCH /servers/5/emojis/reorder {"emojiIds":[3,1]})"},
      {R"({"listStickers":{"serverId":5}})", "GET /servers/5/stickers -"},
      {R"({"createSticker":{"serverId":5,"name":" Cat ","url":"https://cdn.test/s.png"}})",
       R"(POST /servers/5/stickers {"name":"Cat","url":"https://cdn.test/s.png"})"},
      {R"({"deleteSticker":{"stickerId":4}})", "DELETE /stickers/4 -"},
      {R"({"reorderStickers":{"serverId":5,"stickerIds":[4,4,2]}})",
       R"(PATCH /servers/5/stickers/reorder {"stickerIds":[4,4,2]})"},
      {R"({"listSoundboardSounds":{"serverId":5}})", "GET /servers/5/soundboard/sounds -"},
      {R"({"createSoundboardSound":{"serverId":5,"name":" Horn ","url":"/uploads/h.mp3","emoji":" 🎺 ","volume":1.7}})",
       R"(POST /servers/5/soundboard/sounds {"emoji":"🎺","name":"Horn","url":"/uploads/h.mp3","volume":1.0})"},
      {R"({"deleteSoundboardSound":{"soundId":9}})", "DELETE /servers/soundboard/sounds/9 -"},
      // Server profile, discovery settings, extensions and commands.
      {R"({"getServerProfile":{"serverId":5}})", "GET /servers/5/profile -"},
      {R"({"updateServerProfile":{"serverId":5,"preferredLocale":" DE "}})",
       R"(PATCH /servers/5/profile {"preferredLocale":"de"})"},
      {R"({"getDiscoveryEligibility":{"serverId":5}})", "GET /servers/5/discovery/eligibility -"},
      {R"({"updateDiscoverySettings":{"serverId":5,"discoverable":true,"categoryId":7,"tags":[" Gaming "]}})",
       R"(PATCH /servers/5/discovery {"categoryId":7,"discoverable":true,"tags":["gaming"]})"},
      {R"({"listDiscoveryCategories":{}})", "GET /discovery/categories -"},
      {R"({"getExtensionsCatalog":{"x":1}})", "GET /extensions/catalog -"},
      {R"({"listManageableExtensionServers":{"q":"  my  server!  "}})", "GET /extensions/servers?q=my%20server -"},
      {R"({"listServerExtensions":{"serverId":5}})", "GET /servers/5/extensions -"},
      {R"({"installExtension":{"serverId":5,"extensionId":" My-Ext "}})",
       R"(POST /servers/5/extensions {"config":{},"extensionId":"my-ext"})"},
      {R"({"updateExtensionInstall":{"serverId":5,"installId":3,"enabled":false}})",
       R"(PATCH /servers/5/extensions/3 {"enabled":false})"},
      {R"({"updateExtensionVersion":{"serverId":5,"installId":3,"confirmCapabilities":true}})",
       R"(POST /servers/5/extensions/3/update {"confirmCapabilities":true})"},
      {R"({"removeExtension":{"serverId":5,"installId":3,"disposition":" Retain "}})",
       "DELETE /servers/5/extensions/3?disposition=retain -"},
      {R"({"getChannelCreateSetup":{"serverId":5}})", "GET /servers/5/channel-create/setup -"},
      {R"({"listExtensionCommands":{"serverId":5,"channelId":9}})", "GET /servers/5/extension-commands?channelId=9 -"},
      {R"({"runExtensionCommand":{"serverId":5,"name":" /roll dice ","channelId":9}})",
       R"(POST /servers/5/extension-commands/run {"channelId":9,"name":"/roll dice"})"},
      {R"({"listBotCommands":{"serverId":5,"channelId":9}})", "GET /servers/5/bot-commands?channelId=9 -"},
      {R"({"invokeBotCommand":{"serverId":5,"name":" /roll ","channelId":9}})",
       R"(POST /servers/5/bot-commands/invoke {"channelId":9,"name":"roll"})"},
      {R"({"createExtensionChannel":{"serverId":5,"idempotencyKey":" k1 ","name":" Lobby ","type":"Voice",
           "categoryId":6,"visibility":"PRIVATE","password":"  "}})",
       R"(POST /servers/5/extension-channels {"categoryId":6,"idempotencyKey":"k1","memberIds":[],"name":"Lobby",)"
       R"("password":null,"type":"voice","userLimit":null,"visibility":"private"})"},
      {R"({"verifyExtensionChannelPassword":{"channelId":4,"password":" secret12 "}})",
       R"(POST /extension-channels/4/password {"password":"secret12"})"},
  });
}

// Probes the limits of server, channel and permission fields, mostly with one value on the limit
// and one just past it. Several rows break two rules at once to fix which error wins: the page
// sees only the first, so reordering the checks changes what it shows. Absent, blank,
// null-producing and refused input are kept apart, because an update must be able to leave a field
// alone, clear it or reject it.
TEST_F(ServerFetch, ServerAndChannelChecks) {
  // The longest accepted name. Trimming comes before measuring, so these 100 letters pass even
  // with blanks around them and are sent without the blanks; one more "n" makes 101 and is
  // refused. A name of blanks only is empty after trimming and is refused too.
  const std::string n100(100, 'n');
  // The description limit belongs to the operation, not to the word "description". createServer
  // takes these 2000 bytes and refuses 2001, while updateServer already refuses 501 and
  // createChannel refuses 1001. Blank text differs as well: createServer leaves a blank
  // description out, whereas updateServer and updateChannel send an empty one, which lets a page
  // erase the old text.
  const std::string d2000(2000, 'd');
  // The longest accepted communityRules; one more byte is refused. Empty or blank rules are sent
  // as null instead of being left out, so clearing the rules differs from an update that does not
  // mention them, which sends no such key.
  const std::string r20000(20000, 'r');
  std::string caps64;
  // Builds the inside of a JSON array rather than a whole array, so that rows can put it between
  // brackets or add another entry after it. The entries are all equal on purpose: 64 copies are
  // accepted and sent as 64, which shows that the list is counted as given and duplicates are not
  // merged. Adding "A" makes 65 entries and the answer "too many permissions".
  for (int i = 0; i < 64; ++i) caps64 += R"("SEND_MESSAGES",)";
  // Drops the comma after the last entry; with it the array would not be valid JSON and the row
  // would fail before any permission check.
  caps64.pop_back();
  // Order decides several rows. With clearSystemChannel true, the channel id -4 is not looked at
  // and null is sent; with the flag false, the same id is refused. In updateChannel a bitrate of
  // 510001 is reported before the blank name beside it. In an overwrite, targetId 0 is reported
  // before the unknown kind "x". The accepted ranges include both ends: 0 to 21600 for slowmode
  // and 8000 to 510000 for bitrate. Modes and kinds are matched exactly, so "Custom", "Roles" and
  // "roles " are refused.
  check({
      {R"({"getServer":{"serverId":0}})", "! invalid input: invalid serverId"},
      {R"({"syncCategoryPermissions":{"serverId":5,"channelId":-1}})", "! invalid input: invalid channelId"},
      // Names: trimmed, 1 to 100 bytes.
      {R"({"createServer":{"name":"  )" + n100 + R"(  "}})", R"(POST /servers {"name":")" + n100 + R"("})"},
      {R"({"createServer":{"name":")" + n100 + R"(n"}})", "! invalid input: invalid name"},
      {R"({"createServer":{"name":"   ","template":"x"}})", "! invalid input: invalid name"},
      // A blank description or template is left out; a description is sent as it came.
      {R"({"createServer":{"name":"a","description":"   ","template":" "}})", R"(POST /servers {"name":"a"})"},
      {R"({"createServer":{"name":"a","description":")" + d2000 + R"("}})",
       R"(POST /servers {"description":")" + d2000 + R"(","name":"a"})"},
      {R"({"createServer":{"name":"a","description":")" + d2000 + R"(d"}})", "! invalid input: description too long"},
      {R"({"createServer":{"name":"a","template":"school"}})", R"(POST /servers {"name":"a","template":"school"})"},
      {R"({"createServer":{"name":"a","template":"School"}})", "! invalid input: invalid template"},
      {R"({"createServer":{"name":"a","template":"school "}})", "! invalid input: invalid template"},
      // updateServer: an empty update, blank rules as null, the clear flag before the id.
      {R"({"updateServer":{"serverId":3}})", "PUT /servers/3 {}"},
      {R"({"updateServer":{"serverId":3,"communityRules":"  "}})", R"(PUT /servers/3 {"communityRules":null})"},
      {R"({"updateServer":{"serverId":3,"communityRules":""}})", R"(PUT /servers/3 {"communityRules":null})"},
      {R"({"updateServer":{"serverId":3,"communityRules":")" + r20000 + R"("}})",
       R"(PUT /servers/3 {"communityRules":")" + r20000 + R"("})"},
      {R"({"updateServer":{"serverId":3,"communityRules":")" + r20000 + R"(r"}})",
       "! invalid input: communityRules too long"},
      {R"({"updateServer":{"serverId":3,"description":")" + std::string(501, 'd') + R"("}})",
       "! invalid input: description too long"},
      {R"({"updateServer":{"serverId":3,"name":"  "}})", "! invalid input: invalid name"},
      {R"({"updateServer":{"serverId":3,"clearSystemChannel":true,"systemChannelId":-4}})",
       R"(PUT /servers/3 {"systemChannelId":null})"},
      {R"({"updateServer":{"serverId":3,"clearSystemChannel":false,"systemChannelId":-4}})",
       "! invalid input: invalid systemChannelId"},
      {R"({"updateServer":{"serverId":3,"clearSystemChannel":false}})", "PUT /servers/3 {}"},
      // createChannel: no default type; the type trimmed in its case; parentId 0 refused.
      {R"({"createChannel":{"serverId":5,"name":"c"}})", R"(POST /servers/5/channels {"name":"c"})"},
      {R"({"createChannel":{"serverId":5,"name":"c","type":""}})", "! invalid input: invalid channel type"},
      {R"({"createChannel":{"serverId":5,"name":"c","type":"video"}})", "! invalid input: invalid channel type"},
      {R"({"createChannel":{"serverId":5,"name":"c","parentId":0}})", "! invalid input: invalid parentId"},
      {R"({"createChannel":{"serverId":5,"name":"c","description":")" + std::string(1001, 'd') + R"("}})",
       "! invalid input: description too long"},
      // updateChannel: bounds and the order of its checks.
      {R"({"updateChannel":{"serverId":5,"channelId":9}})", "PATCH /servers/5/channels/9 {}"},
      {R"({"updateChannel":{"serverId":5,"channelId":9,"slowmodeDelay":0,"bitrate":510000}})",
       R"(PATCH /servers/5/channels/9 {"bitrate":510000,"slowmodeDelay":0})"},
      {R"({"updateChannel":{"serverId":5,"channelId":9,"slowmodeDelay":21601}})", "! invalid input: invalid slowmode"},
      {R"({"updateChannel":{"serverId":5,"channelId":9,"slowmodeDelay":-1}})", "! invalid input: invalid slowmode"},
      {R"({"updateChannel":{"serverId":5,"channelId":9,"bitrate":7999}})", "! invalid input: invalid bitrate"},
      {R"({"updateChannel":{"serverId":5,"channelId":9,"bitrate":510001,"name":" "}})",
       "! invalid input: invalid bitrate"},
      {R"({"updateChannel":{"serverId":5,"channelId":9,"permissionSync":"KEEP"}})",
       "! invalid input: invalid permissionSync"},
      {R"({"updateChannel":{"serverId":5,"channelId":9,"parentId":-1}})", "! invalid input: invalid parentId"},
      {R"({"updateChannel":{"serverId":5,"channelId":9,"parentId":4,"description":""}})",
       R"(PATCH /servers/5/channels/9 {"description":"","parentId":4})"},
      {R"({"setChannelPermissionSync":{"serverId":5,"channelId":9,"mode":"Custom"}})", "! invalid input: invalid mode"},
      // Overwrites: the ids first, then the kind, allow, deny.
      {R"({"setChannelPermission":{"serverId":1,"channelId":2,"kind":"Roles","targetId":4,"allow":[],"deny":[]}})",
       "! invalid input: invalid target kind"},
      {R"({"setChannelPermission":{"serverId":1,"channelId":2,"kind":"x","targetId":0,"allow":[],"deny":[]}})",
       "! invalid input: invalid targetId"},
      {R"({"setChannelPermission":{"serverId":1,"channelId":2,"kind":"members","targetId":4,"allow":[)" + caps64 +
           R"(],"deny":["SEND_MESSAGES"]}})",
       R"(PUT /servers/1/channels/2/permissions/members/4 {"allow":[)" + caps64 + R"(],"deny":["SEND_MESSAGES"]})"},
      {R"({"setChannelPermission":{"serverId":1,"channelId":2,"kind":"roles","targetId":4,"allow":[)" + caps64 +
           R"(,"A"],"deny":[]}})",
       "! invalid input: too many permissions"},
      {R"({"setChannelPermission":{"serverId":1,"channelId":2,"kind":"roles","targetId":4,"allow":["A"],
           "deny":[")" +
           std::string(40, 'Z') + R"("]}})",
       R"(PUT /servers/1/channels/2/permissions/roles/4 {"allow":["A"],"deny":[")" + std::string(40, 'Z') + R"("]})"},
      {R"({"removeChannelPermission":{"serverId":1,"channelId":2,"kind":"roles ","targetId":4}})",
       "! invalid input: invalid target kind"},
  });
  // A bad allow list is reported before a bad deny list.
  EXPECT_EQ(request_of(R"({"setChannelPermission":{"serverId":1,"channelId":2,"kind":"roles","targetId":4,)"
                       R"("allow":["bad"],"deny":[)" +
                       caps64 + R"(,"A"]}})"),
            "! invalid input: invalid permission");
  // Each entry that breaks the rule.
  const std::vector<std::string> bad_entries = {"send_messages",      "SEND MESSAGES", "",   "  ",
                                                std::string(41, 'Z'), "VIEW1",         "ÇAĞ"};
  // Each entry is placed between JSON quotes without escaping, so a new one must not contain a
  // quote or a backslash. The list covers lower case, an inner blank, empty and blank text, 41
  // letters where 40 pass, a digit, and letters outside ASCII. The entry is printed on failure
  // because the expected text is the same for all of them.
  for (const std::string& entry : bad_entries) {
    EXPECT_EQ(request_of(R"({"setChannelPermission":{"serverId":1,"channelId":2,"kind":"roles","targetId":4,)"
                         R"("allow":[")" +
                         entry + R"("],"deny":["bad"]}})"),
              "! invalid input: invalid permission")
        << entry;
  }
}

// Input out of range gets one of three treatments here, and the rows fix which one each field has.
// Paging values are clamped: offset 250000 becomes 100000, and limit 0 becomes 1. Invite limits
// are refused: maxUses 1001 is an error. Some values simply disappear from the body: expiresIn 0
// is left out, although maxUses 0 is sent. Ids come first throughout, so serverId 0 is reported
// even when the query is empty or maxUses is negative.
TEST_F(ServerFetch, MemberInviteAndTagChecks) {
  // Starts with the first id already in place, so that the loop can put a comma before each
  // further one and no trailing comma has to be removed.
  std::string ids250 = "1";
  // Gives "1,2,3" and so on up to 250, the largest roleIds list that is accepted. Appending ",251"
  // in a row makes 251 ids and the answer "too many roleIds". An empty list is valid and is sent
  // as [], whereas a zero among the ids is refused. The memberId is checked before the list, so a
  // row with both at 0 reports the memberId.
  for (int i = 2; i <= 250; ++i) {
    ids250 += ',';
    ids250 += std::to_string(i);
  }
  // 102 characters: the cut keeps 100 characters (99 letters and one "é"), not 100 bytes.
  const std::string q102 = std::string(99, 'a') + "éé";
  std::string nick32;
  // Each "ş" takes two bytes in UTF-8, so this nickname has 32 characters in 64 bytes. It passes
  // because the limit counts characters; a limit in bytes would refuse it. The added "x" makes 33
  // characters and is refused. A blank or absent nickname is sent as null, so the body always
  // carries the key.
  for (int i = 0; i < 32; ++i) nick32 += "ş";
  // The longest accepted ban reason, measured after trimming: it passes with a blank on either
  // side, and 513 letters are refused. A blank reason vanishes from the body, while a blank or
  // absent expiresAt is written as null.
  const std::string reason512(512, 'r');
  // The longest accepted captcha token, again measured after trimming. One more letter is refused,
  // but a bad invite code is reported first: "a.b" with a token that is too long gives the invite
  // code error. A blank token is the same as none, and acceptInvite then sends an empty object
  // instead of no body.
  const std::string token2048(2048, 't');
  // Vanity codes are reduced before they are measured. "Çok-İyi 15" loses "Ç", "İ" and the blank,
  // which leaves "ok-yi15". The result must not be as short as "ab" or as long as 16 letters,
  // while 15 pass. If nothing is left, updateServerTag sends null, but checkTagAvailability
  // refuses, as it needs a code for its path. Invite codes are not reduced: "a/b" is an error.
  // Days are clamped from 1 to 365. In a search, characters such as "/" and "&" are
  // percent-encoded so that they stay part of the query value.
  check({
      {R"({"getMembers":{"serverId":0}})", "! invalid input: invalid serverId"},
      {R"({"getMembers":{"serverId":7,"offset":250000,"limit":0}})", "GET /servers/7/members?offset=100000&limit=1 -"},
      {R"({"getMembers":{"serverId":7,"offset":null,"limit":101}})", "GET /servers/7/members?offset=0&limit=100 -"},
      {R"({"searchMembers":{"serverId":7,"query":"   "}})", "! invalid input: query"},
      {R"({"searchMembers":{"serverId":7,"query":""}})", "! invalid input: query"},
      {R"({"searchMembers":{"serverId":0,"query":""}})", "! invalid input: invalid serverId"},
      {R"({"searchMembers":{"serverId":7,"query":")" + q102 + R"(","limit":0}})",
       "GET /servers/7/members/search?query=" + std::string(99, 'a') + "%C3%A9&limit=1 -"},
      {R"({"searchMembers":{"serverId":7,"query":"a/b?c=d&e","limit":1000}})",
       "GET /servers/7/members/search?query=a%2Fb%3Fc%3Dd%26e&limit=100 -"},
      {R"({"updateMemberRoles":{"serverId":7,"memberId":2,"roleIds":[]}})",
       R"(PATCH /servers/7/members/2/roles {"roleIds":[]})"},
      {R"({"updateMemberRoles":{"serverId":7,"memberId":2,"roleIds":[)" + ids250 + "]}}",
       R"(PATCH /servers/7/members/2/roles {"roleIds":[)" + ids250 + "]}"},
      {R"({"updateMemberRoles":{"serverId":7,"memberId":2,"roleIds":[)" + ids250 + ",251]}}",
       "! invalid input: too many roleIds"},
      {R"({"updateMemberRoles":{"serverId":7,"memberId":2,"roleIds":[5,0]}})", "! invalid input: invalid roleId"},
      {R"({"updateMemberRoles":{"serverId":7,"memberId":0,"roleIds":[0]}})", "! invalid input: invalid memberId"},
      // Nicknames: blank or absent is null; at most 32 characters, whatever their bytes.
      {R"({"updateMemberNickname":{"serverId":7,"memberId":2,"nickname":"  "}})",
       R"(PATCH /servers/7/members/2/nickname {"nickname":null})"},
      {R"({"updateMemberNickname":{"serverId":7,"memberId":2}})",
       R"(PATCH /servers/7/members/2/nickname {"nickname":null})"},
      {R"({"updateMemberNickname":{"serverId":7,"memberId":2,"nickname":")" + nick32 + R"("}})",
       R"(PATCH /servers/7/members/2/nickname {"nickname":")" + nick32 + R"("})"},
      {R"({"updateMemberNickname":{"serverId":7,"memberId":2,"nickname":")" + nick32 + R"(x"}})",
       "! invalid input: nickname must be 32 characters or less"},
      // Bans: a blank reason is left out, expiresAt is always there.
      {R"({"banMember":{"serverId":7,"memberId":2,"reason":"   "}})", R"(POST /servers/7/bans/2 {"expiresAt":null})"},
      {R"({"banMember":{"serverId":7,"memberId":2,"reason":" )" + reason512 + R"( ","expiresAt":"  "}})",
       R"(POST /servers/7/bans/2 {"expiresAt":null,"reason":")" + reason512 + R"("})"},
      {R"({"banMember":{"serverId":7,"memberId":2,"reason":")" + reason512 + R"(r"}})",
       "! invalid input: invalid ban reason"},
      // Invites: maxUses 0 is sent, expiresIn 0 is left out; maxUses is checked first.
      {R"({"createInvite":{"serverId":9,"maxUses":0}})", R"(POST /invites {"maxUses":0,"serverId":9})"},
      {R"({"createInvite":{"serverId":9,"expiresIn":0}})", R"(POST /invites {"serverId":9})"},
      {R"({"createInvite":{"serverId":9,"maxUses":1000,"expiresIn":31536000}})",
       R"(POST /invites {"expiresIn":31536000,"maxUses":1000,"serverId":9})"},
      {R"({"createInvite":{"serverId":9,"maxUses":1001}})", "! invalid input: invalid maxUses"},
      {R"({"createInvite":{"serverId":9,"expiresIn":31536001}})", "! invalid input: invalid expiresIn"},
      {R"({"createInvite":{"serverId":9,"maxUses":-1,"expiresIn":-1}})", "! invalid input: invalid maxUses"},
      {R"({"createInvite":{"serverId":0,"maxUses":-1}})", "! invalid input: invalid serverId"},
      // Vanity codes: the clear flag wins; nothing left after slugging is null.
      {R"({"updateServerTag":{"serverId":9,"clear":true,"vanityUrlCode":"!"}})",
       R"(PUT /servers/9/tag {"vanityUrlCode":null})"},
      {R"({"updateServerTag":{"serverId":9,"clear":false,"vanityUrlCode":"ab"}})",
       "! invalid input: invalid vanity code"},
      {R"({"updateServerTag":{"serverId":9,"vanityUrlCode":"!!!"}})", R"(PUT /servers/9/tag {"vanityUrlCode":null})"},
      {R"({"updateServerTag":{"serverId":9}})", R"(PUT /servers/9/tag {"vanityUrlCode":null})"},
      {R"({"updateServerTag":{"serverId":9,"vanityUrlCode":"abcdefghijklmnop"}})",
       "! invalid input: invalid vanity code"},
      {R"({"updateServerTag":{"serverId":9,"vanityUrlCode":"Çok-İyi 15"}})",
       R"(PUT /servers/9/tag {"vanityUrlCode":"ok-yi15"})"},
      {R"({"checkTagAvailability":{"code":""}})", "! invalid input: invalid vanity code"},
      {R"({"checkTagAvailability":{"code":"!!!"}})", "! invalid input: invalid vanity code"},
      {R"({"checkTagAvailability":{"code":"ABCDEFGHIJKLMNO"}})", "GET /servers/tags/abcdefghijklmno/availability -"},
      {R"({"getInviteAnalytics":{"serverId":9,"days":0}})", "GET /servers/9/invite-analytics?days=1 -"},
      {R"({"getInviteAnalytics":{"serverId":9,"days":400}})", "GET /servers/9/invite-analytics?days=365 -"},
      {R"({"getInvite":{"code":"a/b"}})", "! invalid input: invalid invite code"},
      {R"({"deleteInvite":{"code":"  "}})", "! invalid input: invalid invite code"},
      {R"({"getInvite":{"code":")" + std::string(65, 'c') + R"("}})", "! invalid input: invalid invite code"},
      {R"({"acceptInvite":{"code":"abc"}})", "POST /invites/abc {}"},
      {R"({"acceptInvite":{"code":"abc","captchaToken":"   "}})", "POST /invites/abc {}"},
      {R"({"acceptInvite":{"code":"abc","captchaToken":" )" + token2048 + R"( "}})",
       R"(POST /invites/abc {"captchaToken":")" + token2048 + R"("})"},
      {R"({"acceptInvite":{"code":"abc","captchaToken":")" + token2048 + R"(t"}})",
       "! invalid input: captcha token too long"},
      {R"({"acceptInvite":{"code":"a.b","captchaToken":")" + token2048 + R"(t"}})",
       "! invalid input: invalid invite code"},
  });
}

// Covers fields whose rules look alike but differ between operations. A sku of "standard" is
// accepted by applyServerPackage and refused by billingCheckout. The accessSettings value must be
// an object, while invoiceProfile may also be plain text such as "x". For both of these a null
// counts as absent. Boost counts are clamped, whereas access levels and channel positions outside
// their range are errors, so a helper shared between these operations has to keep the difference.
TEST_F(ServerFetch, AccessBoostAndBillingChecks) {
  // {"k":"…"} written compactly: 8 bytes around the text.
  const auto sized_object = [](std::size_t bytes) { return R"({"k":")" + std::string(bytes - 8, 'x') + R"("})"; };
  // Holds 16376 letters plus the 8 bytes around them, exactly 16384 bytes, and is accepted; a
  // single byte more is refused. The same object sent with extra blanks between its parts also
  // passes, and it goes out in this compact form, so the string serves as the expected body of
  // both rows.
  const std::string settings16384 = sized_object(16384);
  // The invoice profile has a smaller limit of its own: 8184 letters and 8 bytes around them make
  // 8192, and 8193 bytes are refused. The expected body is built from this string, so the profile
  // must be passed on without being shortened.
  const std::string profile8192 = sized_object(8192);
  // An access update needs at least one field. An empty object counts as a change and is sent, but
  // null counts as nothing and gives "empty access update". The highest accepted values are 4 for
  // verificationLevel, 2 for explicitContentFilter and 1 for defaultMessageNotifications, and
  // level 9 is reported before a malformed accessSettings. An absent or zero boost count becomes
  // 1, and the upper end is 50 for addBoost but 100 for purchaseBoosts. The count 4000000000 still
  // fits in a u32, so it reaches the clamp instead of failing while the arguments are read.
  check({
      {R"({"updateAccessSettings":{"serverId":4}})", "! invalid input: empty access update"},
      {R"({"updateAccessSettings":{"serverId":4,"accessSettings":null}})", "! invalid input: empty access update"},
      {R"({"updateAccessSettings":{"serverId":4,"accessSettings":{}}})",
       R"(PATCH /servers/4/access/settings {"accessSettings":{}})"},
      {R"({"updateAccessSettings":{"serverId":4,"verificationLevel":0}})",
       R"(PATCH /servers/4/access/settings {"verificationLevel":0})"},
      {R"({"updateAccessSettings":{"serverId":4,"verificationLevel":5}})",
       "! invalid input: invalid verificationLevel"},
      {R"({"updateAccessSettings":{"serverId":4,"verificationLevel":-1}})",
       "! invalid input: invalid verificationLevel"},
      {R"({"updateAccessSettings":{"serverId":4,"explicitContentFilter":3}})",
       "! invalid input: invalid explicitContentFilter"},
      {R"({"updateAccessSettings":{"serverId":4,"defaultMessageNotifications":2}})",
       "! invalid input: invalid defaultMessageNotifications"},
      {R"({"updateAccessSettings":{"serverId":4,"verificationLevel":9,"accessSettings":[]}})",
       "! invalid input: invalid verificationLevel"},
      {R"({"updateAccessSettings":{"serverId":0,"verificationLevel":9}})", "! invalid input: invalid serverId"},
      {R"({"updateAccessSettings":{"serverId":4,"accessSettings":"x"}})", "! invalid input: invalid accessSettings"},
      {R"({"updateAccessSettings":{"serverId":4,"accessSettings":[]}})", "! invalid input: invalid accessSettings"},
      {R"({"updateAccessSettings":{"serverId":4,"accessSettings":)" + settings16384 + "}}",
       R"(PATCH /servers/4/access/settings {"accessSettings":)" + settings16384 + "}"},
      {R"({"updateAccessSettings":{"serverId":4,"accessSettings":)" + sized_object(16385) + "}}",
       "! invalid input: accessSettings too large"},
      // The size is that of the compact text, not of the text the page sent.
      {R"({"updateAccessSettings":{"serverId":4,"accessSettings":  {  "k"  :  ")" + std::string(16376, 'x') +
           R"("  }  }})",
       R"(PATCH /servers/4/access/settings {"accessSettings":)" + settings16384 + "}"},
      // Boost counts: a default and a clamp, never an error.
      {R"({"addBoost":{"serverId":2}})", R"(POST /servers/2/boosts {"count":1})"},
      {R"({"addBoost":{"serverId":2,"count":0}})", R"(POST /servers/2/boosts {"count":1})"},
      {R"({"addBoost":{"serverId":2,"count":50}})", R"(POST /servers/2/boosts {"count":50})"},
      {R"({"addBoost":{"serverId":2,"count":4000000000}})", R"(POST /servers/2/boosts {"count":50})"},
      {R"({"purchaseBoosts":{"serverId":2,"count":0}})", R"(POST /billing/servers/2/boosts/purchase {"count":1})"},
      {R"({"purchaseBoosts":{"serverId":2,"count":101}})", R"(POST /billing/servers/2/boosts/purchase {"count":100})"},
      {R"({"removeBoost":{"serverId":3,"boostId":0}})", "! invalid input: invalid boostId"},
      // Grant codes and package skus.
      {R"({"redeemPackageGrant":{"serverId":9,"code":")" + std::string(65, 'c') + R"("}})",
       "! invalid input: invalid grant code"},
      {R"({"redeemPackageGrant":{"serverId":9,"code":"a b"}})", "! invalid input: invalid grant code"},
      {R"({"redeemPackageGrant":{"serverId":9,"code":"a.b"}})", "! invalid input: invalid grant code"},
      {R"({"redeemPackageGrant":{"serverId":9,"code":" \t "}})", "! invalid input: invalid grant code"},
      {R"({"redeemPackageGrant":{"serverId":0,"code":"a.b"}})", "! invalid input: invalid serverId"},
      {R"({"applyServerPackage":{"serverId":9,"sku":"STANDARD"}})",
       R"(POST /billing/servers/9/package {"sku":"standard"})"},
      {R"({"applyServerPackage":{"serverId":9,"sku":"gold"}})", "! invalid input: invalid package sku"},
      {R"({"applyServerPackage":{"serverId":9,"sku":""}})", "! invalid input: invalid package sku"},
      // Checkout: the kind first, then the server id, the sku, the promo code, the invoice profile.
      {R"({"billingCheckout":{"kind":"server_package","serverId":5,"sku":"standard"}})",
       "! invalid input: invalid package sku"},
      {R"({"billingCheckout":{"kind":"subscription","serverId":-1}})", "! invalid input: unsupported checkout kind"},
      {R"({"billingCheckout":{"kind":"server_package"}})", "! invalid input: serverId required"},
      {R"({"billingCheckout":{"kind":"server_package","serverId":-1,"sku":"x"}})", "! invalid input: invalid serverId"},
      {R"({"billingCheckout":{"kind":"server_package","serverId":5}})", "! invalid input: sku required"},
      {R"({"billingCheckout":{"kind":"server_package","serverId":5,"sku":null}})", "! invalid input: sku required"},
      {R"({"billingCheckout":{"kind":"server_package","serverId":5,"sku":"  "}})", "! invalid input: sku required"},
      {R"({"billingCheckout":{"kind":"server_package","serverId":5,"sku":"orlu","promoCode":"  "}})",
       R"(POST /billing/checkout {"kind":"server_package","serverId":5,"sku":"orlu"})"},
      {R"({"billingCheckout":{"kind":"server_package","serverId":5,"sku":"orlu","promoCode":"SAVE 10"}})",
       "! invalid input: invalid promo code"},
      {R"({"billingCheckout":{"kind":"server_package","serverId":5,"sku":"orlu","promoCode":")" + std::string(65, 'P') +
           R"("}})",
       "! invalid input: invalid promo code"},
      {R"({"billingCheckout":{"kind":"server_package","serverId":5,"sku":"kadri","invoiceProfile":"x"}})",
       R"(POST /billing/checkout {"invoiceProfile":"x","kind":"server_package","serverId":5,"sku":"kadri"})"},
      {R"({"billingCheckout":{"kind":"server_package","serverId":5,"sku":"kadri","invoiceProfile":null}})",
       R"(POST /billing/checkout {"kind":"server_package","serverId":5,"sku":"kadri"})"},
      {R"({"billingCheckout":{"kind":"server_package","serverId":5,"sku":"kadri","invoiceProfile":)" + profile8192 +
           "}}",
       R"(POST /billing/checkout {"invoiceProfile":)" + profile8192 +
           R"(,"kind":"server_package","serverId":5,"sku":"kadri"})"},
      {R"({"billingCheckout":{"kind":"server_package","serverId":5,"sku":"kadri","invoiceProfile":)" +
           sized_object(8193) + "}}",
       "! invalid input: invoiceProfile too large"},
      // Positions and mentions.
      {R"({"updateChannelPosition":{"serverId":1,"channelId":2,"position":10000}})",
       R"(PATCH /servers/1/channels/2/position {"position":10000})"},
      {R"({"updateChannelPosition":{"serverId":1,"channelId":2,"position":10001}})",
       "! invalid input: invalid position"},
      {R"({"updateChannelPosition":{"serverId":1,"channelId":2,"position":-1}})", "! invalid input: invalid position"},
      {R"({"updateChannelPosition":{"serverId":1,"channelId":0,"position":-1}})", "! invalid input: invalid channelId"},
      {R"({"markChannelMentionsRead":{"channelId":0}})", "! invalid input: invalid channelId"},
      {R"({"joinDiscoveryServer":{"serverId":6,"captchaToken":" tok "}})",
       R"(POST /discovery/servers/6/join {"captchaToken":"tok"})"},
      {R"({"joinDiscoveryServer":{"serverId":6,"captchaToken":")" + std::string(2049, 't') + R"("}})",
       "! invalid input: captcha token too long"},
  });
}

// Fixes the search query as exact text, including the order of its parts: limit and offset come
// first and are always present, then q, category, tag, the member bounds, sort and verifiedOnly,
// each only when it has something to say. The order in which the page lists its fields has no
// effect on the path or on which failure is reported, as the last rows show by naming sort first
// and q last.
TEST_F(ServerFetch, DiscoveryQuery) {
  // The limit is clamped between 1 and 48 with 24 as default, and the offset stops at 500. Member
  // bounds are left out at their open ends: a minimum of 0 and a maximum of 20000 add nothing,
  // while a minimum of 50000 is cut to 20000 and a maximum of 0 is sent. Leading "#" signs are
  // removed from a tag, so "##Music" becomes "music". The "İ" lower-cases to "i" followed by a
  // combining dot, which encodes as "i%CC%87". Category and sort are not lower-cased: "Games" and
  // "Newest" are refused. A blank sort and a false verifiedOnly are dropped.
  check({
      {R"({"listDiscoveryServers":{"q":"cats","category":"pets","tag":"#Cute","minMembers":10,"maxMembers":500,
           "sort":"newest","verifiedOnly":true,"limit":10,"offset":20}})",
       "GET /discovery/servers?limit=10&offset=20&q=cats&category=pets&tag=cute&min_members=10&max_members=500"
       "&sort=newest&verifiedOnly=true -"},
      {R"({"listDiscoveryServers":{"limit":0,"offset":1000}})", "GET /discovery/servers?limit=1&offset=500 -"},
      {R"({"listDiscoveryServers":{"limit":100}})", "GET /discovery/servers?limit=48&offset=0 -"},
      {R"({"listDiscoveryServers":{"q":" hello world "}})",
       "GET /discovery/servers?limit=24&offset=0&q=hello%20world -"},
      {R"({"listDiscoveryServers":{"q":")" + std::string(81, 'q') + R"("}})", "! invalid input: search too long"},
      {R"({"listDiscoveryServers":{"category":"Games"}})", "! invalid input: invalid category"},
      {R"({"listDiscoveryServers":{"tag":"##Music"}})", "GET /discovery/servers?limit=24&offset=0&tag=music -"},
      // Full Unicode lower-casing, then encoding.
      {R"({"listDiscoveryServers":{"tag":"İSTANBUL"}})",
       "GET /discovery/servers?limit=24&offset=0&tag=i%CC%87stanbul -"},
      {R"({"listDiscoveryServers":{"tag":")" + std::string(33, 't') + R"("}})", "! invalid input: tag too long"},
      {R"({"listDiscoveryServers":{"minMembers":0,"maxMembers":20000}})", "GET /discovery/servers?limit=24&offset=0 -"},
      {R"({"listDiscoveryServers":{"minMembers":50000,"maxMembers":0}})",
       "GET /discovery/servers?limit=24&offset=0&min_members=20000&max_members=0 -"},
      {R"({"listDiscoveryServers":{"sort":"Newest"}})", "! invalid input: invalid sort"},
      {R"({"listDiscoveryServers":{"sort":"  ","verifiedOnly":false}})", "GET /discovery/servers?limit=24&offset=0 -"},
      // The order of the failures: q, category, tag, sort.
      {R"({"listDiscoveryServers":{"sort":"x","tag":")" + std::string(33, 't') + R"(","category":"A","q":")" +
           std::string(81, 'q') + R"("}})",
       "! invalid input: search too long"},
      {R"({"listDiscoveryServers":{"sort":"x","tag":")" + std::string(33, 't') + R"(","category":"A"}})",
       "! invalid input: invalid category"},
      {R"({"listDiscoveryServers":{"sort":"x","tag":")" + std::string(33, 't') + R"("}})",
       "! invalid input: tag too long"},
  });
}

// Groups operations that take page-supplied JSON or text with few rules in common. Answers must be
// an array and event payloads and onboarding configs must be objects, yet an empty one of each is
// accepted. Ids in the path are checked before the other fields, and from left to right:
// channelUnfollow with both ids at 0 names the channelId.
TEST_F(ServerFetch, JoinRequestForumEventAndOnboardingChecks) {
  // The longest accepted token for a join request. The blanks around it are removed before it is
  // measured, and a token with one more letter is refused. Answers are checked earlier, so an
  // object in their place is reported even when the token is too long. A blank token leaves its
  // key out, but the answers array is sent even when it is empty.
  const std::string token2048(2048, 't');
  // The longest accepted thread content, measured as it came. A single blank in front makes 2001
  // bytes and is refused, although trimming would bring it back to 2000. The thread name in the
  // same row behaves the other way: its blanks are removed first, and 100 letters remain. Content
  // made only of blanks and line breaks is refused.
  const std::string c2000(2000, 'c');
  // The same field name can follow different rules. A before of -5 is silently dropped by
  // forumThreadMessages, while joinRequestList refuses a before of 0. An empty status is sent as
  // "status=", an absent one adds nothing, and "Pending" is refused for its capital; 32 letters
  // pass and 33 do not. An rsvp status is compared without trimming, so " going" is an error. An
  // event payload becomes the body itself, whereas onboardingUpdate wraps its config under
  // onboardingConfig. In onboardingComplete a false flag is sent and an absent one is left out.
  check({
      {R"({"joinRequestCreate":{"serverId":1,"answers":[]}})", R"(POST /servers/1/join-requests {"answers":[]})"},
      {R"({"joinRequestCreate":{"serverId":1,"answers":[],"captchaToken":"   "}})",
       R"(POST /servers/1/join-requests {"answers":[]})"},
      {R"({"joinRequestCreate":{"serverId":1,"answers":[],"captchaToken":" )" + token2048 + R"( "}})",
       R"(POST /servers/1/join-requests {"answers":[],"captchaToken":")" + token2048 + R"("})"},
      {R"({"joinRequestCreate":{"serverId":1,"answers":[],"captchaToken":")" + token2048 + R"(t"}})",
       "! invalid input: captcha token too long"},
      {R"({"joinRequestCreate":{"serverId":1,"answers":{},"captchaToken":")" + token2048 + R"(t"}})",
       "! invalid input: invalid answers"},
      {R"({"joinRequestCreate":{"serverId":1,"answers":null}})", "! invalid input: invalid answers"},
      {R"({"channelUnfollow":{"channelId":0,"webhookId":0}})", "! invalid input: invalid channelId"},
      {R"({"channelUnfollow":{"channelId":5,"webhookId":0}})", "! invalid input: invalid webhookId"},
      {R"({"channelFollow":{"channelId":5,"targetChannelId":0}})", "! invalid input: invalid targetChannelId"},
      // The forum checks.
      {R"({"forumThreadsList":{"channelId":0}})", "! invalid input: invalid channelId"},
      {R"({"forumThreadCreate":{"channelId":12,"name":" ","content":"c"}})", "! invalid input: invalid name"},
      {R"({"forumThreadCreate":{"channelId":12,"name":"n","content":" \n "}})",
       "! invalid input: invalid thread content"},
      {R"({"forumThreadCreate":{"channelId":12,"name":"n","content":" )" + c2000 + R"("}})",
       "! invalid input: invalid thread content"},
      {R"({"forumThreadCreate":{"channelId":12,"name":"  )" + std::string(100, 'n') + R"(  ","content":")" + c2000 +
           R"("}})",
       R"(POST /channels/12/threads {"content":")" + c2000 + R"(","name":")" + std::string(100, 'n') + R"("})"},
      {R"({"forumThreadMessages":{"threadId":0,"before":-5}})", "! invalid input: invalid threadId"},
      {R"({"forumThreadMessages":{"threadId":4,"before":-5}})", "GET /threads/4/messages -"},
      {R"({"forumThreadArchive":{"threadId":0,"archived":true}})", "! invalid input: invalid threadId"},
      // Events.
      {R"({"eventCreate":{"serverId":2,"payload":{}}})", "POST /servers/2/events {}"},
      {R"({"eventCreate":{"serverId":2,"payload":[]}})", "! invalid input: invalid event payload"},
      {R"({"eventCreate":{"serverId":2,"payload":null}})", "! invalid input: invalid event payload"},
      {R"({"eventCancel":{"serverId":2,"eventId":0}})", "! invalid input: invalid eventId"},
      {R"({"eventRsvp":{"serverId":2,"eventId":3,"status":"Going"}})", "! invalid input: invalid rsvp status"},
      {R"({"eventRsvp":{"serverId":2,"eventId":3,"status":" going"}})", "! invalid input: invalid rsvp status"},
      {R"({"eventRsvp":{"serverId":2,"eventId":3,"status":"going"}})",
       R"(POST /servers/2/events/3/rsvp {"status":"going"})"},
      // Join request lists: a fixed page size; status and before only when given.
      {R"({"joinRequestList":{"serverId":9}})", "GET /servers/9/join-requests?limit=50 -"},
      {R"({"joinRequestList":{"serverId":9,"status":"","before":null}})",
       "GET /servers/9/join-requests?limit=50&status= -"},
      {R"({"joinRequestList":{"serverId":9,"status":"Pending"}})", "! invalid input: invalid status"},
      {R"({"joinRequestList":{"serverId":9,"status":")" + std::string(33, 'p') + R"("}})",
       "! invalid input: invalid status"},
      {R"({"joinRequestList":{"serverId":9,"status":")" + std::string(32, 'p') + R"("}})",
       "GET /servers/9/join-requests?limit=50&status=" + std::string(32, 'p') + " -"},
      {R"({"joinRequestList":{"serverId":9,"before":0}})", "! invalid input: invalid before"},
      {R"({"joinRequestList":{"serverId":9,"status":"a b","before":0}})", "! invalid input: invalid status"},
      {R"({"joinRequestApprove":{"serverId":9,"requestId":0}})", "! invalid input: invalid requestId"},
      // Onboarding.
      {R"({"onboardingUpdate":{"serverId":9,"config":{}}})", R"(PUT /servers/9/onboarding {"onboardingConfig":{}})"},
      {R"({"onboardingUpdate":{"serverId":9,"config":[]}})", "! invalid input: invalid onboardingConfig"},
      {R"({"onboardingComplete":{"serverId":9}})", "POST /servers/9/onboarding/complete {}"},
      {R"({"onboardingComplete":{"serverId":9,"rulesAccepted":false}})",
       R"(POST /servers/9/onboarding/complete {"rulesAccepted":false})"},
  });
}

// Encoded query values pass through the REST client's own path rules.
TEST_F(ServerFetch, EncodedQueriesMeetThePathRules) {
  // 100 characters each, 900 and 600 bytes encoded.
  std::string wide;
  // The euro sign is three bytes in UTF-8, and each byte is encoded as a percent sign and two
  // digits, so one character grows to the nine bytes "%E2%82%AC". A hundred characters are just
  // what the member search keeps, so this query is not shortened.
  for (int i = 0; i < 100; ++i) wide += "€";
  std::string e150;
  // Here the search first cuts the text to 100 characters. Each "é" is two bytes and becomes the
  // six bytes "%C3%A9", which is still enough for the path to be refused. The character limit of
  // the search therefore does not guarantee a path of acceptable length.
  for (int i = 0; i < 150; ++i) e150 += "é";
  // The first two rows pass the operation's own checks and fail on the finished path, which is why
  // the error speaks of the path and not of the query. The last row sends text that already looks
  // encoded: its "%" is encoded again as "%25", so "%2e%2e" becomes "%252e%252e" and decoding it
  // once gives back what the page typed, not two dots.
  check({
      {R"({"searchMembers":{"serverId":7,"query":")" + wide + R"("}})", "! invalid input: path too long"},
      {R"({"searchMembers":{"serverId":7,"query":")" + e150 + R"("}})", "! invalid input: path too long"},
      // A page's "." goes out as %2E: its text never forms "..".
      {R"({"searchMembers":{"serverId":7,"query":"a..b"}})", "GET /servers/7/members/search?query=a%2E%2Eb&limit=50 -"},
      {R"({"listDiscoveryServers":{"q":"x..y","tag":"a..b"}})",
       "GET /discovery/servers?limit=24&offset=0&q=x%2E%2Ey&tag=a%2E%2Eb -"},
      {R"({"listDiscoveryServers":{"q":"%2e%2e"}})", "GET /discovery/servers?limit=24&offset=0&q=%252e%252e -"},
  });
}

// A call passes three stages, and an earlier one hides the failures of a later one. First the
// shape of the operation is read, which needs no session. Then a token is required. Only after
// that are the values checked. The test walks through the stages in that order, so the calls
// before sign_in must stay before it. Its last part covers a token that the service no longer
// accepts.
TEST_F(ServerFetch, TheOperationIsReadBeforeAndCheckedAfterTheToken) {
  // Failures in reading the shape carry this prefix, which names the argument and the command.
  // Refused values and session failures begin with "invalid input: " instead, so the prefix tells
  // which stage answered.
  const std::string prefix = "invalid args `op` for command `server_fetch`: ";
  // An operation must be an object with one key. A bare string is taken for an operation without
  // fields and is refused, even though listServers needs none; the accepted spelling is the one
  // with an empty object, used further down.
  EXPECT_EQ(err("server_fetch", R"({"op":"listServers"})"),
            prefix + "invalid type: unit variant, expected struct variant");
  // Both names are valid operations, but two keys leave open which one is meant, so the whole call
  // is refused instead of taking the first. The missing serverId in each is not reported, because
  // the number of keys is judged before the fields.
  EXPECT_EQ(err("server_fetch", R"({"op":{"getServer":{},"getChannels":{}}})"),
            prefix + "invalid value: map, expected map with a single key");
  // Null is not the same as absent for this count: addBoost without a count falls back to 1, but a
  // null here is a type error. Other fields do accept null, such as the offset of getMembers, so
  // optional fields cannot all be read alike.
  EXPECT_EQ(err("server_fetch", R"({"op":{"purchaseBoosts":{"serverId":2,"count":null}}})"),
            prefix + "invalid type: null, expected u32");
  // Without a session the token's failure comes first, even for a bad argument.
  EXPECT_EQ(err("server_fetch", R"({"op":{"getServer":{"serverId":0}}})"), "invalid input: session expired");
  // None of the four calls above may reach the service, neither those with a malformed operation
  // nor the one that failed for lack of a session.
  EXPECT_EQ(api.request_count(), 0u);

  sign_in();
  // The replies are queued in the order they are to be used: the first attempt is refused with 401
  // and the second succeeds. Swapping the two lines would let the first attempt succeed, and the
  // repeat would no longer be tested.
  api.enqueue("GET", "/servers", Reply::status_only(401));
  api.enqueue("GET", "/servers", Reply::json(200, {{"servers", nlohmann::json::array()}}));
  // The page receives only the final outcome, with the service's JSON under "body" next to its
  // status. The 401 in between does not show up as an error, since the command repeats the request
  // by itself.
  EXPECT_EQ(ok("server_fetch", R"({"op":{"listServers":{}}})"), R"({"body":{"servers":[]},"status":200})");
  auto requests = sent();
  // Two requests are expected, the refused one and its repeat. This has to be an ASSERT: with
  // fewer entries the test must stop here, because the next line reads the second element.
  ASSERT_EQ(requests.size(), 2u);
  // Looks at the repeat only. It has to carry the new token; sending the refused one again would
  // most likely earn another 401.
  EXPECT_EQ(requests[1].header("authorization"), "Bearer fresh");
}

}  // namespace
}  // namespace veltrom::test
