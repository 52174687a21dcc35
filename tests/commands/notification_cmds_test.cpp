// notification_fetch as the page calls it, against the local fake of the service: each
// operation's request (never a body), the id check, and the "op"-tagged reader in both its forms.

#include <gtest/gtest.h>

#include "commands/notification_cmds.hpp"
#include "fetch_fixture.hpp"

namespace veltrom::test {
namespace {

// Compares each operation with the one request it should cause, written as method, path, query and
// "-" for the absent body, or with the error the page gets. The operation's name sits in the "op"
// field beside its other fields, or comes first when the operation is an array. The first test
// passes bare operations to check; the second passes whole argument objects to check_refused, so
// there the operation sits under an outer "op" key.
class NotificationFetch : public FetchTest {
 protected:
  NotificationFetch() : FetchTest("notification_fetch") {}
};

TEST_F(NotificationFetch, EveryOperationSendsItsRequestWithoutABody) {
  // A null beforeId counts as absent and adds nothing to the query. The tag may follow the other
  // fields, and an object's surplus field is ignored, as with deleteAll and its id.
  // 9223372036854775807, the largest i64, must come through digit for digit, which a detour
  // through a floating-point number would spoil.
  check({
      {R"({"op":"list"})", "GET /notifications?envelope=1 -"},
      {R"({"op":"list","beforeId":null})", "GET /notifications?envelope=1 -"},
      {R"({"op":"list","beforeId":42})", "GET /notifications?envelope=1&beforeId=42 -"},
      {R"({"beforeId":9223372036854775807,"op":"list"})",
       "GET /notifications?envelope=1&beforeId=9223372036854775807 -"},
      {R"({"op":"unreadCount"})", "GET /notifications/unread-count -"},
      {R"({"op":"markRead","id":7})", "PATCH /notifications/7/read -"},
      {R"({"op":"markRead","id":9223372036854775807})", "PATCH /notifications/9223372036854775807/read -"},
      {R"({"op":"markAllRead"})", "PATCH /notifications/read-all -"},
      {R"({"op":"delete","id":12})", "DELETE /notifications/12 -"},
      {R"({"op":"deleteAll","id":5})", "DELETE /notifications -"},
      // The array form: the fields by position; the list's id may be left off.
      {R"(["list"])", "GET /notifications?envelope=1 -"},
      {R"(["list",null])", "GET /notifications?envelope=1 -"},
      {R"(["list",3])", "GET /notifications?envelope=1&beforeId=3 -"},
      {R"(["markRead",8])", "PATCH /notifications/8/read -"},
      {R"(["deleteAll"])", "DELETE /notifications -"},
      // Ids of 0 and below are refused after the token, in the path and in the query alike.
      {R"({"op":"list","beforeId":0})", "! invalid input: invalid notification id"},
      {R"({"op":"list","beforeId":-5})", "! invalid input: invalid notification id"},
      {R"({"op":"markRead","id":0})", "! invalid input: invalid notification id"},
      {R"({"op":"delete","id":-1})", "! invalid input: invalid notification id"},
      {R"(["delete",0])", "! invalid input: invalid notification id"},
  });
  // Fails when an operation is added or removed, so that the rows above are brought up to date
  // with it.
  EXPECT_EQ(commands::notification_ops().ops.size(), 6u);
}

TEST_F(NotificationFetch, MalformedOpsAreRefusedBeforeAnyTokenIsAsked) {
  // Part of a message that is compared whole, so the order of the names matters.
  const std::string names = ", expected one of `list`, `unreadCount`, `markRead`, `markAllRead`, `delete`, `deleteAll`";
  // Unlike the list's beforeId, the id of markRead may be neither null nor absent.
  // 9223372036854775808 is one more than an i64 can hold. In the array form the tag is not
  // counted, so ["markRead",1,2] has length 2, and a surplus element is an error there although a
  // surplus field in an object is not.
  check_refused({
      {R"({"op":{"op":"markRead"}})", "missing field `id`"},
      {R"({"op":{"op":"markRead","id":"7"}})", "invalid type: string \"7\", expected i64"},
      {R"({"op":{"op":"markRead","id":7.5}})", "invalid type: floating point `7.5`, expected i64"},
      {R"({"op":{"op":"markRead","id":null}})", "invalid type: null, expected i64"},
      {R"({"op":{"op":"markRead","id":9223372036854775808}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"op":{"op":"list","beforeId":true}})", "invalid type: boolean `true`, expected i64"},
      {R"({"op":{"op":"MarkRead","id":7}})", "unknown variant `MarkRead`" + names},
      {R"({"op":{"id":7}})", "missing field `op`"},
      {R"({"op":{"op":7}})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"op":"list"})", "invalid type: string \"list\", expected internally tagged enum"},
      {R"({"op":{"list":{}}})", "missing field `op`"},
      {R"({"op":[]})", "missing field `op`"},
      {R"({"op":["markRead"]})", "invalid length 0, expected struct variant with 1 element"},
      {R"({"op":["markRead",1,2]})", "invalid length 2, expected 1 element in sequence"},
      {R"({"op":["unreadCount",1]})", "invalid length 1, expected 0 elements in sequence"},
  });
}

}  // namespace
}  // namespace veltrom::test
