/*
 * Describes the requests of the dm_fetch command as a table, one row per operation: its fields,
 * its HTTP method and path template, and the steps that turn fields into request parts. A step
 * reads a field by its key, checks it and writes to the draft, either into a path placeholder or
 * into the JSON body; a bad value is returned as an error instead. createReport doesn't fit this
 * pattern and has a builder of its own. The channel id and message text checks are public
 * functions used by the steps, and register_dm_commands connects the table to the command.
 */
#include "commands/dm_cmds.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "commands/fetch_command.hpp"
#include "json/map.hpp"
#include "ops/request.hpp"
#include "ops/rows.hpp"
#include "text/percent_encoding.hpp"
#include "text/unicode.hpp"

namespace veltrom::commands {

namespace {

using namespace ops::rows;

// Exact and case-sensitive. build_report lowers its words before asking, while run_search_type
// passes the text untouched, so "Links" is refused there.
bool is_one_of(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// Digits only, at least one.
bool all_digits(std::string_view text) { return ops::is_digits_between(text, 1, text.size()); }

// ---- the family's steps ----------------------------------------------------------------------

// The channel id (validate_channel_id) into the path placeholder of its key.
Checked<void> run_channel_in_path(const Step& s, const Operation& o, RequestDraft& draft) {
  // The id needs no percent encoding in the path, because validate_channel_id lets through only
  // ASCII letters, digits and "_". Loosening that check would need encoding here.
  auto id = validate_channel_id(o.get<std::string>(s.key));
  if (!id) return std::unexpected(std::move(id.error()));
  draft.set_path_value(s.target, std::string(*id));
  return {};
}
// One name serves as the field to read and the placeholder to fill, so the path template of the
// row must contain it in braces.
constexpr Step channel_in_path(std::string_view key) {
  return Step{.run = &run_channel_in_path, .key = key, .target = key};
}

// The channel id (validate_channel_id) into the body under its key.
Checked<void> run_channel_in_body(const Step& s, const Operation& o, RequestDraft& draft) {
  // Same check as for the path, but the trimmed id is stored as a JSON string, even when it
  // consists of digits only: " 42 " becomes "42".
  auto id = validate_channel_id(o.get<std::string>(s.key));
  if (!id) return std::unexpected(std::move(id.error()));
  json::put(draft.body(), s.target, json::Value(*id));
  return {};
}
// The key is also the name in the body, so forwardMessage sends its id as targetChannelId and the
// two read marks send theirs as channelId.
constexpr Step channel_in_body(std::string_view key) {
  return Step{.run = &run_channel_in_body, .key = key, .target = key};
}

// The message text of a post or an edit (validate_message_content), trimmed into the body.
Checked<void> run_content(const Step& s, const Operation& o, RequestDraft& draft) {
  // Posting and editing share this step, so both have the same limits. White space inside the text
  // is kept; only the ends are cut.
  auto content = validate_message_content(o.get<std::string>(s.key));
  if (!content) return std::unexpected(std::move(content.error()));
  json::put(draft.body(), s.target, json::Value(*content));
  return {};
}
constexpr Step content(std::string_view key) { return Step{.run = &run_content, .key = key, .target = key}; }

// The comment of a forward: trimmed, at most 2,000 bytes ("content too long"), left out when
// nothing is left.
Checked<void> run_forward_content(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  // An absent comment and a blank one both leave the key out, so a forward without a comment is
  // not an error, unlike an empty post in run_content.
  if (!text) return {};
  const std::string_view t = text::trim_white_space(*text);
  // Measured after trimming and in bytes: 2,000 letters with spaces around them pass, 2,001
  // letters do not.
  if (t.size() > 2000) return refuse("content too long");
  if (!t.empty()) json::put(draft.body(), s.target, json::Value(t));
  return {};
}
constexpr Step forward_content(std::string_view key) {
  return Step{.run = &run_forward_content, .key = key, .target = key};
}

// The first text of a message request: always in the body, null when absent or blank; otherwise
// as sent, at most 2,000 bytes counted untrimmed ("initial message too long").
Checked<void> run_initial_message(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  json::Value value;
  // Blank text is sorted out before the length is looked at, so 3,000 spaces give null and not an
  // error. Text with content counts its outer spaces: 1,999 letters and two spaces make 2,001
  // bytes and are refused.
  if (text && !text::is_blank(*text)) {
    if (text->size() > 2000) return refuse("initial message too long");
    value = json::Value(*text);
  }
  // Outside the condition, so the key is written in either case; value is still null when no text
  // was taken over.
  json::put(draft.body(), s.target, std::move(value));
  return {};
}
constexpr Step initial_message(std::string_view key) {
  return Step{.run = &run_initial_message, .key = key, .target = key};
}

// An optional id into the body when it is above 0; 0 and below are left out without an error.
Checked<void> run_body_id_if_positive(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto id = o.opt<std::int64_t>(s.key);
  // With messageId 0 or -5, markDmRead still goes out and carries only the channelId.
  if (id && *id > 0) json::put(draft.body(), s.target, json::Value(*id));
  return {};
}
constexpr Step body_id_if_positive(std::string_view key) {
  return Step{.run = &run_body_id_if_positive, .key = key, .target = key};
}

// A message search text as the query parameter `target` ("&q=..."): trimmed, at most 200 bytes
// ("query too long"), left out when blank, RFC 3986 encoded.
Checked<void> run_search_text(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  // Absent text is treated like blank text, which leaves one path for both below.
  const std::string_view t = text ? text::trim_white_space(*text) : std::string_view();
  if (t.size() > 200) return refuse("query too long");
  // The target includes its separator: "&q" with " a b " gives "&q=a%20b". An empty value is set
  // when there is no text, so the separator disappears along with the parameter. The 200 byte
  // limit applies before encoding, and the encoded form can be longer.
  draft.set_path_value(s.target, t.empty() ? std::string() : std::string(s.target) + "=" + text::query_encode(t));
  return {};
}
// Key and target differ here: the key names the field, the target is the placeholder with its "&",
// which also becomes the start of the parameter.
constexpr Step search_text(std::string_view key, std::string_view target) {
  return Step{.run = &run_search_text, .key = key, .target = target};
}

// A kind of search result, exactly one of the words as sent, as the query parameter `target`.
Checked<void> run_search_type(const Step& s, const Operation& o, RequestDraft& draft) {
  const auto text = o.text(s.key);
  // Absent is fine, but an empty text is not one of the words and is refused, unlike a blank
  // search text.
  if (text && !is_one_of(s.words, *text)) return refuse(s.error);
  // The word list holds plain ASCII letters, so the value goes in without encoding: "media" gives
  // "&type=media".
  draft.set_path_value(s.target, text ? std::string(s.target) + "=" + std::string(*text) : std::string());
  return {};
}
// A word added here goes into the URL as it is, so it must not need percent encoding.
constexpr std::string_view kSearchTypes[] = {"links", "media", "files", "messages"};
constexpr Step search_type(std::string_view key, std::string_view target) {
  return Step{
      .run = &run_search_type, .key = key, .target = target, .words = kSearchTypes, .error = "invalid search type"};
}

// A user search text: trimmed, 2 to 64 characters, RFC 3986 encoded into the placeholder.
Checked<void> run_user_query(const Step& s, const Operation& o, RequestDraft& draft) {
  const std::string_view t = text::trim_white_space(o.get<std::string>(s.key));
  // Counts characters, not bytes: a single "ğ" takes two bytes but is one character and is
  // refused, while "ğü" passes. The count is taken after trimming, so spaces around a short name
  // don't help it.
  const std::size_t chars = text::count_chars(t);
  if (chars < 2 || chars > 64) return refuse("search query must be 2-64 chars");
  draft.set_path_value(s.target, text::query_encode(t));
  return {};
}
constexpr Step user_query(std::string_view key) { return Step{.run = &run_user_query, .key = key, .target = key}; }

// ---- builders of the irregular requests --------------------------------------------------------

constexpr std::string_view kReportTargets[] = {"user", "server", "message"};
// Written in lower case, because build_report lowers the category before comparing; an entry with
// a capital letter could not match.
constexpr std::string_view kReportCategories[] = {"spam", "scam", "csam", "harassment", "other"};
// Each name is both the optional field to read and the key in the request body.
constexpr std::string_view kReportTargetIds[] = {"targetMessageId", "targetServerId", "targetUserId"};

// Builds the whole report request by hand, because its fields depend on more than one-to-one
// steps: words are normalized, the category has a fallback and the target ids are optional. Checks
// run in the order target type, reason, category, and the first failure is the one reported.
Checked<OpRequest> build_report(const Operation& o, const ops::Frame&) {
  // Case and outer spaces are forgiven: " User " is sent as "user".
  std::string target = text::ascii_lower(text::trim_white_space(o.get<std::string>("targetType")));
  if (!is_one_of(kReportTargets, target)) return refuse("invalid report target");
  // The reason is trimmed but keeps its case. It must hold 1 to 2,000 bytes after trimming, so a
  // reason of spaces only is refused.
  const std::string_view reason = text::trim_white_space(o.get<std::string>("reason"));
  if (reason.empty() || reason.size() > 2000) return refuse("invalid report reason");
  auto lowered = ops::trim_lower_opt(o.text("category"));
  // A blank category is turned into an absent one, so category_or_other handles both the same way.
  if (lowered && lowered->empty()) lowered.reset();
  std::string category = ops::category_or_other(std::move(lowered));
  // The final word is checked after the fallback, so whatever category_or_other returns has to be
  // in the list too.
  if (!is_one_of(kReportCategories, category)) return refuse("invalid report category");

  json::Value body = json::map({{"category", std::move(category)}, {"reason", reason}, {"targetType", target}});
  for (const std::string_view key : kReportTargetIds) {
    // A target id of 0 or below is left out; a report may name no target at all.
    if (const auto id = o.opt<std::int64_t>(key); id && *id > 0) json::put(body, key, *id);
  }
  return OpRequest{.method = Method::Post, .path = "/reports", .body = std::move(body)};
}

// kObject is for rows whose steps fill the body. kEmpty is for POST rows that need a body but have
// no members for it, apart from the optional captcha token of acceptInvite. Accepting or declining
// a message request uses BodyMode::none instead.
constexpr BodyMode kObject = BodyMode::object;
constexpr BodyMode kEmpty = BodyMode::empty_object;
// Shared by the accept, decline and cancel rows, so the three report a bad id with the same text.
constexpr std::string_view kInvalidRequest = "invalid requestId";

// Fields in declaration order: a missing required field is reported in this order.
constexpr auto kDmOps = ops::make_table(
    ops::Tagging::external,
    {
        op("unreadSummary", {}).get("/users/me/dm-unread-summary"),
        op("startDm", {i64("friendId")}).post("/users/{friendId}/dm", kEmpty),
        op("getMessages", {str("channelId"), or_default(u32("limit"), 50), opt(i64("before")), opt(i64("after"))})
            .get("/channels/{channelId}/messages?limit={limit}{&before}{&after}")
            .then({channel_in_path("channelId"), steps::clamp("limit", 50, 1, 100),
                   steps::query_id_if_positive("before", "&before"), steps::query_id_if_positive("after", "&after")}),
        op("getPins", {str("channelId")}).get("/channels/{channelId}/pins").then({channel_in_path("channelId")}),
        op("searchMessages", {str("channelId"), opt(str("q")), opt(str("type")), or_default(u32("limit"), 50),
                              or_default(u32("offset"), 0), opt(i64("authorId"))})
            .get("/messages/search?channelId={channelId}&limit={limit}&offset={offset}{&q}{&type}{&authorId}")
            .then({channel_in_path("channelId"), steps::clamp("limit", 50, 1, 50), steps::clamp("offset", 0, 0, 5000),
                   search_text("q", "&q"), search_type("type", "&type"), steps::query_id("authorId", "&authorId")}),
        op("getUserProfile", {i64("userId"), opt(i64("serverId"))})
            .get("/users/{userId}{?serverId}")
            .then({steps::query_id_if_positive("serverId", "?serverId")}),
        op("searchUsers", {str("q")}).get("/users/search?q={q}").then({user_query("q")}),
        op("getMutuals", {i64("userId")}).get("/users/{userId}/mutuals"),
        op("sendFriendRequest", {i64("userId")}).post("/users/{userId}/friend", kEmpty),
        op("removeFriend", {i64("userId")}).del("/users/{userId}/friend"),
        op("blockUser", {i64("userId")}).post("/blocks/{userId}", kEmpty),
        op("messageRequestsReceived", {}).get("/message-requests/received"),
        op("messageRequestsSent", {}).get("/message-requests/sent"),
        op("messageRequestsCount", {}).get("/message-requests/count"),
        op("sendMessageRequest", {i64("receiverId"), opt(str("initialMessage"))})
            .post("/message-requests", kObject)
            .then({steps::body_id("receiverId"), initial_message("initialMessage")}),
        op("acceptMessageRequest", {i64("id")})
            .post("/message-requests/{id}/accept", BodyMode::none)
            .ids({{"id", kInvalidRequest}}),
        op("declineMessageRequest", {i64("id")})
            .post("/message-requests/{id}/decline", BodyMode::none)
            .ids({{"id", kInvalidRequest}}),
        op("cancelMessageRequest", {i64("id")}).del("/message-requests/{id}").ids({{"id", kInvalidRequest}}),
        op("canMessage", {i64("userId")}).get("/message-requests/can-message/{userId}"),
        op("votePoll", {i64("pollId"), i64s("optionIds")})
            .post("/polls/{pollId}/vote", kObject)
            .then({steps::id_list("optionIds", 10, "optionId", "invalid option count", 1)}),
        op("createReport", {str("targetType"), str("reason"), opt(str("category")), opt(i64("targetUserId")),
                            opt(i64("targetServerId")), opt(i64("targetMessageId"))})
            .build(&build_report),
        op("getUserBadges", {i64("userId")}).get("/users/{userId}/badges"),
        op("markDmRead", {str("channelId"), opt(i64("messageId"))})
            .patch("/users/me/dm-read/mark-read", kObject)
            .then({channel_in_body("channelId"), body_id_if_positive("messageId")}),
        op("postChannelMessage", {str("channelId"), str("content")})
            .post("/channels/{channelId}/messages", kObject)
            .then({channel_in_path("channelId"), content("content")}),
        op("editMessage", {i64("messageId"), str("content")})
            .put("/messages/{messageId}", kObject)
            .then({content("content")}),
        op("deleteMessage", {i64("messageId")}).del("/messages/{messageId}"),
        op("deleteMessageForMe", {i64("messageId")}).del("/messages/{messageId}/for-me"),
        op("pinMessage", {i64("messageId")}).post("/messages/{messageId}/pin", kEmpty),
        op("unpinMessage", {i64("messageId")}).del("/messages/{messageId}/pin"),
        op("getInvite", {str("code")}).get("/invites/{code}").then({steps::invite_code("code")}),
        op("acceptInvite", {str("code"), opt(str("captchaToken"))})
            .post("/invites/{code}", kEmpty)
            .then({steps::invite_code("code"), steps::captcha("captchaToken")}),
        op("markDmUnread", {str("channelId"), i64("messageId")})
            .patch("/users/me/dm-read/mark-unread", kObject)
            .then({channel_in_body("channelId"), steps::body_id("messageId")}),
        op("saveMessage", {i64("messageId")}).post("/users/me/saved-messages/{messageId}", kEmpty),
        op("unsaveMessage", {i64("messageId")}).del("/users/me/saved-messages/{messageId}"),
        op("forwardMessage", {i64("messageId"), str("targetChannelId"), opt(str("content"))})
            .post("/messages/forward", kObject)
            .then({steps::body_id("messageId"), channel_in_body("targetChannelId"), forward_content("content")}),
    });

// Has static storage, so the reference that dm_ops returns stays valid for the whole run.
const ops::TableRef kDmTable = kDmOps.ref();

}  // namespace

const ops::TableRef& dm_ops() { return kDmTable; }

// Accepts three forms of id: "42", "dm_12_34" and "groupdm_7". The result is a trimmed view into
// the caller's text, so that text must outlive it; the steps copy it into the draft.
Checked<std::string_view> validate_channel_id(std::string_view id) {
  const std::string_view t = text::trim_white_space(id);
  // The length is taken after trimming: 1 to 64 bytes.
  if (t.empty() || t.size() > 64) return refuse("invalid channelId");
  // ASCII letters, digits and "_".
  if (!ops::is_emoji_name_chars(t)) return refuse("channelId not allowed");
  // The rest is split at its first "_", and both parts must be digits: "dm_12_34" gives "12" and
  // "34". "dm_12" has no second part, "dm__5" has an empty first one and "dm_1_2_3" leaves "2_3"
  // as the second; all three are refused.
  if (t.starts_with("dm_")) {
    const std::string_view rest = t.substr(3);
    const std::size_t split = rest.find('_');
    if (split == std::string_view::npos || !all_digits(rest.substr(0, split)) || !all_digits(rest.substr(split + 1))) {
      return refuse("invalid dm channelId");
    }
  } else if (t.starts_with("groupdm_")) {
    // 8 is the length of "groupdm_". A bare "groupdm_" leaves nothing, and all_digits refuses
    // empty text.
    if (!all_digits(t.substr(8))) return refuse("invalid groupdm channelId");
  } else if (!all_digits(t)) {
    // Without a known prefix only a plain number is left, so a name such as "general" passes the
    // character check but is refused here.
    return refuse("channelId not allowed");
  }
  return t;
}

Checked<std::string_view> validate_message_content(std::string_view content) {
  // Length is counted in bytes after trimming: 4,000 ASCII letters pass, while 2,001 two-byte
  // letters make 4,002 bytes and are refused. The returned view points into content, so it must
  // not be kept longer than that text.
  const std::string_view t = text::trim_white_space(content);
  if (t.empty()) return refuse("empty content");
  if (t.size() > 4000) return refuse("content too long");
  return t;
}

void register_dm_commands(dispatch::CommandTable& table) {
  // The page reaches all rows through this one command, so a new operation needs a row in kDmOps
  // and no registration of its own.
  register_fetch_command(table, "dm_fetch", kDmTable, kDmFrame);
}

}  // namespace veltrom::commands
