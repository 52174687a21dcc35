// Every server operation read from its smallest object, with each field missing, null, given and
// of a wrong kind. The expected fields are written here from the operations' descriptions, one
// line per operation, independent of the table in src/commands/server_ops.cpp.

#include "commands/server_ops.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse.hpp"
#include "ops/op_reader.hpp"

namespace veltrom::commands {
namespace {

// Fields in declaration order, blank-separated, as key:kind; a leading "?" marks an optional one.
// Kinds: id (i64), count (u32), small (i32), number (f64), text, flag, json, ids, texts.
struct Expected {
  // Spelled as the JSON key. The first test compares it with table.names at the same index, letter
  // case included.
  std::string_view name;
  // The order is part of the expectation: when several required fields are absent, the reader is
  // expected to name the earliest one declared. For getMembers the text gives one required field,
  // serverId, and two optional ones, offset and limit. Both views point at string literals, which
  // live for the whole program.
  std::string_view fields;
};

// A row's position counts as well as its content: the first test compares names index by index and
// joins them, in this order, into the text of the unknown variant error. An operation added to
// server_ops() needs its row at the same index here, or the size check stops that test. An empty
// field string, as for listServers, stands for an operation that takes no fields but still needs
// an object as its value.
constexpr Expected kExpected[] = {
    {"listServers", ""},
    {"getServer", "serverId:id"},
    {"createServer", "name:text ?description:text ?template:text"},
    {"updateServer",
     "serverId:id ?name:text ?description:text ?communityRules:text ?systemChannelId:id "
     "?clearSystemChannel:flag"},
    {"deleteServer", "serverId:id"},
    {"leaveServer", "serverId:id"},
    {"getChannels", "serverId:id"},
    {"createChannel", "serverId:id name:text ?type:text ?description:text ?parentId:id"},
    {"createCategory", "serverId:id name:text"},
    {"updateChannel",
     "serverId:id channelId:id ?name:text ?description:text ?parentId:id ?slowmodeDelay:id "
     "?nsfw:flag ?bitrate:id ?permissionSync:text"},
    {"syncCategoryPermissions", "serverId:id channelId:id"},
    {"setChannelPermissionSync", "serverId:id channelId:id mode:text"},
    {"getChannelPermissions", "serverId:id channelId:id"},
    {"setChannelPermission", "serverId:id channelId:id kind:text targetId:id allow:texts deny:texts"},
    {"removeChannelPermission", "serverId:id channelId:id kind:text targetId:id"},
    {"deleteChannel", "serverId:id channelId:id"},
    {"getMembers", "serverId:id ?offset:count ?limit:count"},
    {"searchMembers", "serverId:id query:text ?limit:count"},
    {"updateMemberRoles", "serverId:id memberId:id roleIds:ids"},
    {"updateMemberNickname", "serverId:id memberId:id ?nickname:text"},
    {"removeMember", "serverId:id memberId:id"},
    {"banMember", "serverId:id memberId:id ?reason:text ?expiresAt:text"},
    {"getMyChannelPermissions", "serverId:id channelId:id"},
    {"createInvite", "serverId:id ?maxUses:id ?expiresIn:id"},
    {"getServerTag", "serverId:id"},
    {"updateServerTag", "serverId:id ?vanityUrlCode:text ?clear:flag"},
    {"checkTagAvailability", "code:text"},
    {"getInviteAnalytics", "serverId:id ?days:count"},
    {"exportServer", "serverId:id"},
    {"getEntitlements", "serverId:id"},
    {"listServerInvites", "serverId:id"},
    {"getInvite", "code:text"},
    {"deleteInvite", "code:text"},
    {"acceptInvite", "code:text ?captchaToken:text"},
    {"getAccessSettings", "serverId:id"},
    {"updateAccessSettings",
     "serverId:id ?verificationLevel:small ?explicitContentFilter:small "
     "?defaultMessageNotifications:small ?accessSettings:json"},
    {"getBoosts", "serverId:id"},
    {"addBoost", "serverId:id ?count:count"},
    {"removeBoost", "serverId:id boostId:id"},
    {"purchaseBoosts", "serverId:id count:count"},
    {"getPackagesCatalog", ""},
    {"redeemPackageGrant", "serverId:id code:text"},
    {"applyServerPackage", "serverId:id sku:text"},
    {"billingCheckout", "kind:text ?sku:text ?serverId:id ?promoCode:text ?invoiceProfile:json"},
    {"listDiscoveryServers",
     "?q:text ?category:text ?tag:text ?minMembers:count ?maxMembers:count ?sort:text "
     "?verifiedOnly:flag ?limit:count ?offset:count"},
    {"getDiscoveryServer", "serverId:id"},
    {"joinDiscoveryServer", "serverId:id ?captchaToken:text"},
    {"markChannelMentionsRead", "channelId:id"},
    {"markServerMentionsRead", "serverId:id"},
    {"updateChannelPosition", "serverId:id channelId:id position:id"},
    {"mentionChannelCounts", ""},
    {"serverUnreadSummary", ""},
    {"automodGet", "serverId:id"},
    {"joinRequestConfig", "serverId:id"},
    {"joinRequestCreate", "serverId:id answers:json ?captchaToken:text"},
    {"channelFollow", "channelId:id targetChannelId:id"},
    {"channelFollowers", "channelId:id"},
    {"channelUnfollow", "channelId:id webhookId:id"},
    {"forumThreadsList", "channelId:id ?archived:flag"},
    {"forumThreadCreate", "channelId:id name:text content:text"},
    {"forumThreadMessages", "threadId:id ?before:id"},
    {"forumThreadArchive", "threadId:id archived:flag"},
    {"eventCreate", "serverId:id payload:json"},
    {"eventCancel", "serverId:id eventId:id"},
    {"eventRsvp", "serverId:id eventId:id status:text"},
    {"eventRsvpClear", "serverId:id eventId:id"},
    {"joinRequestList", "serverId:id ?status:text ?before:id"},
    {"joinRequestApprove", "serverId:id requestId:id"},
    {"joinRequestDelete", "serverId:id requestId:id"},
    {"onboardingGet", "serverId:id"},
    {"onboardingUpdate", "serverId:id config:json"},
    {"onboardingStatus", "serverId:id"},
    {"onboardingComplete", "serverId:id ?rulesAccepted:flag ?guidelinesAccepted:flag"},
    {"appsList", "serverId:id"},
    {"appInstall", "serverId:id appId:text"},
    {"appUninstall", "serverId:id appId:text"},
    {"appSetConfig", "serverId:id appId:text config:json"},
    {"automodToggle", "serverId:id enabled:flag expectedVersion:id"},
    {"automodSave", "serverId:id config:json"},
    {"memberEventsGet", "serverId:id"},
    {"autoRoleGet", "serverId:id"},
    {"autoRoleSave", "serverId:id config:json"},
    {"memberEventsSave", "serverId:id config:json"},
    {"automodUpdateRule", "serverId:id ruleId:text rule:json"},
    {"listServerEvents", "serverId:id"},
    {"createModmail", "serverId:id subject:text body:text"},
    {"getRoles", "serverId:id"},
    {"createRole", "serverId:id name:text ?color:text ?hoist:flag ?permissions:texts ?icon:text ?unicodeEmoji:text"},
    {"updateRole",
     "serverId:id roleId:id ?name:text ?color:text ?hoist:flag ?permissions:texts ?icon:text "
     "?unicodeEmoji:text ?clearIcon:flag"},
    {"deleteRole", "serverId:id roleId:id"},
    {"reorderRoles", "serverId:id orderedRoleIds:ids"},
    {"getBans", "serverId:id"},
    {"unbanUser", "serverId:id userId:id"},
    {"getAuditLogs", "serverId:id ?limit:count ?before:id ?action:text"},
    {"getExpressions", "serverId:id"},
    {"listEmojis", "serverId:id"},
    {"createEmoji", "serverId:id name:text url:text ?animated:flag"},
    {"deleteEmoji", "emojiId:id"},
    {"reorderEmojis", "serverId:id emojiIds:ids"},
    {"listStickers", "serverId:id"},
    {"createSticker", "serverId:id name:text url:text"},
    {"deleteSticker", "stickerId:id"},
    {"reorderStickers", "serverId:id stickerIds:ids"},
    {"listSoundboardSounds", "serverId:id"},
    {"createSoundboardSound", "serverId:id name:text url:text ?emoji:text ?volume:number"},
    {"deleteSoundboardSound", "soundId:id"},
    {"getServerProfile", "serverId:id"},
    {"updateServerProfile", "serverId:id ?preferredLocale:text"},
    {"getDiscoveryEligibility", "serverId:id"},
    {"updateDiscoverySettings", "serverId:id ?discoverable:flag ?categoryId:id ?clearCategory:flag ?tags:texts"},
    {"listDiscoveryCategories", ""},
    {"getExtensionsCatalog", ""},
    {"listManageableExtensionServers", "?q:text"},
    {"listServerExtensions", "serverId:id"},
    {"installExtension", "serverId:id extensionId:text ?config:json"},
    {"updateExtensionInstall", "serverId:id installId:id ?config:json ?enabled:flag"},
    {"updateExtensionVersion", "serverId:id installId:id confirmCapabilities:flag"},
    {"removeExtension", "serverId:id installId:id ?disposition:text"},
    {"getChannelCreateSetup", "serverId:id"},
    {"listExtensionCommands", "serverId:id channelId:id"},
    {"runExtensionCommand", "serverId:id name:text channelId:id"},
    {"listBotCommands", "serverId:id channelId:id"},
    {"invokeBotCommand", "serverId:id name:text channelId:id"},
    {"createExtensionChannel",
     "serverId:id idempotencyKey:text name:text type:text categoryId:id visibility:text "
     "?userLimit:id ?password:text ?memberIds:ids"},
    {"verifyExtensionChannelPassword", "channelId:id password:text"},
};

// One word of Expected::fields taken apart. It owns its strings because fields_of cuts them from a
// buffer that is reused for the next word and gone on return.
struct Field {
  std::string key;
  std::string kind;
  bool optional = false;
};

// Reads the compact notation word by word. "serverId:id ?limit:count" gives {serverId, id, false}
// and {limit, count, true}, in that order. An empty text gives an empty vector, so the loops over
// fields do nothing for such an operation.
std::vector<Field> fields_of(std::string_view text) {
  std::vector<Field> out;
  std::istringstream in{std::string(text)};
  std::string word;
  while (in >> word) {
    Field f;
    f.optional = word.front() == '?';
    // The mark has to go before the key is cut out; otherwise the key would be "?limit" and would
    // match no field in the reader.
    if (f.optional) word.erase(0, 1);
    const auto colon = word.find(':');
    f.key = word.substr(0, colon);
    // A word without a colon makes colon npos, and npos + 1 wraps to 0, so key and kind both
    // become the whole word. An entry such as serverId alone then reaches good_value as an unknown
    // kind and is reported there.
    f.kind = word.substr(colon + 1);
    out.push_back(f);
  }
  return out;
}

// A value each kind accepts, and the word that names the kind in a type error (empty for json,
// which takes every value).
std::string good_value(const std::string& kind) {
  // The integer values probe the ranges: a negative id shows that i64 takes a sign, 4294967295 is
  // 2^32 - 1, the largest u32, and -2147483648 is -2^31, the smallest i32.
  if (kind == "id") return "-7";
  if (kind == "count") return "4294967295";
  if (kind == "small") return "-2147483648";
  // An integer literal, so the reader has to take a whole number for an f64 field. The reverse,
  // 1.0 for an i64, is refused in ValuesAndTheirLimits.
  if (kind == "number") return "1";
  // An empty string still counts as given, so it satisfies a required text field.
  if (kind == "text") return "\"\"";
  if (kind == "flag") return "false";
  if (kind == "json") return "{\"b\":[1,null],\"a\":2.5}";
  // A repeated id has to be accepted: the reader is not expected to refuse duplicates.
  if (kind == "ids") return "[3,3]";
  if (kind == "texts") return "[\" x \"]";
  // A mistyped kind in kExpected is recorded as a failure without ending the run; the null
  // returned keeps the text built from it valid JSON.
  ADD_FAILURE() << "kind " << kind;
  return "null";
}

// The word for a whole value of the kind; for the lists, `element_word` names their elements.
std::string kind_word(const std::string& kind) {
  // An error about the list as a whole names the sequence, not what it holds, so ids and texts
  // share one word here. json falls through to the empty string, and the test takes its json
  // branches before it uses a word.
  if (kind == "ids" || kind == "texts") return "a sequence";
  if (kind == "id") return "i64";
  if (kind == "count") return "u32";
  if (kind == "small") return "i32";
  if (kind == "number") return "f64";
  if (kind == "text") return "a string";
  if (kind == "flag") return "a boolean";
  return "";
}

// Meant for the two list kinds; any other kind would get "a string", so the caller checks for ids
// or texts first.
std::string element_word(const std::string& kind) { return kind == "ids" ? "i64" : "a string"; }

// {"<name>": {"<key>": <value>, ...}}
std::string op_text(std::string_view name, const std::vector<std::pair<std::string, std::string>>& members) {
  // Members are written in the order given and pasted unescaped, so each value must already be
  // JSON text, quotes included. For getInvite with code set to an empty JSON string the result is
  // {"getInvite": {"code": ""}}; with no members, listServers gives {"listServers": {}}.
  std::string text = "{\"" + std::string(name) + "\": {";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i) text += ", ";
    text += "\"" + members[i].first + "\": " + members[i].second;
  }
  return text + "}}";
}

