// server_fetch against the local fake of the service: the checks of the app, automod,
// member-event, auto-role, server-event, modmail, role, ban, audit-log, emoji, sticker, soundboard,
// server profile, discovery settings, extension and command operations with their texts and
// order, and the requests their edge cases send. The expected rows are written from the
// operations' descriptions, not from the table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/server_ops.hpp"
#include "fetch_fixture.hpp"
#include "json/write.hpp"
#include "ops/op_reader.hpp"
#include "ops/request.hpp"

namespace veltrom::test {
namespace {

// Drives the server operations with tables of pairs: the JSON text of one operation, and the
// request line or failure text it has to end in. Most tests hand their table to check, inherited
// from FetchTest, while RefusedPathsStillBuildTheirRequests compares its rows with built_request,
// which reads and builds an operation without sending it. A wanted text that starts with "! " is a
// failure, and the rest are method, path and compact body, with "-" for no body. Many failing rows
// carry two bad fields at once, so the text they want also fixes which check comes first. The
// helpers repeat and ids make the long inputs that sit on or just past a limit.
class ServerFetchChecks : public FetchTest {
 protected:
  ServerFetchChecks() : FetchTest("server_fetch") {}
};

// "METHOD path body" of the request the operation builds ("-" for no body), before the REST
// client's path check.
std::string built_request(std::string_view op_json) {
  auto v = json::parse(op_json);
  // A row that is not valid JSON comes back as plain text, so the comparison fails with a readable
  // message and the empty result is not dereferenced below.
  if (!v) return "bad test JSON";
  auto op = ops::read_operation(commands::server_ops(), *v);
  // The "read: " prefix keeps a failure to recognise or read the operation apart from a failed
  // input check, which starts with "! ". A misspelt operation name in a row therefore can't pass
  // for the refusal that the row wants.
  if (!op) return "read: " + op.error().text;
  // A default Frame is enough here, because the wanted texts are made up of fixed path parts and
  // values taken from the operation's own JSON.
  auto r = ops::build_request(*op, ops::Frame{});
  // Uses the same "! " mark as the failure rows in the tables given to check, so a wanted text
  // reads the same way in both kinds of test.
  if (!r) return "! " + r.error().text();
  // The outer std::string is needed so that the + operators join strings. A body that is present
  // but empty prints as {} and a missing one as "-", so the two can't be confused: appsList for
  // server 5 gives "GET /servers/5/apps -".
  return std::string(session::http::method_name(r->method)) + " " + r->path + " " +
         (r->body ? json::to_compact(*r->body) : "-");
}

// Joins n copies of a whole string, which the std::string(n, c) constructor can't do for units
// longer than one char. The tests need this for "ç", which is two bytes in UTF-8, and for a quoted
// list entry with its comma. With n = 0 the result is empty.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// "[1,2,...,n]"
std::string ids(std::size_t n) {
  // Counting starts at 1 because the reorder operations refuse an id of 0 with a text of its own.
  // The lists made here can therefore fail on their length alone: ids(250) is accepted for roles
  // and ids(251) is refused.
  std::string out = "[";
  for (std::size_t i = 1; i <= n; ++i) {
    // The comma goes before each number except the first, since JSON allows none after the last
    // entry. ids(3) gives "[1,2,3]" and ids(0) gives "[]".
    if (i > 1) out += ',';
    out += std::to_string(i);
  }
  return out + "]";
}

// Separates the strict payloads from the loose ones. The automod, auto-role, member-events and
// rule payloads must be objects, so [], null or a string is refused with a text naming that
// payload, yet an empty object passes. appSetConfig also takes an array. Object keys come out
// sorted at each depth: {"z":{"b":1,"a":2},"a":[true]} is wanted as
// {"a":[true],"z":{"a":2,"b":1}}. A field the operation doesn't know, like "extra" on autoRoleGet,
// changes nothing, and an expectedVersion of 0 is valid while -1 is not.
TEST_F(ServerFetchChecks, AppAutomodMemberEventAutoRoleAndModmailChecks) {
  // The longest subject createModmail accepts. One row puts two spaces on either side of it and
  // still passes, which shows that the length is taken after trimming, and another adds one more
  // 's' to reach 201 and is refused.
  const std::string subject200(200, 's');
  // Long values are spliced in by closing the raw string, adding a std::string and opening the
  // next raw string. Rule ids and app ids both accept 64 characters and refuse 65, the empty
  // string and characters such as '/', '.' or a space. App ids are not trimmed, so " x" is an
  // error. Modmail bodies are trimmed first: "  ab  " counts as 2 characters and fails, while
  // "abc" passes and 4001 characters fail. The row with server 0 and a blank subject and body
  // wants the serverId text, so that check has to stay first.
  check({
      {R"({"automodToggle":{"serverId":5,"enabled":true,"expectedVersion":0}})",
       R"(PUT /servers/5/automod/toggle {"enabled":true,"expectedVersion":0})"},
      {R"({"automodToggle":{"serverId":5,"enabled":false,"expectedVersion":-1}})",
       "! invalid input: invalid expectedVersion"},
      {R"({"automodSave":{"serverId":5,"config":{}}})", "PUT /servers/5/automod {}"},
      {R"({"automodSave":{"serverId":5,"config":{"z":{"b":1,"a":2},"a":[true]}}})",
       R"(PUT /servers/5/automod {"a":[true],"z":{"a":2,"b":1}})"},
      {R"({"automodSave":{"serverId":5,"config":[]}})", "! invalid input: invalid automod payload"},
      {R"({"automodSave":{"serverId":5,"config":null}})", "! invalid input: invalid automod payload"},
      {R"({"memberEventsGet":{"serverId":5}})", "GET /servers/5/member-events -"},
      {R"({"autoRoleGet":{"serverId":5,"extra":[1]}})", "GET /servers/5/auto-role -"},
      {R"({"autoRoleSave":{"serverId":5,"config":{"roleIds":[1]}}})", R"(PUT /servers/5/auto-role {"roleIds":[1]})"},
      {R"({"autoRoleSave":{"serverId":5,"config":[]}})", "! invalid input: invalid auto-role payload"},
      {R"({"memberEventsSave":{"serverId":5,"config":{"welcome":"hi"}}})",
       R"(PUT /servers/5/member-events {"welcome":"hi"})"},
      {R"({"memberEventsSave":{"serverId":5,"config":"x"}})", "! invalid input: invalid member-events payload"},
      {R"({"automodUpdateRule":{"serverId":5,"ruleId":"spam-filter","rule":{"on":false}}})",
       R"(PUT /servers/5/automod/rules/spam-filter {"on":false})"},
      {R"({"automodUpdateRule":{"serverId":5,"ruleId":"a/b","rule":{}}})", "! invalid input: invalid rule id"},
      {R"({"automodUpdateRule":{"serverId":5,"ruleId":"a b","rule":{}}})", "! invalid input: invalid rule id"},
      {R"({"automodUpdateRule":{"serverId":5,"ruleId":"","rule":{}}})", "! invalid input: invalid rule id"},
      {R"({"automodUpdateRule":{"serverId":5,"ruleId":")" + std::string(65, 'r') + R"(","rule":{}}})",
       "! invalid input: invalid rule id"},
      {R"({"automodUpdateRule":{"serverId":5,"ruleId":")" + std::string(64, 'r') + R"(","rule":{}}})",
       "PUT /servers/5/automod/rules/" + std::string(64, 'r') + " {}"},
      {R"({"automodUpdateRule":{"serverId":5,"ruleId":"ok","rule":"x"}})", "! invalid input: invalid rule payload"},
      {R"({"listServerEvents":{"serverId":5}})", "GET /servers/5/events -"},
      {R"({"createModmail":{"serverId":5,"subject":"  )" + subject200 + R"(  ","body":" Hello there "}})",
       R"(POST /servers/5/modmail {"body":"Hello there","subject":")" + subject200 + R"("})"},
      {R"({"createModmail":{"serverId":5,"subject":")" + subject200 + R"(s","body":"abc"}})",
       "! invalid input: invalid name"},
      {R"({"createModmail":{"serverId":5,"subject":"   ","body":"abc"}})", "! invalid input: invalid name"},
      {R"({"createModmail":{"serverId":5,"subject":"Hi","body":"  ab  "}})", "! invalid input: invalid modmail body"},
      {R"({"createModmail":{"serverId":5,"subject":"Hi","body":"abc"}})",
       R"(POST /servers/5/modmail {"body":"abc","subject":"Hi"})"},
      {R"({"createModmail":{"serverId":5,"subject":"Hi","body":")" + std::string(4001, 'b') + R"("}})",
       "! invalid input: invalid modmail body"},
      {R"({"createModmail":{"serverId":0,"subject":" ","body":" "}})", "! invalid input: invalid serverId"},
      // The apps of a server: the app id goes into the path as it passed its check.
      {R"({"appsList":{"serverId":0}})", "! invalid input: invalid serverId"},
      {R"({"appSetConfig":{"serverId":5,"appId":"X_1","config":[1,"a"]}})",
       R"(PATCH /servers/5/apps/X_1/config {"config":[1,"a"]})"},
      {R"({"appSetConfig":{"serverId":5,"appId":"x","config":{"b":1,"a":2}}})",
       R"(PATCH /servers/5/apps/x/config {"config":{"a":2,"b":1}})"},
      {R"({"appInstall":{"serverId":5,"appId":" x"}})", "! invalid input: invalid app id"},
      {R"({"appInstall":{"serverId":5,"appId":"a.b"}})", "! invalid input: invalid app id"},
      {R"({"appUninstall":{"serverId":5,"appId":""}})", "! invalid input: invalid app id"},
      {R"({"appUninstall":{"serverId":5,"appId":")" + std::string(65, 'a') + R"("}})",
       "! invalid input: invalid app id"},
      {R"({"appUninstall":{"serverId":5,"appId":")" + std::string(64, 'a') + R"("}})",
       "DELETE /servers/5/apps/" + std::string(64, 'a') + " -"},
      {R"({"appSetConfig":{"serverId":5,"appId":"ç","config":[]}})", "! invalid input: invalid app id"},
  });
}

// The operations whose paths the REST client refuses still build their whole request.
TEST_F(ServerFetchChecks, RefusedPathsStillBuildTheirRequests) {
  // These rows cover the building step alone, so a change in how requests are sent doesn't affect
  // them. A null config for appSetConfig is a real value and goes out as {"config":null}, unlike
  // automodSave, which refuses null. The channel id of listExtensionCommands belongs in the query
  // string, not in a body.
  const Case cases[] = {
      {R"({"appsList":{"serverId":5}})", "GET /servers/5/apps -"},
      {R"({"appInstall":{"serverId":5,"appId":"weather-bot_2"}})", "POST /servers/5/apps/weather-bot_2/install -"},
      {R"({"appUninstall":{"serverId":5,"appId":"weather-bot_2"}})", "DELETE /servers/5/apps/weather-bot_2 -"},
      {R"({"appSetConfig":{"serverId":5,"appId":"a","config":null}})",
       R"(PATCH /servers/5/apps/a/config {"config":null})"},
      {R"({"appSetConfig":{"serverId":5,"appId":"a","config":[1,"x"]}})",
       R"(PATCH /servers/5/apps/a/config {"config":[1,"x"]})"},
      {R"({"appSetConfig":{"serverId":5,"appId":"a","config":{"b":1,"a":2}}})",
       R"(PATCH /servers/5/apps/a/config {"config":{"a":2,"b":1}})"},
      {R"({"listExtensionCommands":{"serverId":5,"channelId":9}})", "GET /servers/5/extension-commands?channelId=9 -"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each wrong row. The
  // operation text is streamed after it because the line number is the same for all rows.
  for (const Case& c : cases) EXPECT_EQ(built_request(c.op), c.want) << c.op;
}

// Fixes how role input is put into one form before it is sent. Names, permissions, icons and emoji
// are trimmed. A colour loses its leading '#' signs, must then have six digits, and goes out in
// lower case with one '#': "ABC123" and "##abc123" both give "#abc123", while five or seven digits
// are refused. Permissions are upper-cased and repeats dropped in first-seen order, so "
// view_channels ", "VIEW_CHANNELS" and "speak" become VIEW_CHANNELS and SPEAK. Null or blank
// optional fields are left out, but an empty permissions array is sent as [].
TEST_F(ServerFetchChecks, RoleBanAndAuditLogChecks) {
  // The longest role name accepted. With a space on each side it still passes, as trimming comes
  // before the length check, and with one more 'm' it is 101 characters and refused.
  const std::string name100(100, 'm');
  // Holds 29 times "SPEAK" and then "FLY", which is not a known permission, making 30 entries.
  // Each repeated unit ends in a comma, so the last entry closes the list correctly. The repeats
  // matter as well: dropped before counting, they would leave two entries and the row would no
  // longer get "too many permissions", so the count must be taken on the raw list.
  const std::string perms30 = "[" + repeat(R"("SPEAK",)", 29) + R"("FLY"])";
  // In updateRole a blank icon or emoji means removal and is sent as null, while createRole leaves
  // it out. With clearIcon true both fields become null and their given values are not checked,
  // which is why "javascript:x" passes there but fails with clearIcon false. Icon links may have
  // "https" in any case, but "/uploads/" must be lower case. Reordering takes 1 to 250 ids and
  // keeps repeats. Audit limits default to 20 and are clamped, so 0 becomes 1 and 250 becomes 100,
  // whereas a before of 0 is an error.
  check({
      {R"({"getRoles":{"serverId":4}})", "GET /servers/4/roles -"},
      {R"({"createRole":{"serverId":4,"name":"  Mods  "}})", R"(POST /servers/4/roles {"name":"Mods"})"},
      {R"({"createRole":{"serverId":4,"name":"Mods","color":"ABC123","hoist":false,
           "permissions":[" view_channels ","VIEW_CHANNELS","speak"],"icon":" https://cdn.test/i.png ",
           "unicodeEmoji":" ★ "}})",
       R"(POST /servers/4/roles {"color":"#abc123","hoist":false,"icon":"https://cdn.test/i.png","name":"Mods","permissions":["VIEW_CHANNELS","SPEAK"],"unicodeEmoji":"★"})"},
      {R"({"createRole":{"serverId":4,"name":"   "}})", "! invalid input: invalid role name"},
      {R"({"createRole":{"serverId":4,"name":" )" + name100 + R"( "}})",
       R"(POST /servers/4/roles {"name":")" + name100 + R"("})"},
      {R"({"createRole":{"serverId":4,"name":")" + name100 + R"(m"}})", "! invalid input: invalid role name"},
      {R"({"createRole":{"serverId":4,"name":"M","color":"#ABC123"}})",
       R"(POST /servers/4/roles {"color":"#abc123","name":"M"})"},
      {R"({"createRole":{"serverId":4,"name":"M","color":"##abc123"}})",
       R"(POST /servers/4/roles {"color":"#abc123","name":"M"})"},
      {R"({"createRole":{"serverId":4,"name":"M","color":"abc12"}})", "! invalid input: invalid role color"},
      {R"({"createRole":{"serverId":4,"name":"M","color":"#abc1234"}})", "! invalid input: invalid role color"},
      {R"({"createRole":{"serverId":4,"name":"M","color":"   ","hoist":null,"permissions":null}})",
       R"(POST /servers/4/roles {"name":"M"})"},
      {R"({"createRole":{"serverId":4,"name":"M","permissions":[]}})",
       R"(POST /servers/4/roles {"name":"M","permissions":[]})"},
      // 30 entries are refused before any entry is looked at.
      {R"({"createRole":{"serverId":4,"name":"M","permissions":)" + perms30 + "}}",
       "! invalid input: too many permissions"},
      {R"({"createRole":{"serverId":4,"name":"M","permissions":["SPEAK","FLY"]}})",
       "! invalid input: invalid permission"},
      {R"({"createRole":{"serverId":4,"name":"M","icon":"HTTPS://CDN.TEST/I.png"}})",
       R"(POST /servers/4/roles {"icon":"HTTPS://CDN.TEST/I.png","name":"M"})"},
      {R"({"createRole":{"serverId":4,"name":"M","icon":"/uploads/r.png"}})",
       R"(POST /servers/4/roles {"icon":"/uploads/r.png","name":"M"})"},
      {R"({"createRole":{"serverId":4,"name":"M","icon":"/UPLOADS/r.png"}})",
       "! invalid input: role icon url must be https or /uploads/"},
      {R"({"createRole":{"serverId":4,"name":"M","icon":"http://cdn.test/r.png"}})",
       "! invalid input: role icon url must be https or /uploads/"},
      {R"({"createRole":{"serverId":4,"name":"M","icon":"/uploads/../r.png"}})",
       "! invalid input: invalid role icon url"},
      {R"({"createRole":{"serverId":4,"name":"M","icon":"/uploads/a\\r.png"}})",
       "! invalid input: invalid role icon url"},
      {R"({"createRole":{"serverId":4,"name":"M","icon":"data:image/png;base64,AA"}})",
       "! invalid input: invalid role icon url"},
      {R"({"createRole":{"serverId":4,"name":"M","icon":"  ","unicodeEmoji":" "}})",
       R"(POST /servers/4/roles {"name":"M"})"},
      {R"({"createRole":{"serverId":4,"name":"M","unicodeEmoji":"😀😀😀😀"}})",
       R"(POST /servers/4/roles {"name":"M","unicodeEmoji":"😀😀😀😀"})"},
      {R"({"createRole":{"serverId":4,"name":"M","unicodeEmoji":"😀😀😀😀😀"}})", "! invalid input: invalid unicodeEmoji"},
      {R"({"createRole":{"serverId":0,"name":" "}})", "! invalid input: invalid serverId"},
      {R"({"updateRole":{"serverId":4,"roleId":8}})", "PATCH /servers/4/roles/8 {}"},
      {R"({"updateRole":{"serverId":4,"roleId":8,"name":" Admins ","hoist":true,"color":""}})",
       R"(PATCH /servers/4/roles/8 {"hoist":true,"name":"Admins"})"},
      {R"({"updateRole":{"serverId":4,"roleId":8,"name":""}})", "! invalid input: invalid role name"},
      {R"({"updateRole":{"serverId":4,"roleId":8,"clearIcon":true,"icon":"javascript:x","unicodeEmoji":"toolong"}})",
       R"(PATCH /servers/4/roles/8 {"icon":null,"unicodeEmoji":null})"},
      {R"({"updateRole":{"serverId":4,"roleId":8,"clearIcon":false,"icon":""}})",
       R"(PATCH /servers/4/roles/8 {"icon":null})"},
      {R"({"updateRole":{"serverId":4,"roleId":8,"unicodeEmoji":"  "}})",
       R"(PATCH /servers/4/roles/8 {"unicodeEmoji":null})"},
      {R"({"updateRole":{"serverId":4,"roleId":8,"clearIcon":false,"icon":"javascript:x"}})",
       "! invalid input: invalid role icon url"},
      {R"({"updateRole":{"serverId":4,"roleId":8,"permissions":["fly"]}})", "! invalid input: invalid permission"},
      {R"({"updateRole":{"serverId":4,"roleId":0}})", "! invalid input: invalid roleId"},
      {R"({"deleteRole":{"serverId":3,"roleId":7}})", "DELETE /servers/3/roles/7 -"},
      {R"({"deleteRole":{"serverId":0,"roleId":0}})", "! invalid input: invalid serverId"},
      {R"({"deleteRole":{"serverId":3,"roleId":0}})", "! invalid input: invalid roleId"},
      {R"({"reorderRoles":{"serverId":4,"orderedRoleIds":[5,5]}})",
       R"(PATCH /servers/4/roles/reorder {"orderedRoleIds":[5,5]})"},
      {R"({"reorderRoles":{"serverId":4,"orderedRoleIds":)" + ids(250) + "}}",
       R"(PATCH /servers/4/roles/reorder {"orderedRoleIds":)" + ids(250) + "}"},
      {R"({"reorderRoles":{"serverId":4,"orderedRoleIds":)" + ids(251) + "}}",
       "! invalid input: invalid orderedRoleIds"},
      {R"({"reorderRoles":{"serverId":4,"orderedRoleIds":[]}})", "! invalid input: invalid orderedRoleIds"},
      {R"({"reorderRoles":{"serverId":4,"orderedRoleIds":[3,0]}})", "! invalid input: invalid roleId"},
      {R"({"getBans":{"serverId":4}})", "GET /servers/4/bans -"},
      {R"({"unbanUser":{"serverId":3,"userId":77}})", "DELETE /servers/3/bans/77 -"},
      {R"({"unbanUser":{"serverId":3,"userId":-77}})", "! invalid input: invalid userId"},
      {R"({"getAuditLogs":{"serverId":9}})", "GET /servers/9/audit-logs?limit=20 -"},
      {R"({"getAuditLogs":{"serverId":9,"limit":0}})", "GET /servers/9/audit-logs?limit=1 -"},
      {R"({"getAuditLogs":{"serverId":9,"limit":250}})", "GET /servers/9/audit-logs?limit=100 -"},
      {R"({"getAuditLogs":{"serverId":9,"limit":100}})", "GET /servers/9/audit-logs?limit=100 -"},
      {R"({"getAuditLogs":{"serverId":9,"before":300,"action":" member_ban "}})",
       "GET /servers/9/audit-logs?limit=20&before=300&action=MEMBER_BAN -"},
      {R"({"getAuditLogs":{"serverId":9,"action":"role_update_2"}})",
       "GET /servers/9/audit-logs?limit=20&action=ROLE_UPDATE_2 -"},
      {R"({"getAuditLogs":{"serverId":9,"before":0}})", "! invalid input: invalid before"},
      {R"({"getAuditLogs":{"serverId":9,"action":"member-ban"}})", "! invalid input: invalid audit action"},
      {R"({"getAuditLogs":{"serverId":9,"action":")" + std::string(65, 'a') + R"("}})",
       "! invalid input: invalid audit action"},
      {R"({"getAuditLogs":{"serverId":9,"action":"   "}})", "GET /servers/9/audit-logs?limit=20 -"},
      {R"({"getAuditLogs":{"serverId":0,"before":0}})", "! invalid input: invalid serverId"},
  });
}

TEST_F(ServerFetchChecks, EmojiStickerAndSoundChecks) {
  // Exactly 32 characters, 3 plus 29, mixing upper case, lower case, an underscore and digits so
  // that one accepted row covers each allowed kind. Adding an 'x' makes 33 and is refused.
  const std::string name32 = "Ab_" + std::string(29, '9');
  // A missing or null animated flag is worked out from the link: ".gif" in any case and at any
  // position counts, so both "wave.GIF" and "a.gif.png" give true. A flag that is given wins, even
  // false on a .gif link. Volume is clamped to 0.0 to 1.0 instead of refused, so 1.7 is sent as
  // 1.0 and -0.2 as 0.0, and the integer 1 is written as 1.0. A missing volume is left out.
  // deleteEmoji ignores a serverId, so the 0 in its row does no harm.
  check({
      {R"({"getExpressions":{"serverId":5}})", "GET /servers/5/expressions -"},
      {R"({"listEmojis":{"serverId":5}})", "GET /servers/5/emojis -"},
      {R"({"createEmoji":{"serverId":5,"name":" party_parrot ","url":"/uploads/emoji/wave.GIF"}})",
       R"(POST /servers/5/emojis {"animated":true,"name":"party_parrot","url":"/uploads/emoji/wave.GIF"})"},
      {R"({"createEmoji":{"serverId":5,"name":"ab","url":"/uploads/a.gif.png","animated":null}})",
       R"(POST /servers/5/emojis {"animated":true,"name":"ab","url":"/uploads/a.gif.png"})"},
      {R"({"createEmoji":{"serverId":5,"name":"ab","url":" https://cdn.test/wave.png "}})",
       R"(POST /servers/5/emojis {"animated":false,"name":"ab","url":"https://cdn.test/wave.png"})"},
      {R"({"createEmoji":{"serverId":5,"name":"ab","url":"/uploads/w.gif","animated":false}})",
       R"(POST /servers/5/emojis {"animated":false,"name":"ab","url":"/uploads/w.gif"})"},
      {R"({"createEmoji":{"serverId":5,"name":")" + name32 + R"(","url":"/uploads/w.png","animated":true}})",
       R"(POST /servers/5/emojis {"animated":true,"name":")" + name32 + R"(","url":"/uploads/w.png"})"},
      {R"({"createEmoji":{"serverId":5,"name":" a ","url":"/uploads/w.png"}})", "! invalid input: invalid emoji name"},
      {R"({"createEmoji":{"serverId":5,"name":")" + name32 + R"(x","url":"/uploads/w.png"}})",
       "! invalid input: invalid emoji name"},
      {R"({"createEmoji":{"serverId":5,"name":"a-b","url":"/uploads/w.png"}})", "! invalid input: invalid emoji name"},
      {R"({"createEmoji":{"serverId":5,"name":"a b","url":"/uploads/w.png"}})", "! invalid input: invalid emoji name"},
      {R"({"createEmoji":{"serverId":5,"name":"çay","url":"/uploads/w.png"}})", "! invalid input: invalid emoji name"},
      {R"({"createEmoji":{"serverId":5,"name":"ab","url":"javascript:void"}})", "! invalid input: invalid emoji url"},
      {R"({"createEmoji":{"serverId":5,"name":"ab","url":"http://cdn.test/w.png"}})",
       "! invalid input: emoji url must be https or /uploads/"},
      {R"({"deleteEmoji":{"emojiId":12,"serverId":0}})", "DELETE /emojis/12 -"},
      {R"({"deleteEmoji":{"emojiId":0}})", "! invalid input: invalid emojiId"},
      {R"({"reorderEmojis":{"serverId":5,"emojiIds":)" + ids(500) + "}}",
       R"(PATCH /servers/5/emojis/reorder {"emojiIds":)" + ids(500) + "}"},
      {R"({"reorderEmojis":{"serverId":5,"emojiIds":)" + ids(501) + "}}", "! invalid input: invalid emojiIds"},
      {R"({"reorderEmojis":{"serverId":5,"emojiIds":[]}})", "! invalid input: invalid emojiIds"},
      {R"({"reorderEmojis":{"serverId":5,"emojiIds":[5,0]}})", "! invalid input: invalid emojiId"},
      {R"({"reorderEmojis":{"serverId":0,"emojiIds":[]}})", "! invalid input: invalid serverId"},
      {R"({"listStickers":{"serverId":5}})", "GET /servers/5/stickers -"},
      {R"({"createSticker":{"serverId":5,"name":" )" + std::string(30, 's') + R"( ","url":"/uploads/s.png"}})",
       R"(POST /servers/5/stickers {"name":")" + std::string(30, 's') + R"(","url":"/uploads/s.png"})"},
      {R"({"createSticker":{"serverId":5,"name":")" + std::string(31, 's') + R"(","url":"/uploads/s.png"}})",
       "! invalid input: invalid sticker name"},
      {R"({"createSticker":{"serverId":5,"name":"a!","url":"https://x"}})",
       R"(POST /servers/5/stickers {"name":"a!","url":"https://x"})"},
      {R"({"createSticker":{"serverId":5,"name":"a","url":"https://x"}})", "! invalid input: invalid sticker name"},
      {R"({"createSticker":{"serverId":5,"name":"ab","url":"ftp://x"}})",
       "! invalid input: sticker url must be https or /uploads/"},
      {R"({"deleteSticker":{"stickerId":4}})", "DELETE /stickers/4 -"},
      {R"({"reorderStickers":{"serverId":5,"stickerIds":[4,4,2]}})",
       R"(PATCH /servers/5/stickers/reorder {"stickerIds":[4,4,2]})"},
      {R"({"reorderStickers":{"serverId":5,"stickerIds":[]}})", "! invalid input: invalid stickerIds"},
      {R"({"reorderStickers":{"serverId":5,"stickerIds":[1,-1]}})", "! invalid input: invalid stickerId"},
      {R"({"listSoundboardSounds":{"serverId":5}})", "GET /servers/5/soundboard/sounds -"},
      {R"({"createSoundboardSound":{"serverId":5,"name":" Horn ","url":"https://cdn.test/h.mp3","volume":1.7}})",
       R"(POST /servers/5/soundboard/sounds {"name":"Horn","url":"https://cdn.test/h.mp3","volume":1.0})"},
      {R"({"createSoundboardSound":{"serverId":5,"name":"H","url":"/uploads/h.mp3","volume":-0.2}})",
       R"(POST /servers/5/soundboard/sounds {"name":"H","url":"/uploads/h.mp3","volume":0.0})"},
      {R"({"createSoundboardSound":{"serverId":5,"name":"H","url":"/uploads/h.mp3","volume":0.35}})",
       R"(POST /servers/5/soundboard/sounds {"name":"H","url":"/uploads/h.mp3","volume":0.35})"},
      {R"({"createSoundboardSound":{"serverId":5,"name":"H","url":"/uploads/h.mp3","volume":1}})",
       R"(POST /servers/5/soundboard/sounds {"name":"H","url":"/uploads/h.mp3","volume":1.0})"},
      {R"({"createSoundboardSound":{"serverId":5,"name":"H","url":"/uploads/h.mp3","emoji":"   "}})",
       R"(POST /servers/5/soundboard/sounds {"name":"H","url":"/uploads/h.mp3"})"},
      {R"({"createSoundboardSound":{"serverId":5,"name":"H","url":"/uploads/h.mp3","emoji":" 🎺 "}})",
       R"(POST /servers/5/soundboard/sounds {"emoji":"🎺","name":"H","url":"/uploads/h.mp3"})"},
      {R"({"createSoundboardSound":{"serverId":5,"name":"H","url":"/uploads/h.mp3","emoji":"🎺🎺🎺🎺"}})",
       R"(POST /servers/5/soundboard/sounds {"emoji":"🎺🎺🎺🎺","name":"H","url":"/uploads/h.mp3"})"},
      {R"({"createSoundboardSound":{"serverId":5,"name":"H","url":"/uploads/h.mp3","emoji":"🎺🎺🎺🎺x"}})",
       "! invalid input: invalid sound emoji"},
      // The link is checked before the emoji.
      {R"({"createSoundboardSound":{"serverId":5,"name":"H","url":"file:/h","emoji":"🎺🎺🎺🎺x"}})",
       "! invalid input: invalid sound url"},
      {R"({"createSoundboardSound":{"serverId":5,"name":"H","url":"h.mp3"}})",
       "! invalid input: sound url must be https or /uploads/"},
      {R"({"createSoundboardSound":{"serverId":5,"name":"  ","url":"/uploads/h.mp3"}})",
       "! invalid input: invalid sound name"},
      {R"({"createSoundboardSound":{"serverId":5,"name":")" + std::string(101, 'h') + R"(","url":"/uploads/h.mp3"}})",
       "! invalid input: invalid sound name"},
      {R"({"deleteSoundboardSound":{"soundId":9}})", "DELETE /servers/soundboard/sounds/9 -"},
      {R"({"deleteSoundboardSound":{"soundId":0}})", "! invalid input: invalid soundId"},
  });
}

// Much of this table is about absent, null and blank values, which differ by operation. A missing
// preferredLocale leaves an empty patch, but an empty one is an error. A null config counts as
// absent in updateExtensionInstall, and with no enabled flag either the patch is refused as empty,
// while installExtension fills a missing config with {}. A blank disposition drops the query, yet
// an unknown word is refused. A blank password becomes null when an extension channel is created,
// but is an error when a password is being verified.
TEST_F(ServerFetchChecks, ProfileDiscoverySettingsExtensionAndCommandChecks) {
  // Two more tags than are kept: the wanted body stops at "h", the eighth, without an error. A
  // second row of ten begins with "###" and "  ", which clean to nothing, and keeps all eight from
  // "c" to "j". Empty tags must therefore be dropped before the limit is applied, since cutting
  // first would leave six.
  const std::string ten_tags = R"(["a","b","c","d","e","f","g","h","i","j"])";
  // Tags over 32 characters are cut, not refused, so the row wants the first 32 of these 45: the 8
  // of "abc-def_" and 24 times 'x'. The prefix also shows that '-' and '_' survive cleaning, while
  // in the same row "Ünï code" loses its space and accented letters and becomes "ncode".
  const std::string long_tag = "abc-def_" + std::string(37, 'x');  // 45 characters
  // The longest search text accepted. The row that adds a 'q' and outer spaces still has 101
  // characters after trimming and gets "query too long", so a long query is refused where a long
  // tag is cut.
  const std::string letters100(100, 'q');
  // Search text turns each run of characters outside its allowed set into one space and loses
  // spaces at the ends: "café/bar" gives "caf bar", and "!!!" leaves no query at all. The two
  // command calls treat names differently. runExtensionCommand keeps the slash and inner spaces up
  // to 64 characters, while invokeBotCommand drops a leading slash, refuses spaces and counts
  // characters, not bytes, so 32 times "ç" passes at 64 bytes. createExtensionChannel checks
  // categoryId before name and name before idempotencyKey, as its rows with two bad fields show.
  check({
      {R"({"getServerProfile":{"serverId":5}})", "GET /servers/5/profile -"},
      {R"({"updateServerProfile":{"serverId":5,"preferredLocale":" DE "}})",
       R"(PATCH /servers/5/profile {"preferredLocale":"de"})"},
      {R"({"updateServerProfile":{"serverId":5,"preferredLocale":"deu"}})", "! invalid input: invalid preferredLocale"},
      {R"({"updateServerProfile":{"serverId":5,"preferredLocale":""}})", "! invalid input: invalid preferredLocale"},
      {R"({"updateServerProfile":{"serverId":5}})", "PATCH /servers/5/profile {}"},
      {R"({"getDiscoveryEligibility":{"serverId":5}})", "GET /servers/5/discovery/eligibility -"},
      {R"({"updateDiscoverySettings":{"serverId":5}})", "PATCH /servers/5/discovery {}"},
      {R"({"updateDiscoverySettings":{"serverId":5,"clearCategory":true,"categoryId":-4}})",
       R"(PATCH /servers/5/discovery {"categoryId":null})"},
      {R"({"updateDiscoverySettings":{"serverId":5,"clearCategory":false,"categoryId":-4}})",
       "! invalid input: invalid categoryId"},
      {R"({"updateDiscoverySettings":{"serverId":5,"categoryId":7,"discoverable":false,"clearCategory":null}})",
       R"(PATCH /servers/5/discovery {"categoryId":7,"discoverable":false})"},
      {R"({"updateDiscoverySettings":{"serverId":5,"tags":)" + ten_tags + "}}",
       R"(PATCH /servers/5/discovery {"tags":["a","b","c","d","e","f","g","h"]})"},
      {R"({"updateDiscoverySettings":{"serverId":5,"tags":["###","  ","c","d","e","f","g","h","i","j"]}})",
       R"(PATCH /servers/5/discovery {"tags":["c","d","e","f","g","h","i","j"]})"},
      {R"({"updateDiscoverySettings":{"serverId":5,"tags":[]}})", R"(PATCH /servers/5/discovery {"tags":[]})"},
      {R"({"updateDiscoverySettings":{"serverId":5,"tags":[" Gaming ","###","Ünï code",")" + long_tag + R"("]}})",
       R"(PATCH /servers/5/discovery {"tags":["gaming","ncode",")" + long_tag.substr(0, 32) + R"("]})"},
      {R"({"updateDiscoverySettings":{"serverId":0,"clearCategory":true}})", "! invalid input: invalid serverId"},
      {R"({"listDiscoveryCategories":{}})", "GET /discovery/categories -"},
      {R"({"getExtensionsCatalog":{"x":1}})", "GET /extensions/catalog -"},
      {R"({"listManageableExtensionServers":{}})", "GET /extensions/servers -"},
      {R"({"listManageableExtensionServers":{"q":null}})", "GET /extensions/servers -"},
      {R"({"listManageableExtensionServers":{"q":"  my  server!  "}})", "GET /extensions/servers?q=my%20server -"},
      {R"({"listManageableExtensionServers":{"q":"café/bar"}})", "GET /extensions/servers?q=caf%20bar -"},
      {R"({"listManageableExtensionServers":{"q":"!!!"}})", "GET /extensions/servers -"},
      {R"({"listManageableExtensionServers":{"q":")" + letters100 + R"("}})",
       "GET /extensions/servers?q=" + letters100 + " -"},
      {R"({"listManageableExtensionServers":{"q":" )" + letters100 + R"(q "}})", "! invalid input: query too long"},
      // Each dot goes out as %2E, so two in a row never reach the path.
      {R"({"listManageableExtensionServers":{"q":"a..b c."}})", "GET /extensions/servers?q=a%2E%2Eb%20c%2E -"},
      {R"({"listServerExtensions":{"serverId":5}})", "GET /servers/5/extensions -"},
      {R"({"installExtension":{"serverId":5,"extensionId":" My-Ext "}})",
       R"(POST /servers/5/extensions {"config":{},"extensionId":"my-ext"})"},
      {R"({"installExtension":{"serverId":5,"extensionId":"ab","config":[1,2]}})",
       R"(POST /servers/5/extensions {"config":[1,2],"extensionId":"ab"})"},
      {R"({"installExtension":{"serverId":5,"extensionId":"ab","config":7}})",
       R"(POST /servers/5/extensions {"config":7,"extensionId":"ab"})"},
      {R"({"installExtension":{"serverId":5,"extensionId":"a"}})", "! invalid input: invalid extensionId"},
      {R"({"installExtension":{"serverId":5,"extensionId":"my_ext"}})", "! invalid input: invalid extensionId"},
      {R"({"updateExtensionInstall":{"serverId":5,"installId":3,"config":null}})",
       "! invalid input: empty extension patch"},
      {R"({"updateExtensionInstall":{"serverId":5,"installId":3,"enabled":false}})",
       R"(PATCH /servers/5/extensions/3 {"enabled":false})"},
      {R"({"updateExtensionInstall":{"serverId":5,"installId":3,"config":{"b":[],"a":1},"enabled":true}})",
       R"(PATCH /servers/5/extensions/3 {"config":{"a":1,"b":[]},"enabled":true})"},
      {R"({"updateExtensionInstall":{"serverId":5,"installId":0,"enabled":true}})",
       "! invalid input: invalid installId"},
      {R"({"updateExtensionVersion":{"serverId":5,"installId":3,"confirmCapabilities":true}})",
       R"(POST /servers/5/extensions/3/update {"confirmCapabilities":true})"},
      {R"({"removeExtension":{"serverId":5,"installId":3,"disposition":" Retain "}})",
       "DELETE /servers/5/extensions/3?disposition=retain -"},
      {R"({"removeExtension":{"serverId":5,"installId":3,"disposition":"DELETE"}})",
       "DELETE /servers/5/extensions/3?disposition=delete -"},
      {R"({"removeExtension":{"serverId":5,"installId":3,"disposition":"keep"}})",
       "! invalid input: invalid disposition"},
      {R"({"removeExtension":{"serverId":5,"installId":3,"disposition":"  "}})", "DELETE /servers/5/extensions/3 -"},
      {R"({"removeExtension":{"serverId":5,"installId":3}})", "DELETE /servers/5/extensions/3 -"},
      {R"({"removeExtension":{"serverId":5,"installId":-3,"disposition":"keep"}})",
       "! invalid input: invalid installId"},
      {R"({"getChannelCreateSetup":{"serverId":5}})", "GET /servers/5/channel-create/setup -"},
      {R"({"listExtensionCommands":{"serverId":7,"channelId":1}})", "GET /servers/7/extension-commands?channelId=1 -"},
      {R"({"listExtensionCommands":{"serverId":5,"channelId":0}})", "! invalid input: invalid channelId"},
      {R"({"runExtensionCommand":{"serverId":5,"name":" /roll dice ","channelId":9}})",
       R"(POST /servers/5/extension-commands/run {"channelId":9,"name":"/roll dice"})"},
      {R"({"runExtensionCommand":{"serverId":5,"name":")" + std::string(64, 'n') + R"(","channelId":9}})",
       R"(POST /servers/5/extension-commands/run {"channelId":9,"name":")" + std::string(64, 'n') + R"("})"},
      {R"({"runExtensionCommand":{"serverId":5,"name":")" + std::string(65, 'n') + R"(","channelId":9}})",
       "! invalid input: invalid command name"},
      {R"({"runExtensionCommand":{"serverId":5,"name":"","channelId":0}})", "! invalid input: invalid channelId"},
      {R"({"listBotCommands":{"serverId":5,"channelId":9}})", "GET /servers/5/bot-commands?channelId=9 -"},
      {R"({"invokeBotCommand":{"serverId":5,"name":" /roll ","channelId":9}})",
       R"(POST /servers/5/bot-commands/invoke {"channelId":9,"name":"roll"})"},
      {R"({"invokeBotCommand":{"serverId":5,"name":")" + repeat("ç", 32) + R"(","channelId":9}})",
       R"(POST /servers/5/bot-commands/invoke {"channelId":9,"name":")" + repeat("ç", 32) + R"("})"},
      {R"({"invokeBotCommand":{"serverId":5,"name":"/","channelId":9}})", "! invalid input: invalid command name"},
      {R"({"invokeBotCommand":{"serverId":5,"name":"a b","channelId":9}})", "! invalid input: invalid command name"},
      {R"({"invokeBotCommand":{"serverId":5,"name":")" + std::string(33, 'a') + R"(","channelId":9}})",
       "! invalid input: invalid command name"},
      {R"({"createExtensionChannel":{"serverId":5,"idempotencyKey":" k1 ","name":" Lobby ","type":"Voice",
           "categoryId":6,"visibility":"PRIVATE","password":"  "}})",
       R"(POST /servers/5/extension-channels {"categoryId":6,"idempotencyKey":"k1","memberIds":[],"name":"Lobby","password":null,"type":"voice","userLimit":null,"visibility":"private"})"},
      {R"({"createExtensionChannel":{"serverId":5,"idempotencyKey":"k","name":"L","type":"text","categoryId":6,
           "visibility":"inherit","userLimit":-5,"memberIds":[2,1],"password":" )" +
           std::string(72, 'p') + R"( "}})",
       R"(POST /servers/5/extension-channels {"categoryId":6,"idempotencyKey":"k","memberIds":[2,1],"name":"L","password":")" +
           std::string(72, 'p') + R"(","type":"text","userLimit":-5,"visibility":"inherit"})"},
      {R"({"createExtensionChannel":{"serverId":5,"idempotencyKey":"k","name":"L","type":"text","categoryId":6,
           "visibility":"inherit","password":"1234567"}})",
       "! invalid input: invalid password"},
      {R"({"createExtensionChannel":{"serverId":5,"idempotencyKey":"k","name":"","type":"text","categoryId":0,
           "visibility":"inherit"}})",
       "! invalid input: invalid categoryId"},
      {R"({"createExtensionChannel":{"serverId":5,"idempotencyKey":")" + std::string(129, 'k') +
           R"(","name":"L","type":"text","categoryId":6,"visibility":"inherit"}})",
       "! invalid input: invalid idempotencyKey"},
      {R"({"createExtensionChannel":{"serverId":5,"idempotencyKey":"","name":")" + std::string(81, 'n') +
           R"(","type":"text","categoryId":6,"visibility":"inherit"}})",
       "! invalid input: invalid name"},
      {R"({"createExtensionChannel":{"serverId":5,"idempotencyKey":"k","name":"L","type":"forum","categoryId":6,
           "visibility":"inherit"}})",
       "! invalid input: invalid channel type"},
      {R"({"createExtensionChannel":{"serverId":5,"idempotencyKey":"k","name":"L","type":"text","categoryId":6,
           "visibility":"public"}})",
       "! invalid input: invalid visibility"},
      {R"({"verifyExtensionChannelPassword":{"channelId":4,"password":" secret12 "}})",
       R"(POST /extension-channels/4/password {"password":"secret12"})"},
      {R"({"verifyExtensionChannelPassword":{"channelId":4,"password":"   "}})", "! invalid input: invalid password"},
      {R"({"verifyExtensionChannelPassword":{"channelId":0,"password":"   "}})", "! invalid input: invalid channelId"},
  });
}

}  // namespace
}  // namespace veltrom::test
