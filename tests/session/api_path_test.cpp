/*
 * Table-driven tests of the rules that decide which API paths and attachment names are accepted.
 * Each table pairs an input with its expected outcome; the path tables go through verdict, which
 * turns a check's result into one string, and refused builds the text expected for a well-formed
 * path that matches no rule. The path tests run from whole fixed paths, through malformed input,
 * to forms with variable segments and the resources below a server. The helper checks for server
 * sub-paths, channel ids, attachment names and trimming are also called directly, so a failure
 * there points at the helper and not at the path rules around it. The tests share no mutable state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/http/api_path.hpp"
#include "session/text.hpp"

namespace {

using veltrom::core::CommandError;
using veltrom::session::http::check_api_path;
using veltrom::session::http::check_attachment_name;
using veltrom::session::http::check_server_subpath;
using veltrom::session::http::is_channel_id_segment;

// "" when the path is accepted, else the refusal's text.
std::string verdict(const std::string& path) {
  // A refusal is checked for its kind here, so each table that goes through verdict also requires
  // InvalidInput without saying so. It has to be EXPECT and not ASSERT: the fatal gtest macros
  // return without a value, which does not compile in a function that returns a string.
  auto r = check_api_path(path);
  if (r) return "";
  EXPECT_EQ(r.error().kind(), CommandError::Kind::InvalidInput);
  return r.error().inner();
}

// The path given here must be the one the check reports, after trimming and without its query: "
// /nowhere  " and "/nowhere?x=1" are both reported as "/nowhere". A trailing "/" is not removed
// and stays in the text.
std::string refused(const std::string& path) { return "path not allowlisted: " + path; }

// Each entry is tried in four ways: as it stands, with a query, with a "/" added unless it is
// exempt, and with its first letter in upper case. A new entry gets all of these checks by being
// in the list, provided the character after its leading "/" is a lower-case ASCII letter.
TEST(ApiPath, EveryFixedPathIsAcceptedExactly) {
  const std::vector<std::string> fixed = {"/auth/login",
                                          "/auth/login/sms/verify",
                                          "/auth/login/sms/resend",
                                          "/auth/register",
                                          "/auth/verify-email",
                                          "/auth/resend-verification",
                                          "/auth/legal-documents",
                                          "/auth/oauth/providers",
                                          "/auth/oauth/exchange",
                                          "/auth/refresh",
                                          "/auth/logout",
                                          "/auth/forgot-password",
                                          "/auth/reset-password",
                                          "/auth/me",
                                          "/auth/site-status",
                                          "/auth/guest/claim/start",
                                          "/auth/guest/claim",
                                          "/servers",
                                          "/servers/me/order",
                                          "/discovery/categories",
                                          "/discovery/servers",
                                          "/groups",
                                          "/invites",
                                          "/messages/search",
                                          "/messages/forward",
                                          "/message-requests",
                                          "/message-requests/received",
                                          "/message-requests/sent",
                                          "/message-requests/count",
                                          "/users/me/dm-read/mark-read",
                                          "/users/me/dm-unread-summary",
                                          "/users/me/dm-read/mark-unread",
                                          "/users/me/saved-messages",
                                          "/uploads/attachment",
                                          "/uploads/avatar",
                                          "/uploads/emoji",
                                          "/uploads/sticker",
                                          "/uploads/sound",
                                          "/uploads/role-icon",
                                          "/reports",
                                          "/reports/evidence-upload",
                                          "/support-tickets",
                                          "/extensions/catalog",
                                          "/extensions/servers",
                                          "/blocks",
                                          "/subscription",
                                          "/subscription/plans",
                                          "/subscription/cancel",
                                          "/subscription/daily-offer",
                                          "/referral/me",
                                          "/referral/ensure",
                                          "/billing/vakifbank/enroll",
                                          "/billing/plus/redeem",
                                          "/billing/quote",
                                          "/billing/packages/catalog",
                                          "/billing/package/redeem",
                                          "/billing/checkout",
                                          "/users/me",
                                          "/users/me/username",
                                          "/users/me/discriminator",
                                          "/users/me/profile-appearance",
                                          "/users/me/sessions",
                                          "/users/me/sessions/others",
                                          "/users/me/sessions/revoke-many",
                                          "/users/me/login-activity",
                                          "/users/me/export",
                                          "/users/me/email/change-request",
                                          "/users/me/email/change-confirm",
                                          "/users/me/phone/request",
                                          "/users/me/phone/confirm",
                                          "/users/me/delete",
                                          "/users/me/delete/cancel",
                                          "/users/me/call-history",
                                          "/users/me/custom-themes",
                                          "/users/me/guidelines/status",
                                          "/users/me/guidelines/accept",
                                          "/users/search",
                                          "/push/preferences",
                                          "/voice/token",
                                          "/voice/turn-credentials",
                                          "/okey/leaderboard",
                                          "/okey/stats/me",
                                          "/notifications",
                                          "/notifications/read-all",
                                          "/notifications/unread-count",
                                          "/notifications/server-unread-summary",
                                          "/notifications/mention-channel-counts",
                                          "/teams/me",
                                          "/teams/rooms",
                                          "/teams/queue",
                                          "/teams/catalog",
                                          "/teams/queue/relax",
                                          "/teams/queue/cancel",
                                          "/teams/rooms/join-code"};
  // Ties the list to a known length, so that dropping or adding an entry by accident is noticed.
  // As an ASSERT it ends the test before the loop; a deliberate change to the list has to change
  // this number too.
  ASSERT_EQ(fixed.size(), 94u);
  for (const auto& p : fixed) {
    EXPECT_EQ(verdict(p), "") << p;
    // The query holds a "%" on purpose: before the "?" that character makes a path malformed, so
    // acceptance here shows that the path rules stop at the "?".
    EXPECT_EQ(verdict(p + "?page=2&q=a%20b"), "") << p;  // the query is not examined
    // Exact match: a trailing "/" or a changed letter is another path. (Paths that a form
    // also covers, such as /users/me/sessions/, are left to the form cases.)
    if (!p.starts_with("/users/me/sessions") && !p.starts_with("/users/me/custom-themes") &&
        !p.starts_with("/users/me/saved-messages") && !p.starts_with("/discovery/servers") && p != "/servers" &&
        p != "/groups") {
      // Paths such as /blocks and /notifications have forms with an id below them and are still
      // tested here: "/blocks/" must not pass as a block with an empty id. The exemptions for
      // /servers and /groups compare the whole path, so /servers/me/order is still tested with its
      // "/".
      EXPECT_EQ(verdict(p + "/"), refused(p + "/")) << p;
    }
    // Index 0 is the "/", so index 1 is the first letter: "/auth/login" becomes "/Auth/login". The
    // subtraction works in int, hence the cast back to char. The refusal must quote the path with
    // its capital, which shows that matching does not fold case and that the text is not
    // normalised either.
    std::string upper = p;
    upper[1] = static_cast<char>(upper[1] - 'a' + 'A');
    EXPECT_EQ(verdict(upper), refused(upper)) << p;
  }
}

// Many of these inputs break more than one rule, and the expected text shows which rule is applied
// first. Reordering the checks can therefore fail this test even if the same set of paths is still
// refused.
TEST(ApiPath, MalformedPathsInCheckOrder) {
  struct Case {
    // Given to the check untrimmed, since several cases depend on what surrounds the path.
    std::string path;
    // Empty when the path is accepted, otherwise the whole error text, compared exactly.
    std::string text;
  };
  // "/users/me?" is 10 bytes, so 502 more make exactly 512, the longest input accepted here; one
  // more "x" gives 513 and "path too long". The filler sits in the query, which shows that the
  // query counts towards the length although its content matches no path rule.
  const std::string long_ok = "/users/me?" + std::string(512 - 10, 'x');
  // The order the cases fix is: control bytes in the untrimmed input, then white space or "#"
  // inside, then shape, length, "%" before the "?", and last the allowlist. So a tab at the end is
  // refused although spaces there are trimmed. With 600 "a" and a final "/.." the path is both too
  // long and misshapen, and shape wins; with 600 "%" the length wins. The NUL case passes its
  // length of 12 explicitly, because a string built from the literal alone would stop at the NUL
  // and be the accepted "/auth/login".
  const Case cases[] = {
      {"  /auth/login  ", ""},  // trimmed: the path sent is "/auth/login"
      {"\u00A0/auth/login\u3000", ""},
      // A control byte anywhere, white space or "#" inside: refused before any other rule.
      {"  /auth/login \t", "invalid API path"},
      {"\n/auth/login", "invalid API path"},
      {"/auth/login\r\nX-Injected: 1", "invalid API path"},
      {std::string("/auth/login\0", 12), "invalid API path"},
      {"/auth/login\x7F", "invalid API path"},
      {"/users/me?q=a b", "invalid API path"},
      {"/users/me?q=a\u00A0b", "invalid API path"},
      {"/nowhere x", "invalid API path"},
      {"/users/me#frag", "invalid API path"},
      {"/users/me?x=1#", "invalid API path"},
      {"/e2ee/\x01keys", "invalid API path"},
      {"", "invalid API path"},
      {"   ", "invalid API path"},
      {"auth/login", "invalid API path"},
      {"https://evil/auth/login", "invalid API path"},
      {"/auth/login?next=a://b", "invalid API path"},  // "://" counts in the query too
      {"/users/1/../me", "invalid API path"},
      {"/e2ee/../auth/me", "invalid API path"},
      {"/users/me?x=..", "invalid API path"},
      {"/users\\me", "invalid API path"},
      {"/users/me%2F", "invalid API path"},
      {"/users/me?next=a%20b", ""},  // "%" after "?" is allowed
      {"/users/me?x=1", ""},
      {"/users/me?", ""},
      {long_ok, ""},  // 512 bytes
      {long_ok + "x", "path too long"},
      {std::string("/").append(600, 'a') + "/..", "invalid API path"},  // shape before length
      {std::string("/").append(600, '%'), "path too long"},             // length before "%"
      {"/nowhere?x=1", refused("/nowhere")},                            // placeholder: trimmed, no query
      {"  /nowhere  ", refused("/nowhere")},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.path), c.text) << c.path;
}

// Covers paths with variable segments, written S1, S2 and so on in the table. Each group has
// accepted paths next to near misses that differ in one respect, such as another verb, an id that
// is not a number or one segment too many, so that a form made too wide fails here.
TEST(ApiPath, PathForms) {
  // Digit strings on either side of the limit for numeric ids. Nineteen nines are above the
  // largest signed 64-bit value, 9223372036854775807, and are still accepted, so parsing ids into
  // a signed 64-bit integer would break these cases. Twenty nines are above the unsigned 64-bit
  // range as well and are refused.
  const std::string d19(19, '9'), d20(20, '9');
  struct Case {
    std::string path;
    // False means refused by the allowlist, with its text; a malformed path fails with another
    // text and belongs in the table of malformed paths.
    bool ok;
  };
  // Whether a trailing "/" is accepted is settled form by form and does not follow from an
  // optional last segment: /messages/5/ and /groups/5/ pass, while /threads/4/ and
  // /notifications/7/ do not. Sharing one segment splitter between the forms must keep these
  // differences. Literal words can also stand where an id or code would: "server" is a valid
  // invite code by itself, yet with another segment after it that segment must be a number, so
  // /invites/server/77 passes and /invites/server/x does not.
  const Case cases[] = {
      // /users/me/custom-themes/ S1 [/ S2]
      {"/users/me/custom-themes/Theme_1-a", true},
      {"/users/me/custom-themes/t1/", true},
      {"/users/me/custom-themes/t1/duplicate", true},
      {"/users/me/custom-themes/t1/activate", true},
      {"/users/me/custom-themes/t1/delete", false},
      {"/users/me/custom-themes/t.1", false},
      {"/users/me/custom-themes/" + std::string(65, 'a'), false},
      {"/users/me/custom-themes/t1/activate/", false},
      // /users/me/sessions/ S1 [/ S2]
      {"/users/me/sessions/12", true},
      {"/users/me/sessions/12/", true},
      {"/users/me/sessions/12/forget", true},
      {"/users/me/sessions/ab", false},
      {"/users/me/sessions/12/revoke", false},
      // /users/me/saved-messages/ S1
      {"/users/me/saved-messages/5", true},
      {"/users/me/saved-messages/5/", false},
      // /users/me/oauth/ S1 / S2 and /auth/oauth/ S1 / S2
      {"/users/me/oauth/google/unlink", true},
      {"/users/me/oauth/apple/unlink", true},
      {"/users/me/oauth/github/unlink", false},
      {"/users/me/oauth/google/link", false},
      {"/auth/oauth/apple/link", true},
      {"/auth/oauth/apple/unlink", false},
      {"/auth/oauth/google", false},
      // nothing else below /users/me/
      {"/users/me/", false},
      {"/users/me/friends", false},
      // /extension-channels/ S1 / S2
      {"/extension-channels/4/password", true},
      {"/extension-channels/4/secret", false},
      // single-id forms
      {"/emojis/1", true},
      {"/emojis/\u0661\u0662", false},  // Arabic-Indic digits are not digits here
      {"/stickers/2", true},
      {"/stickers/x", false},
      {"/blocks/3", true},
      {"/blocks/3/", false},
      {"/servers/soundboard/sounds/4", true},
      {"/servers/soundboard/sounds/x", false},
      // /files/attachments/ {name}
      {"/files/attachments/photo_1.png", true},
      {"/files/attachments/x.svg", false},
      {"/files/attachments/a/b.png", false},
      {"/files/attachments/.", false},
      // /polls/ S1 / S2
      {"/polls/9/vote", true},
      {"/polls/9/unvote", false},
      // /invites/ S1
      {"/invites/AbC-12_x", true},
      {"/invites/server", true},
      {"/invites/server/77", true},
      {"/invites/server/x", false},
      {"/invites/" + std::string(65, 'a'), false},
      {"/invites/a/b", false},
      // /notifications/ S1 [/ S2] and /notifications/mentions/ S1 / S2 / S3
      {"/notifications/7", true},
      {"/notifications/7/read", true},
      {"/notifications/7/", false},
      {"/notifications/x/read", false},
      {"/notifications/mentions/server/3/read", true},
      {"/notifications/mentions/channel/3/read", true},
      {"/notifications/mentions/user/3/read", false},
      // /discovery/servers/ S1 [/ S2]
      {"/discovery/servers/5", true},
      {"/discovery/servers/5/", true},
      {"/discovery/servers/5/join", true},
      {"/discovery/servers/5/leave", false},
      // /message-requests/ ...
      {"/message-requests/" + d19, true},
      {"/message-requests/" + d20, false},
      {"/message-requests/5/accept", true},
      {"/message-requests/5/decline", true},
      {"/message-requests/5/ignore", false},
      {"/message-requests/can-message/5", true},
      {"/message-requests/can-message/x", false},
      // /billing/servers/ S1 / S2 [/ S3]
      {"/billing/servers/5/package", true},
      {"/billing/servers/5/package/", true},
      {"/billing/servers/5/boosts/purchase", true},
      {"/billing/servers/5/boosts", false},
      {"/billing/servers/5/package/x", false},
      // /servers/tags/ S1 / S2
      {"/servers/tags/my-tag/availability", true},
      {"/servers/tags/ab/availability", false},
      {"/servers/tags/My-Tag/availability", false},
      // /groups/ S1 [/ S2 [/ S3]]
      {"/groups/5", true},
      {"/groups/5/", true},
      {"/groups/5/leave", true},
      {"/groups/5/members/6", true},
      {"/groups/5/members/x", false},
      {"/groups/5/rename", false},
      {"/groups/5/members/6/x", false},
      // /users/ S1 ...
      {"/users/42", true},
      {"/users/42/", true},
      {"/users/42/friends", true},
      {"/users/42/friends/", false},
      {"/users/42/friend-requests/outgoing", true},
      {"/users/42/friend-requests/7/accept", true},
      {"/users/42/friend-requests/7/decline", true},
      {"/users/42/friend-requests/7/ignore", false},
      {"/users/42/settings", false},
      {"/users/x/friends", false},
      // /teams/ ...
      {"/teams/" + d19 + "/leave", true},
      {"/teams/" + d20 + "/leave", false},
      {"/teams/rooms/5/join", true},
      {"/teams/rooms/5/leave", false},
      {"/teams/sessions/5/end", true},
      {"/teams/sessions/5/kick", true},
      {"/teams/sessions/5/group", true},
      {"/teams/sessions/5/messages", true},
      {"/teams/sessions/5/start", false},
      {"/teams/sessions/5/messages/6/react", true},
      {"/teams/sessions/5/messages/6/unreact", false},
      // /channels/ S1 / S2
      {"/channels/12/messages", true},
      {"/channels/dm_1_2/messages", true},
      {"/channels/groupdm_9/pins", true},
      {"/channels/dm_1/messages", false},
      {"/channels/dm_1_2_3/pins", false},
      {"/channels/12/topic", false},
      {"/channels/12/follow", true},
      {"/channels/12/followers", true},
      {"/channels/12/followers/7", true},
      {"/channels/12/threads", true},
      {"/channels/dm_1_2/threads", false},  // follows and threads take a numeric channel id
      {"/channels/12/follow/", false},
      {"/channels/12/followers/x", false},
      {"/channels/12/followers/7/", false},
      {"/channels/12/threads/5", false},
      // /threads/ S1 [/ S2]
      {"/threads/4", true},
      {"/threads/4/messages", true},
      {"/threads/4/", false},
      {"/threads/x/messages", false},
      {"/threads/4/messages/5", false},
      // /voice/group/ S1 / S2
      {"/voice/group/4/participants", true},
      {"/voice/group/x/participants", false},
      {"/voice/group/4", false},
      {"/voice/group/4/participants/", false},
      // /e2ee/ and the page's own path below it: what a URL path holds as it is, 256 bytes at most
      {"/e2ee/", true},
      {"/e2ee/keys", true},
      {"/e2ee/devices/7/keys:claim", true},
      {"/e2ee/a-b_c.d~e!$&'()*+,;=@", true},
      {"/e2ee/" + std::string(250, 'k'), true},
      {"/e2ee/" + std::string(251, 'k'), false},
      {"/e2ee/k\u00E9y", false},
      {"/e2ee/a\"b", false},
      {"/e2ee/a<b>", false},
      {"/e2ee", false},
      {"/E2EE/keys", false},
      // /messages/ S1 [/ S2]
      {"/messages/5", true},
      {"/messages/5/", true},
      {"/messages/5/for-me", true},
      {"/messages/5/pin", true},
      {"/messages/5/unpin", false},
  };
  // The expected refusal quotes c.path unchanged, so a refused case must have no query and no
  // outer white space, and must get past the checks for shape, length and "%". "/groups/5/rename",
  // for example, has to give "path not allowlisted: /groups/5/rename".
  for (const auto& c : cases) EXPECT_EQ(verdict(c.path), c.ok ? "" : refused(c.path)) << c.path;
}

// The rules for what may follow "/servers/", where the first segment is the numeric server id.
TEST(ApiPath, ServerSubresources) {
  struct Case {
    // The part after "/servers/", without a leading "/"; an empty one stands for the path
    // "/servers/", which is refused although "/servers" is a fixed path.
    std::string rest;
    bool ok;
  };
  // The permission overrides need care with the segment limit. "12/a/b/c/d/e" has six segments,
  // counting the 12, and is refused, but "12/channels/34/permissions/roles/56" also has six and is
  // accepted, so a limit of five cannot be applied before that form has been tried. Empty segments
  // differ too: "12/roles/" and "12/events/5/rsvp/" pass, while "12/apps/" and
  // "12/join-requests/5/" are refused.
  const Case cases[] = {
      {"12", true},
      {"12/", true},
      {"", false},
      {"abc", false},
      {"12/a/b/c/d/e", false},  // more than 5 segments
      // channel permission overrides
      {"12/channels/34/permissions", true},
      {"12/channels/34/permissions/roles/56", true},
      {"12/channels/34/permissions/members/56", true},
      {"12/channels/34/permissions/roles", false},
      {"12/channels/34/permissions/users/56", false},
      // sub-resources without an x
      {"12/roles", true},
      {"12/roles/", true},
      {"12/roles//x", true},  // x is empty: nothing after it is examined
      {"12/extension-channels", true},
      {"12/discovery-splash", true},
      {"12/soundboard", false},
      {"12/access", false},
      // the sub-resource table
      {"12/roles/reorder", true},
      {"12/roles/5", true},
      {"12/roles/5/", true},
      {"12/roles/5/x", false},
      {"12/roles/x", false},
      {"12/emojis/reorder", true},
      {"12/stickers/reorder", true},
      {"12/stickers/5", false},
      {"12/access/settings", true},
      {"12/access/other", false},
      {"12/boosts/5", true},
      {"12/bans/5", true},
      {"12/bans/x", false},
      {"12/events/5", true},
      {"12/events/5/rsvp", true},
      {"12/events/5/cancel", true},
      {"12/events/5/rsvp/", true},
      {"12/events/5/rsvp/x", false},
      {"12/events/5/join", false},
      {"12/automod/rules/rule_1", true},
      {"12/automod/rules/rule_1/", true},
      {"12/automod/rules", false},
      {"12/automod/rules/a.b", false},
      {"12/automod/toggle", true},
      {"12/automod/toggle/x", false},
      {"12/modmail/5/claim", true},
      {"12/modmail/5/close", true},
      {"12/modmail/5/open", false},
      {"12/members/search", true},
      {"12/members/5/nickname", true},
      {"12/members/5/roles", true},
      {"12/members/5/ban", false},
      {"12/members/search/x", false},
      {"12/channels/5", true},
      {"12/channels/5/position", true},
      {"12/channels/5/my-permissions", true},
      {"12/channels/5/permission-sync", true},
      {"12/channels/5/sync-permissions", true},
      {"12/channels/5/topic", false},
      {"12/discovery/eligibility", true},
      {"12/discovery/other", false},
      {"12/onboarding/complete", true},
      {"12/onboarding/status", true},
      {"12/onboarding/reset", false},
      {"12/extensions/5/update", true},
      {"12/extensions/5/remove", false},
      {"12/soundboard/sounds", true},
      {"12/soundboard/sounds/upload", true},
      {"12/soundboard/sounds/5", false},
      {"12/bot-commands/invoke", true},
      {"12/bot-commands/list", false},
      {"12/join-requests/config", true},
      {"12/join-requests/5", true},
      {"12/join-requests/5/approve", true},
      {"12/join-requests/x", false},
      {"12/join-requests/5/", false},
      {"12/join-requests/5/reject", false},
      {"12/join-requests/5/approve/x", false},
      // the apps of a server and their ids (1 to 64 letters, digits, "-" and "_")
      {"12/apps", true},
      {"12/apps/weather-bot_2", true},
      {"12/apps/a/install", true},
      {"12/apps/a/config", true},
      {"12/apps/" + std::string(64, 'a'), true},
      {"12/apps/" + std::string(65, 'a'), false},
      {"12/apps/", false},
      {"12/apps/a/", false},
      {"12/apps/a.b", false},
      {"12/apps/a/b", false},
      {"12/apps/a/install/x", false},
      {"12/apps/a/config/", false},
      {"12/channel-create/setup", true},
      {"12/channel-create/other", false},
      {"12/extension-commands", true},
      {"12/extension-commands/run", true},
      {"12/extension-commands/5", false},
      {"12/extension-commands/run/now", false},
      {"12/invite-analytics/x", false},
  };
  for (const auto& c : cases) {
    // Each case is asked twice, of the sub-path check alone and of the whole path check, and both
    // must agree. "12/roles" is thus also tried as "/servers/12/roles", which fails if the path
    // check stops handing such paths on or another rule catches them first.
    EXPECT_EQ(check_server_subpath(c.rest), c.ok) << c.rest;
    const std::string path = "/servers/" + c.rest;
    // Paths such as /servers/me/order and /servers/tags/my-tag/availability are accepted by other
    // rules under the same prefix. A refused case added to this table must not be one of those, or
    // this line fails even when the sub-path check refuses it.
    EXPECT_EQ(verdict(path), c.ok ? "" : refused(path)) << path;
  }
}

// Three shapes of channel id are accepted: digits alone, "dm_" with two numbers joined by "_", and
// "groupdm_" with one number.
TEST(ApiPath, ChannelIdSegments) {
  struct Case {
    std::string segment;
    bool ok;
  };
  // A plain number may have up to 64 digits here, far more than the 19 that the id forms of the
  // path table accept, so the two limits cannot share one constant. For "dm_" both numbers must be
  // present and consist of digits: "dm__2" lacks the first, "dm_1_" the second, and "dm_1_2_3" has
  // one too many. The prefix is matched with its case, so "DM_1_2" fails.
  const Case cases[] = {
      {"1", true},
      {std::string(64, '1'), true},
      {std::string(65, '1'), false},
      {"", false},
      {"dm_1_2", true},
      {"dm_1", false},
      {"dm__2", false},
      {"dm_1_", false},
      {"dm_1_2_3", false},
      {"dm_a_2", false},
      {"groupdm_9", true},
      {"groupdm_", false},
      {"groupdm_9a", false},
      {"DM_1_2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_channel_id_segment(c.segment), c.ok) << c.segment;
}

// Checks a name on its own, with two different error texts: one for a name that is badly formed
// and one for a well-formed name whose type is not allowed.
TEST(AttachmentName, AcceptsSafeNamesTrimmed) {
  struct Case {
    std::string name;
    // One field can serve both outcomes without confusion: the error texts contain spaces, and a
    // name with a space inside is never accepted, as "my photo.png" shows.
    std::string result;  // the accepted name, or the error text
  };
  // The limit is 200 bytes with the extension: 196 letters and ".png" make 200 and pass, 197 make
  // 201 and fail. Trimming comes before the other rules, so a tab at the end is harmless here,
  // unlike in a whole path, and " .\t" is refused because "." is what remains. The type is
  // compared without regard to case and as a whole extension, so "x.SVG" is refused while "x.svgz"
  // and "x.xml" pass.
  const Case cases[] = {
      {"photo.png", "photo.png"},
      {" photo.png\t", "photo.png"},
      {std::string(196, 'a') + ".png", std::string(196, 'a') + ".png"},
      {std::string(197, 'a') + ".png", "invalid attachment filename"},
      {"", "invalid attachment filename"},
      {"   ", "invalid attachment filename"},
      {"my photo.png", "invalid attachment filename"},
      {"a%20b.png", "invalid attachment filename"},
      {"a/b.png", "invalid attachment filename"},
      {"a\\b.png", "invalid attachment filename"},
      {"\xC3\xA7.png", "invalid attachment filename"},
      {"a..b.png", "invalid attachment filename"},
      {".", "invalid attachment filename"},  // only dots: no file's name
      {" .\t", "invalid attachment filename"},
      {".png", ".png"},
      {"a.", "a."},
      {"x.SVG", "disallowed attachment type"},
      {"x.htm", "disallowed attachment type"},
      {"x.Html", "disallowed attachment type"},
      {"x.xml", "x.xml"},
      {"x.svgz", "x.svgz"},
  };
  for (const auto& c : cases) {
    auto r = check_attachment_name(c.name);
    // These specific texts are seen only by direct callers of the name check; through a path, as
    // with /files/attachments/x.svg, the same refusal appears as the allowlist text.
    EXPECT_EQ(r ? std::string(*r) : r.error().inner(), c.result) << c.name;
  }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  using veltrom::session::trim_white_space;
  // The characters around "a b" take one, two or three bytes in UTF-8, so trimming has to remove
  // whole characters and not single bytes. The space between the letters stays, since only the
  // ends are trimmed.
  EXPECT_EQ(trim_white_space(" \t\n\v\f\r a b \u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000"), "a b");
  // In UTF-8 this character is E2 80 8B, one away in its last byte from U+200A, E2 80 8A, which
  // the line above trims. Widening the trimmed range by one would fail here.
  EXPECT_EQ(trim_white_space("\u200Bx\u200B"), "\u200Bx\u200B");  // zero width space is not white space
  // With nothing but white space the scans from both ends meet, and the result is empty.
  EXPECT_EQ(trim_white_space("\u3000"), "");
  // The byte FF never occurs in valid UTF-8. It must be kept as it is, and must not stop the space
  // after it from being trimmed.
  EXPECT_EQ(trim_white_space("\xFF "), "\xFF");
}

}  // namespace