json::Result<ops::Operation> read(std::string_view text) {
  auto v = json::parse(text);
  // A text that does not parse is a mistake in the test itself. EXPECT records it and lets the
  // function go on, which is why the next line hands over a default value instead of dereferencing
  // a failed result.
  EXPECT_TRUE(v) << text;
  return ops::read_operation(server_ops(), v ? *v : json::Value());
}

// Folds success and failure into one string, so a table row can state either "ok getServer" or the
// exact error text. The name comes from the operation that was read, so a row also checks which
// variant was chosen.
std::string outcome(std::string_view text) {
  auto r = read(text);
  return r ? "ok " + std::string(r->name()) : r.error().text;
}

TEST(ServerOps, TheTableHoldsEveryOperationInItsOrder) {
  const ops::TableRef& table = server_ops();
  // ASSERT, since the loop below indexes table.names up to the size of kExpected and would run
  // past the end of a shorter table.
  ASSERT_EQ(table.names.size(), std::size(kExpected));
  for (std::size_t i = 0; i < std::size(kExpected); ++i) EXPECT_EQ(table.names[i], kExpected[i].name) << i;

  std::string list;
  // Names in backquotes, joined by a comma and a blank. The first gets no separator because list
  // is still empty at that point.
  for (const Expected& e : kExpected) list += std::string(list.empty() ? "" : ", ") + "`" + std::string(e.name) + "`";
  const std::string unknown = "unknown variant `GetServer`, expected one of " + list;
  // list is built from kExpected, so these two checks against literal text pin its format and both
  // its ends independently of the loop.
  EXPECT_TRUE(list.starts_with("`listServers`, `getServer`"));
  EXPECT_TRUE(list.ends_with("`verifyExtensionChannelPassword`"));
  // Names match by exact case. The object form and the bare string give the same error, so the
  // name is judged before the form of the value; a known name as a bare string gets the unit
  // variant error instead.
  EXPECT_EQ(outcome(R"({"GetServer": {"serverId": 1}})"), unknown);
  EXPECT_EQ(outcome(R"("GetServer")"), unknown);
  // A near miss, one letter longer than getServer, is not taken as a match.
  EXPECT_EQ(outcome(R"("getServers")"), "unknown variant `getServers`, expected one of " + list);
}

