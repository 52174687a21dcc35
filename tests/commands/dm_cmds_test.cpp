// dm_fetch as the page calls it, against the local fake of the service: each operation's
// request, the channel-id forms, limits and their clamps, the search query encoding, message
// texts, polls, reports, invites, and the reader's refusals.

#include <gtest/gtest.h>

#include <string>

#include "commands/dm_cmds.hpp"
#include "fetch_fixture.hpp"

namespace veltrom::test {
namespace {

class DmFetch : public FetchTest {
 protected:
  DmFetch() : FetchTest("dm_fetch") {}
};

// n copies of a text.
std::string times(int n, std::string_view piece) {
  // std::string(n, c) repeats a single char only, so a character of several bytes needs this loop:
  // 64 times "é" gives 128 bytes.
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// One row for each operation, with arguments that pass its checks. In the expected text `-` means
// that no body was sent, which is not the same as the empty object `{}`. startDm,
// sendFriendRequest, blockUser, pinMessage and saveMessage post `{}`, while accepting or declining
// a message request posts nothing, so a change that treats all POSTs alike fails here.
TEST_F(DmFetch, EveryOperationSendsItsRequest) {
  // Bodies are compared as text, with their keys in alphabetical order whatever the order of the
  // arguments. Defaults show up where an argument is left out: limit 50, offset 0, category
  // "other". Trimming depends on the operation: postChannelMessage turns " hello " into "hello",
  // while sendMessageRequest keeps " hi ". Repeated option ids such as [3,3] are passed on as
  // given. An operation without fields still takes an object, and unknown keys in it are ignored,
  // like x in messageRequestsSent.
  check({
      {R"({"unreadSummary":{}})", "GET /users/me/dm-unread-summary -"},
      {R"({"startDm":{"friendId":5}})", "POST /users/5/dm {}"},
      {R"({"getMessages":{"channelId":"dm_1_2"}})", "GET /channels/dm_1_2/messages?limit=50 -"},
      {R"({"getPins":{"channelId":"groupdm_7"}})", "GET /channels/groupdm_7/pins -"},
      {R"({"searchMessages":{"channelId":"12"}})", "GET /messages/search?channelId=12&limit=50&offset=0 -"},
      {R"({"getUserProfile":{"userId":5}})", "GET /users/5 -"},
      {R"({"searchUsers":{"q":"ada"}})", "GET /users/search?q=ada -"},
      {R"({"getMutuals":{"userId":5}})", "GET /users/5/mutuals -"},
      {R"({"sendFriendRequest":{"userId":5}})", "POST /users/5/friend {}"},
      {R"({"removeFriend":{"userId":5}})", "DELETE /users/5/friend -"},
      {R"({"blockUser":{"userId":5}})", "POST /blocks/5 {}"},
      {R"({"messageRequestsReceived":{}})", "GET /message-requests/received -"},
      {R"({"messageRequestsSent":{"x":1}})", "GET /message-requests/sent -"},
      {R"({"messageRequestsCount":{}})", "GET /message-requests/count -"},
      {R"({"sendMessageRequest":{"receiverId":5,"initialMessage":" hi "}})",
       R"(POST /message-requests {"initialMessage":" hi ","receiverId":5})"},
      {R"({"acceptMessageRequest":{"id":3}})", "POST /message-requests/3/accept -"},
      {R"({"declineMessageRequest":{"id":3}})", "POST /message-requests/3/decline -"},
      {R"({"cancelMessageRequest":{"id":3}})", "DELETE /message-requests/3 -"},
      {R"({"canMessage":{"userId":5}})", "GET /message-requests/can-message/5 -"},
      {R"({"votePoll":{"pollId":4,"optionIds":[3,3]}})", R"(POST /polls/4/vote {"optionIds":[3,3]})"},
      {R"({"createReport":{"targetType":"user","reason":"spam bot","targetUserId":9}})",
       R"(POST /reports {"category":"other","reason":"spam bot","targetType":"user","targetUserId":9})"},
      {R"({"getUserBadges":{"userId":5}})", "GET /users/5/badges -"},
      {R"({"markDmRead":{"channelId":"dm_1_2","messageId":8}})",
       R"(PATCH /users/me/dm-read/mark-read {"channelId":"dm_1_2","messageId":8})"},
      {R"({"postChannelMessage":{"channelId":"12","content":" hello "}})",
       R"(POST /channels/12/messages {"content":"hello"})"},
      {R"({"editMessage":{"messageId":8,"content":" edited "}})", R"(PUT /messages/8 {"content":"edited"})"},
      {R"({"deleteMessage":{"messageId":8}})", "DELETE /messages/8 -"},
      {R"({"deleteMessageForMe":{"messageId":8}})", "DELETE /messages/8/for-me -"},
      {R"({"pinMessage":{"messageId":8}})", "POST /messages/8/pin {}"},
      {R"({"unpinMessage":{"messageId":8}})", "DELETE /messages/8/pin -"},
      {R"({"getInvite":{"code":" Ab-1_z "}})", "GET /invites/Ab-1_z -"},
      {R"({"acceptInvite":{"code":"abc","captchaToken":" tok "}})", R"(POST /invites/abc {"captchaToken":"tok"})"},
      {R"({"markDmUnread":{"channelId":"dm_1_2","messageId":8}})",
       R"(PATCH /users/me/dm-read/mark-unread {"channelId":"dm_1_2","messageId":8})"},
      {R"({"saveMessage":{"messageId":8}})", "POST /users/me/saved-messages/8 {}"},
      {R"({"unsaveMessage":{"messageId":8}})", "DELETE /users/me/saved-messages/8 -"},
      {R"({"forwardMessage":{"messageId":8,"targetChannelId":" groupdm_3 ","content":" look "}})",
       R"(POST /messages/forward {"content":"look","messageId":8,"targetChannelId":"groupdm_3"})"},
  });
  // Equal to the number of rows above, so a new operation fails here until the count is raised,
  // which is the moment to add its row.
  EXPECT_EQ(commands::dm_ops().ops.size(), 35u);
}

// Three forms pass: dm_ with two groups of digits, groupdm_ with one group, and digits alone. The
// errors show the order of the checks. After trimming, an empty or overlong id is refused first,
// then characters outside the permitted set, then the form that goes with the prefix. So
// "dm_1-2_3" fails for its hyphen although it starts with dm_, while "dm_a_b" gets past the
// characters and fails as a dm id.
TEST_F(DmFetch, ChannelIdForms) {
  // The loop goes by `error` alone: when it is empty the id must be accepted and go out as `sent`,
  // otherwise `sent` is not looked at.
  struct Form {
    std::string id;
    std::string sent;   // the id as it goes out
    std::string error;  // or the refusal
  };
  // 64 digits are the longest id accepted, and the last row adds one more. A number of that length
  // fits no built-in integer, so ids have to stay text all the way; "0042" keeping its zeros shows
  // the same.
  const std::string digits64(64, '7');
  // The prefix is case-sensitive, so "DM_1_2" is neither a dm id nor plain digits. The full-width
  // digits are several bytes each in UTF-8 and do not count as digits.
  const Form forms[] = {
      {"dm_12_34", "dm_12_34", ""},
      {"groupdm_7", "groupdm_7", ""},
      {"0042", "0042", ""},
      {" 123 ", "123", ""},
      {digits64, digits64, ""},
      {"dm_12", "", "invalid dm channelId"},
      {"dm__34", "", "invalid dm channelId"},
      {"dm_12_", "", "invalid dm channelId"},
      {"dm_1_2_3", "", "invalid dm channelId"},
      {"dm_", "", "invalid dm channelId"},
      {"dm_a_b", "", "invalid dm channelId"},
      {"groupdm_", "", "invalid groupdm channelId"},
      {"groupdm_x", "", "invalid groupdm channelId"},
      {"DM_1_2", "", "channelId not allowed"},
      {"12-3", "", "channelId not allowed"},
      {"dm_1-2_3", "", "channelId not allowed"},
      {"abc", "", "channelId not allowed"},
      {"1.2", "", "channelId not allowed"},
      {"1/2", "", "channelId not allowed"},
      {"１２", "", "channelId not allowed"},
      {"", "", "invalid channelId"},
      {"   ", "", "invalid channelId"},
      {digits64 + "7", "", "invalid channelId"},
  };
  // request_of needs a session; without one each row would report an expired session instead of
  // its own outcome.
  sign_in();
  for (const Form& f : forms) {
    // The rows share the same expectations, so a failure could not be told apart without the id.
    SCOPED_TRACE(f.id);
    // Put into the JSON unescaped, so an id in the table must not contain a quote or a backslash.
    const std::string id = "\"" + f.id + "\"";
    if (f.error.empty()) {
      // An accepted id is tried in three places: in a path, in the body of a read mark and as the
      // target of a forward. Each has to send the trimmed form, so " 123 " goes out as 123 in all
      // three.
      EXPECT_EQ(request_of(R"({"getPins":{"channelId":)" + id + "}}"), "GET /channels/" + f.sent + "/pins -");
      // No messageId is given here, and the body then leaves the key out instead of sending null.
      EXPECT_EQ(request_of(R"({"markDmRead":{"channelId":)" + id + "}}"),
                R"(PATCH /users/me/dm-read/mark-read {"channelId":")" + f.sent + R"("})");
      EXPECT_EQ(request_of(R"({"forwardMessage":{"messageId":1,"targetChannelId":)" + id + "}}"),
                R"(POST /messages/forward {"messageId":1,"targetChannelId":")" + f.sent + R"("})");
    } else {
      // `!` marks a failed call, and the prefix is the same for every refusal, so the table holds
      // only the part that differs.
      const std::string refused = "! invalid input: " + f.error;
      EXPECT_EQ(request_of(R"({"getPins":{"channelId":)" + id + "}}"), refused);
      // The messageId of 0 is invalid for this operation too. The channel's error comes back, so
      // the channel is checked first.
      EXPECT_EQ(request_of(R"({"markDmUnread":{"channelId":)" + id + R"(,"messageId":0}})"), refused);
      // The target of a forward is refused with the same texts, which name channelId.
      EXPECT_EQ(request_of(R"({"forwardMessage":{"messageId":1,"targetChannelId":)" + id + "}}"), refused);
    }
  }
}

// Limits and offsets outside their range are moved to the nearest bound, not refused: a message
// page turns 0 into 1 and 1000 into 100, a search turns 51 into 50 and offset 9999 into 5000.
// Optional ids follow no common rule: before, after and serverId are left out when they are 0 or
// less, but an authorId of 0 is an error.
TEST_F(DmFetch, ListingsLimitsAndSearchQueries) {
  // The longest search text. Its row adds a trailing blank and still passes, because trimming
  // comes before the measuring; the next row adds a 201st letter and is refused.
  const std::string q200(200, 'q');
  // Query parts have a fixed order whatever the order of the arguments: the row that gives after=9
  // first still sends before=5 ahead of it. Checks have an order too, so a bad type is reported
  // before a bad authorId. A space becomes %20, not "+", and a literal "+" becomes %2B. A blank q
  // is dropped from a message search, while a user search with too short a text is refused. That
  // one counts characters: 64 times "é" passes although it is 128 bytes.
  check({
      // Message pages: limit 1 to 100, then before and after when above 0, in that order.
      {R"({"getMessages":{"channelId":" 123 "}})", "GET /channels/123/messages?limit=50 -"},
      {R"({"getMessages":{"channelId":"1","limit":0}})", "GET /channels/1/messages?limit=1 -"},
      {R"({"getMessages":{"channelId":"1","limit":100}})", "GET /channels/1/messages?limit=100 -"},
      {R"({"getMessages":{"channelId":"1","limit":1000}})", "GET /channels/1/messages?limit=100 -"},
      {R"({"getMessages":{"channelId":"1","after":9,"before":5}})",
       "GET /channels/1/messages?limit=50&before=5&after=9 -"},
      {R"({"getMessages":{"channelId":"1","before":0,"after":-3}})", "GET /channels/1/messages?limit=50 -"},
      {R"({"getMessages":{"channelId":"1","before":null,"after":4}})", "GET /channels/1/messages?limit=50&after=4 -"},
      {R"({"getMessages":{"channelId":"x","limit":0}})", "! invalid input: channelId not allowed"},
      // Message search: limit 1 to 50, offset up to 5,000, then q, type and authorId.
      {R"({"searchMessages":{"channelId":"1","limit":0}})", "GET /messages/search?channelId=1&limit=1&offset=0 -"},
      {R"({"searchMessages":{"channelId":"1","limit":51,"offset":9999}})",
       "GET /messages/search?channelId=1&limit=50&offset=5000 -"},
      {R"({"searchMessages":{"channelId":"1","offset":4999}})",
       "GET /messages/search?channelId=1&limit=50&offset=4999 -"},
      {R"({"searchMessages":{"channelId":"1","q":"   "}})", "GET /messages/search?channelId=1&limit=50&offset=0 -"},
      {R"({"searchMessages":{"channelId":"1","q":null,"type":null,"authorId":null}})",
       "GET /messages/search?channelId=1&limit=50&offset=0 -"},
      {R"({"searchMessages":{"channelId":"1","q":" a b&c "}})",
       "GET /messages/search?channelId=1&limit=50&offset=0&q=a%20b%26c -"},
      {R"({"searchMessages":{"channelId":"1","q":"é+~/?#"}})",
       "GET /messages/search?channelId=1&limit=50&offset=0&q=%C3%A9%2B~%2F%3F%23 -"},
      // Every "." is written %2E, so a text never puts ".." into the path.
      {R"({"searchMessages":{"channelId":"1","q":"wait.."}})",
       "GET /messages/search?channelId=1&limit=50&offset=0&q=wait%2E%2E -"},
      {R"({"searchUsers":{"q":"a..b"}})", "GET /users/search?q=a%2E%2Eb -"},
      {R"({"searchMessages":{"channelId":"1","q":")" + q200 + R"( "}})",
       "GET /messages/search?channelId=1&limit=50&offset=0&q=" + q200 + " -"},
      {R"({"searchMessages":{"channelId":"1","q":")" + q200 + R"(q"}})", "! invalid input: query too long"},
      {R"({"searchMessages":{"type":"media","authorId":7,"q":"x","channelId":"1"}})",
       "GET /messages/search?channelId=1&limit=50&offset=0&q=x&type=media&authorId=7 -"},
      {R"({"searchMessages":{"channelId":"1","type":"Links"}})", "! invalid input: invalid search type"},
      {R"({"searchMessages":{"channelId":"1","type":" links"}})", "! invalid input: invalid search type"},
      {R"({"searchMessages":{"channelId":"1","authorId":0}})", "! invalid input: invalid authorId"},
      {R"({"searchMessages":{"channelId":"1","type":"nope","authorId":0}})", "! invalid input: invalid search type"},
      // Profiles: a server id only when above 0.
      {R"({"getUserProfile":{"userId":5,"serverId":9}})", "GET /users/5?serverId=9 -"},
      {R"({"getUserProfile":{"userId":5,"serverId":0}})", "GET /users/5 -"},
      {R"({"getUserProfile":{"userId":0,"serverId":9}})", "! invalid input: invalid userId"},
      // User search: 2 to 64 characters after trimming, RFC 3986 encoded.
      {R"({"searchUsers":{"q":" a "}})", "! invalid input: search query must be 2-64 chars"},
      {R"({"searchUsers":{"q":")" + times(64, "é") + R"("}})", "GET /users/search?q=" + times(64, "%C3%A9") + " -"},
      {R"({"searchUsers":{"q":")" + std::string(65, 'a') + R"("}})",
       "! invalid input: search query must be 2-64 chars"},
      {R"({"searchUsers":{"q":" ada lovelace "}})", "GET /users/search?q=ada%20lovelace -"},
  });
}

// Several rows hold two faults at once, to fix which is reported. Ids come before texts: a bad
// channel before empty content, messageId 0 before empty content, receiverId 0 before an overlong
// first message. A forward checks its messageId before its target channel, and an invite its code
// before the captcha token.
TEST_F(DmFetch, MessageTextsAndIds) {
  // The longest post. With two blanks on either side it is 4,004 bytes and still passes, because
  // the limit applies after trimming; a 4,001st letter is refused.
  const std::string c4000(4000, 'c');
  // The longest forward text. Its row has a blank on either side, 2,002 bytes in all, and passes
  // since the blanks are trimmed first.
  const std::string c2000(2000, 'c');
  // Three blanks and 1,997 letters make exactly 2,000 bytes. One more blank in front gives 2,001
  // and is refused although the trimmed text is still 1,997 long, which shows that a first message
  // is measured before trimming, unlike a forward with the same limit.
  const std::string padded_2000 = "   " + std::string(1997, 'm');
  // A blank text means something different to each operation: posts and edits refuse it, a forward
  // leaves the key out, and a message request sends null. Read marks differ as well: markDmRead
  // drops a messageId of 0 or less, while markDmUnread refuses it. Ids may go up to the largest
  // i64, 9223372036854775807. The error names the kind of id and not always the argument, so a bad
  // `id` of a message request is reported as requestId.
  check({
      {R"({"startDm":{"friendId":0}})", "! invalid input: invalid friendId"},
      {R"({"startDm":{"friendId":-5}})", "! invalid input: invalid friendId"},
      {R"({"startDm":{"friendId":9223372036854775807}})", "POST /users/9223372036854775807/dm {}"},
      {R"({"getMutuals":{"userId":0}})", "! invalid input: invalid userId"},
      {R"({"acceptMessageRequest":{"id":0}})", "! invalid input: invalid requestId"},
      {R"({"cancelMessageRequest":{"id":-1}})", "! invalid input: invalid requestId"},
      {R"({"deleteMessage":{"messageId":0}})", "! invalid input: invalid messageId"},
      // Posts and edits: trimmed, not empty, at most 4,000 bytes.
      {R"({"postChannelMessage":{"channelId":"1","content":"  )" + c4000 + R"(  "}})",
       R"(POST /channels/1/messages {"content":")" + c4000 + R"("})"},
      {R"({"postChannelMessage":{"channelId":"1","content":")" + c4000 + R"(c"}})",
       "! invalid input: content too long"},
      {R"({"postChannelMessage":{"channelId":"1","content":" \n "}})", "! invalid input: empty content"},
      {R"({"postChannelMessage":{"channelId":"x","content":""}})", "! invalid input: channelId not allowed"},
      {R"({"editMessage":{"messageId":0,"content":""}})", "! invalid input: invalid messageId"},
      {R"({"editMessage":{"messageId":1,"content":""}})", "! invalid input: empty content"},
      // Forwards: trimmed, at most 2,000 bytes, left out when blank.
      {R"({"forwardMessage":{"messageId":1,"targetChannelId":"2","content":"   "}})",
       R"(POST /messages/forward {"messageId":1,"targetChannelId":"2"})"},
      {R"({"forwardMessage":{"messageId":1,"targetChannelId":"2","content":null}})",
       R"(POST /messages/forward {"messageId":1,"targetChannelId":"2"})"},
      {R"({"forwardMessage":{"messageId":1,"targetChannelId":"2","content":" )" + c2000 + R"( "}})",
       R"(POST /messages/forward {"content":")" + c2000 + R"(","messageId":1,"targetChannelId":"2"})"},
      {R"({"forwardMessage":{"messageId":1,"targetChannelId":"2","content":")" + c2000 + R"(c"}})",
       "! invalid input: content too long"},
      {R"({"forwardMessage":{"messageId":0,"targetChannelId":"x"}})", "! invalid input: invalid messageId"},
      // Message requests: the first text as sent, null when absent or blank, 2,000 bytes untrimmed.
      {R"({"sendMessageRequest":{"receiverId":5}})",
       R"(POST /message-requests {"initialMessage":null,"receiverId":5})"},
      {R"({"sendMessageRequest":{"receiverId":5,"initialMessage":"   "}})",
       R"(POST /message-requests {"initialMessage":null,"receiverId":5})"},
      {R"({"sendMessageRequest":{"receiverId":5,"initialMessage":")" + padded_2000 + R"("}})",
       R"(POST /message-requests {"initialMessage":")" + padded_2000 + R"(","receiverId":5})"},
      {R"({"sendMessageRequest":{"receiverId":5,"initialMessage":" )" + padded_2000 + R"("}})",
       "! invalid input: initial message too long"},
      {R"({"sendMessageRequest":{"receiverId":0,"initialMessage":" )" + padded_2000 + R"("}})",
       "! invalid input: invalid receiverId"},
      // Read marks: a message id above 0 in the body, required when marking unread.
      {R"({"markDmRead":{"channelId":"1","messageId":0}})", R"(PATCH /users/me/dm-read/mark-read {"channelId":"1"})"},
      {R"({"markDmRead":{"channelId":"1","messageId":-2}})", R"(PATCH /users/me/dm-read/mark-read {"channelId":"1"})"},
      {R"({"markDmUnread":{"channelId":"1","messageId":0}})", "! invalid input: invalid messageId"},
      // Invites: the trimmed code in the path; a blank captcha token gives {}.
      {R"({"acceptInvite":{"code":"abc","captchaToken":" "}})", "POST /invites/abc {}"},
      {R"({"acceptInvite":{"code":"abc"}})", "POST /invites/abc {}"},
      {R"({"acceptInvite":{"code":"abc","captchaToken":")" + std::string(2049, 't') + R"("}})",
       "! invalid input: captcha token too long"},
      {R"({"acceptInvite":{"code":"a c","captchaToken":")" + std::string(2049, 't') + R"("}})",
       "! invalid input: invalid invite code"},
      {R"({"getInvite":{"code":")" + std::string(65, 'a') + R"("}})", "! invalid input: invalid invite code"},
      {R"({"getInvite":{"code":"a/b"}})", "! invalid input: invalid invite code"},
  });
}

// A vote takes 1 to 10 option ids, passed on in the order given, and each must be above 0. The row
// with pollId 0 and an empty list reports the poll, so the poll id is checked before the number of
// options. Reports have an order too: target, then reason, then category, as the last two rows
// show by combining faults.
TEST_F(DmFetch, PollsAndReports) {
  // The longest reason. Two blanks on either side do not count against it, but one more letter
  // does.
  const std::string r2000(2000, 'r');
  // Adds only the wrapping object and no defaults, so each row shows all the fields that are sent.
  auto report = [](const std::string& fields) { return R"({"createReport":{)" + fields + "}}"; };
  // A category that is absent, null, empty or blank becomes "other", but an unknown one such as
  // "abuse" is refused. Target ids of 0 are left out, and even a report on a user passes without
  // targetUserId. The ids are not matched against the target type: the CSAM row names a user and
  // still sends the server and message ids.
  check({
      {R"({"votePoll":{"pollId":4,"optionIds":[]}})", "! invalid input: invalid option count"},
      {R"({"votePoll":{"pollId":4,"optionIds":[1,2,3,4,5,6,7,8,9,10,11]}})", "! invalid input: invalid option count"},
      {R"({"votePoll":{"pollId":4,"optionIds":[10,9,8,7,6,5,4,3,2,1]}})",
       R"(POST /polls/4/vote {"optionIds":[10,9,8,7,6,5,4,3,2,1]})"},
      {R"({"votePoll":{"pollId":4,"optionIds":[3,0]}})", "! invalid input: invalid optionId"},
      {R"({"votePoll":{"pollId":0,"optionIds":[]}})", "! invalid input: invalid pollId"},
      // Targets and categories are trimmed and lower-cased; the reason is trimmed.
      {report(R"("targetType":" USER ","reason":" why ","category":" Spam ")"),
       R"(POST /reports {"category":"spam","reason":"why","targetType":"user"})"},
      {report(R"("targetType":"server","reason":"r","category":"","targetServerId":4)"),
       R"(POST /reports {"category":"other","reason":"r","targetServerId":4,"targetType":"server"})"},
      {report(R"("targetType":"message","reason":"r","category":"  ","targetMessageId":6,"targetServerId":0)"),
       R"(POST /reports {"category":"other","reason":"r","targetMessageId":6,"targetType":"message"})"},
      {report(R"("targetType":"user","reason":"r","category":null,"targetUserId":0)"),
       R"(POST /reports {"category":"other","reason":"r","targetType":"user"})"},
      {report(
           R"("targetType":"user","reason":"r","category":"CSAM","targetUserId":1,"targetServerId":2,"targetMessageId":3)"),
       R"(POST /reports {"category":"csam","reason":"r","targetMessageId":3,"targetServerId":2,"targetType":"user","targetUserId":1})"},
      {report(R"("targetType":"user","reason":"  )" + r2000 + R"(  ")"),
       R"(POST /reports {"category":"other","reason":")" + r2000 + R"(","targetType":"user"})"},
      {report(R"("targetType":"user","reason":")" + r2000 + R"(r")"), "! invalid input: invalid report reason"},
      {report(R"("targetType":"user","reason":"  ")"), "! invalid input: invalid report reason"},
      {report(R"("targetType":"user","reason":"r","category":"abuse")"), "! invalid input: invalid report category"},
      {report(R"("targetType":"channel","reason":"","category":"abuse")"), "! invalid input: invalid report target"},
      {report(R"("targetType":"user","reason":"","category":"abuse")"), "! invalid input: invalid report reason"},
  });
}

// These refusals come from reading the arguments, before an operation's own checks. An operation
// without fields must be an object here, so the bare name and the null that data_fetch takes for
// such operations are both errors.
TEST_F(DmFetch, MalformedOpsAreRefusedBeforeAnyTokenIsAsked) {
  // A limit of null is refused, although leaving it out gives 50; before and after do accept null.
  // A limit of -1 is an integer outside u32 and so an invalid value, while 2.5 is an invalid type.
  // When several fields are missing only one is named: an empty votePoll reports pollId. In the
  // editMessage row both fields have the wrong type and content is reported, while the unknown zzz
  // is passed over.
  check_refused({
      {R"({"op":"unreadSummary"})", "invalid type: unit variant, expected struct variant"},
      {R"({"op":{"unreadSummary":null}})", "invalid type: null, expected struct variant"},
      {R"({"op":"getPins"})", "invalid type: unit variant, expected struct variant"},
      {R"({"op":{"getPins":{"channelId":"1"},"deleteMessage":{"messageId":1}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"op":{}})", "invalid value: map, expected map with a single key"},
      {R"({"op":{"getMessages":{"channelId":"1","limit":null}}})", "invalid type: null, expected u32"},
      {R"({"op":{"getMessages":{"channelId":"1","limit":-1}}})", "invalid value: integer `-1`, expected u32"},
      {R"({"op":{"getMessages":{"channelId":"1","limit":2.5}}})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"op":{"getMessages":{"channelId":"1","limit":"50"}}})", "invalid type: string \"50\", expected u32"},
      {R"({"op":{"getPins":{"channelId":12}}})", "invalid type: integer `12`, expected a string"},
      {R"({"op":{"getPins":{"ChannelId":"12"}}})", "missing field `channelId`"},
      {R"({"op":{"startDm":{"friendId":5.0}}})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"op":{"startDm":{"friendId":"5"}}})", "invalid type: string \"5\", expected i64"},
      {R"({"op":{"startDm":{"friendId":9223372036854775808}}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":{"markDmUnread":{"channelId":"1"}}})", "missing field `messageId`"},
      {R"({"op":{"acceptMessageRequest":{"requestId":3}}})", "missing field `id`"},
      {R"({"op":{"votePoll":{"pollId":1,"optionIds":null}}})", "invalid type: null, expected a sequence"},
      {R"({"op":{"votePoll":{"pollId":1,"optionIds":"3"}}})", "invalid type: string \"3\", expected a sequence"},
      {R"({"op":{"votePoll":{}}})", "missing field `pollId`"},
      {R"({"op":{"createReport":{}}})", "missing field `targetType`"},
      {R"({"op":{"editMessage":{"content":5,"zzz":1,"messageId":"x"}}})",
       "invalid type: integer `5`, expected a string"},
      {R"({"op":{"forwardMessage":{"messageId":1}}})", "missing field `targetChannelId`"},
  });
  // An unknown name lists the 35 names in their order.
  sign_in();
  const std::string text = err("dm_fetch", R"({"op":{"getPin":{}}})");
  // Only the two ends of the list are compared. A name added in the middle would pass here, but it
  // changes the operation count checked in EveryOperationSendsItsRequest.
  EXPECT_TRUE(
      text.starts_with("invalid args `op` for command `dm_fetch`: unknown variant `getPin`, expected one of "
                       "`unreadSummary`, `startDm`, `getMessages`, `getPins`, "))
      << text;
  // The list ends with forwardMessage, so an operation appended to the table has to be entered
  // here as well.
  EXPECT_TRUE(text.ends_with("`saveMessage`, `unsaveMessage`, `forwardMessage`")) << text;
}

}  // namespace
}  // namespace veltrom::test