TEST(ServerOps, EveryOperationReadsItsFields) {
  for (const Expected& e : kExpected) {
    // Failures in this loop would otherwise not say which operation they belong to; the trace adds
    // its name, and a second one below adds the field.
    SCOPED_TRACE(e.name);
    const std::vector<Field> fields = fields_of(e.fields);
    // The base of the objects built below: the required fields in declaration order, with values
    // their kinds accept. For createChannel it holds serverId as -7 and name as an empty string.
    std::vector<std::pair<std::string, std::string>> required;
    for (const Field& f : fields) {
      if (!f.optional) required.emplace_back(f.key, good_value(f.kind));
    }

    // No operation is a unit variant.
    EXPECT_EQ(outcome("\"" + std::string(e.name) + "\""), "invalid type: unit variant, expected struct variant");
    // Null and an empty array are not read as an empty set of fields, even for operations such as
    // listServers that need none.
    EXPECT_EQ(outcome("{\"" + std::string(e.name) + "\": null}"), "invalid type: null, expected struct variant");
    EXPECT_EQ(outcome("{\"" + std::string(e.name) + "\": []}"), "invalid type: sequence, expected struct variant");

    // The smallest object, with a key that names no field.
    auto smallest = required;
    // Its value is nested, so the reader has to pass over a whole subtree. The key is appended to
    // a copy, leaving required unchanged for the cases that follow.
    smallest.emplace_back("unknownKey", "[1, {}]");
    auto r = read(op_text(e.name, smallest));
    // ASSERT leaves the whole test, so operations after a failing one are not checked in that run;
    // going on would dereference a failed result.
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->name(), e.name);
    // given must separate the two groups exactly: true for the required fields, which are set, and
    // false for the optional ones, which are absent.
    for (const Field& f : fields) EXPECT_EQ(r->given(f.key), !f.optional) << f.key;

    // Each required field missing, alone and together with the ones declared after it.
    for (std::size_t i = 0; i < required.size(); ++i) {
      // Two shapes per field. For automodToggle and i = 1, without holds serverId and
      // expectedVersion, head holds serverId alone, and both must name enabled. For the last
      // required field the two objects are the same.
      auto without = required;
      without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
      EXPECT_EQ(outcome(op_text(e.name, without)), "missing field `" + required[i].first + "`");
      // Keeps the first i fields, so at i = 0 the object is empty and the error must name the
      // first required field. This is where the declaration order in kExpected is tested: several
      // fields can be missing, and the earliest has to win.
      auto head = std::vector(required.begin(), required.begin() + static_cast<std::ptrdiff_t>(i));
      EXPECT_EQ(outcome(op_text(e.name, head)), "missing field `" + required[i].first + "`");
    }

    for (const Field& f : fields) {
      SCOPED_TRACE(f.key);
      // Builds an object in which f alone varies. Starting from a fresh copy of required keeps the
      // other needed fields valid, so an error can be put down to f.
      auto set = [&](const std::string& value) {
        auto m = required;
        auto it = std::find_if(m.begin(), m.end(), [&](auto& p) { return p.first == f.key; });
        if (it != m.end()) {
          // A required field is already in the copy and is changed in place; appending it would
          // put the key in the object twice. An optional one is not there yet, so it is added at
          // the end.
          it->second = value;
        } else {
          m.emplace_back(f.key, value);
        }
        return op_text(e.name, m);
      };
      // Given.
      auto given = read(set(good_value(f.kind)));
      ASSERT_TRUE(given) << given.error().text;
      // Presence is checked here, not the value; ValuesAndTheirLimits reads some values back.
      EXPECT_TRUE(given->given(f.key));
      // Null: not given when optional; a value of json; else a wrong kind.
      auto null = read(set("null"));
      // Optional is asked first because it overrides the kind: null in the optional config of
      // installExtension means not given, while null in the required config of automodSave is a
      // value and reads back as a null json::Value.
      if (f.optional) {
        ASSERT_TRUE(null) << null.error().text;
        EXPECT_FALSE(null->given(f.key));
      } else if (f.kind == "json") {
        ASSERT_TRUE(null) << null.error().text;
        EXPECT_TRUE(null->get<json::Value>(f.key).is_null());
      } else {
        // The conditional keeps a wrongly accepted null from asking a successful result for its
        // error; it then shows as "ok" against the expected text.
        EXPECT_EQ(null ? "ok" : null.error().text, "invalid type: null, expected " + kind_word(f.kind));
      }
      // A wrong kind.
      if (f.kind != "json") {
        // An empty object fits no kind but json, so one probe serves the rest.
        EXPECT_EQ(outcome(set("{}")), "invalid type: map, expected " + kind_word(f.kind));
        // The list itself is right and its element is wrong, so the error must name the element's
        // type: for roleIds, [true] gives "expected i64", not "expected a sequence".
        if (f.kind == "ids" || f.kind == "texts") {
          EXPECT_EQ(outcome(set("[true]")), "invalid type: boolean `true`, expected " + element_word(f.kind));
        }
      }
    }
  }
}

// Covers what the generic test does not: which of two errors is reported, and where the number
// ranges end. With two wrong kinds, the key earlier in byte order is named, so channelId comes
// before serverId and bitrate before nsfw. A wrong kind also wins over a missing field, as where
// mode is 5 and serverId is absent.
TEST(ServerOps, ValuesAndTheirLimits) {
  // Integers outside the range give "invalid value", while a literal with a fraction part gives
  // "invalid type" even when it is whole, as 1.0 is. For i64, 9223372036854775807 passes and one
  // more fails; the first refused above the range is 4294967296 for u32 and 2147483648 for i32.
  // Integers beyond 64 bits are still quoted as written: 18446744073709551616 is 2^64.
  const struct {
    // A whole JSON document with one operation. Keys that name no field are passed over, so
    // ServerId with a capital does not disturb getServer, and onboardingConfig does not stand in
    // for config.
    std::string_view op;
    // The full string from outcome, compared for equality, so a change of wording in an error
    // breaks the row.
    std::string_view want;
  } cases[] = {
      {R"({"deleteChannel": {"serverId": true, "channelId": false}})", "invalid type: boolean `false`, expected i64"},
      {R"({"setChannelPermissionSync": {"mode": 5}})", "invalid type: integer `5`, expected a string"},
      {R"({"createServer": {"name": 5, "description": 6}})", "invalid type: integer `6`, expected a string"},
      {R"({"updateChannel": {"serverId": 1, "channelId": 1, "nsfw": 1, "bitrate": "x"}})",
       R"(invalid type: string "x", expected i64)"},
      {R"({"getServer": {"serverId": 9223372036854775807}})", "ok getServer"},
      {R"({"getServer": {"serverId": 9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"getServer": {"serverId": 1.0}})", "invalid type: floating point `1.0`, expected i64"},
      // What a page writes for -2^63 after a round trip through a double: the number as written.
      {R"({"getServer": {"serverId": -9223372036854776000}})",
       "invalid value: integer `-9223372036854776000`, expected i64"},
      {R"({"getMembers": {"serverId": 1, "limit": 18446744073709551616}})",
       "invalid value: integer `18446744073709551616`, expected u32"},
      {R"({"getServer": {"serverId": 7, "ServerId": "x"}})", "ok getServer"},
      {R"({"getMembers": {"serverId": 1, "limit": -1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"getMembers": {"serverId": 1, "limit": 4294967296}})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"getMembers": {"serverId": 1, "limit": 2.5}})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"updateAccessSettings": {"serverId": 1, "verificationLevel": 2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"updateAccessSettings": {"serverId": 1, "verificationLevel": -1}})", "ok updateAccessSettings"},
      {R"({"updateAccessSettings": {"serverId": 1, "explicitContentFilter": 1.0}})",
       "invalid type: floating point `1.0`, expected i32"},
      {R"({"purchaseBoosts": {"serverId": 2, "count": -3}})", "invalid value: integer `-3`, expected u32"},
      {R"({"updateMemberRoles": {"serverId": 1, "memberId": 2, "roleIds": [1, true]}})",
       "invalid type: boolean `true`, expected i64"},
      {R"({"setChannelPermission": {"serverId": 1, "channelId": 2, "kind": "roles", "targetId": 3, "allow": [1],
          "deny": []}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"setChannelPermission": {"serverId": 1, "channelId": 2}})", "missing field `kind`"},
      {R"({"createSoundboardSound": {"serverId": 1, "name": "a", "url": "b", "volume": true}})",
       "invalid type: boolean `true`, expected f64"},
      {R"({"createExtensionChannel": {"serverId": 1, "idempotencyKey": "k", "name": "n", "type": "text",
          "visibility": "inherit"}})",
       "missing field `categoryId`"},
      {R"({"createExtensionChannel": {"serverId": 1, "idempotencyKey": "k", "name": "n", "type": "text",
          "visibility": "inherit", "categoryId": 5, "memberIds": [true]}})",
       "invalid type: boolean `true`, expected i64"},
      {R"({"createExtensionChannel": {"serverId": 1}})", "missing field `idempotencyKey`"},
      {R"({"createRole": {"serverId": 1, "name": "x", "permissions": [1]}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"automodToggle": {"serverId": 1, "enabled": true}})", "missing field `expectedVersion`"},
      {R"({"automodToggle": {"serverId": 1}})", "missing field `enabled`"},
      {R"({"updateExtensionVersion": {"serverId": 1, "installId": 2}})", "missing field `confirmCapabilities`"},
      {R"({"verifyExtensionChannelPassword": {"password": "p"}})", "missing field `channelId`"},
      {R"({"onboardingUpdate": {"serverId": 1, "onboardingConfig": {}}})", "missing field `config`"},
      {R"({"automodSave": {"serverId": 1, "payload": {}}})", "missing field `config`"},
      {R"({"markChannelMentionsRead": {"serverId": 1}})", "missing field `channelId`"},
      {R"({"deleteEmoji": {"serverId": 3}})", "missing field `emojiId`"},
      {R"({"redeemPackageGrant": {}})", "missing field `serverId`"},
      {R"({"getExtensionsCatalog": {"q": 1}})", "ok getExtensionsCatalog"},
      {R"({"listServers": {"x": 1}})", "ok listServers"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.op), c.want) << c.op;

  // The literal 1 must read back as the double 1.0, although it was written as an integer.
  auto volume = read(R"({"createSoundboardSound": {"serverId": 1, "name": "a", "url": "b", "volume": 1}})");
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->get<double>("volume"), 1.0);
  // An empty password is kept and reads back as an empty string; it is not turned into an absent
  // field.
  auto empty = read(R"({"verifyExtensionChannelPassword": {"channelId": 1, "password": ""}})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->get<std::string>("password"), "");
  // A json field takes a bare number as readily as an object and hands it back unchanged, so the
  // reader puts no demand on the shape of config.
  auto config = read(R"({"installExtension": {"serverId": 1, "extensionId": "x", "config": 7}})");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->get<json::Value>("config"), json::Value(7));
}

}  // namespace
}  // namespace veltrom::commands
