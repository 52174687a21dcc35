// group_fetch as the page calls it, against the local fake of the service: each operation's
// request, the name, member list and avatar rules, and the reader's refusals.

#include <gtest/gtest.h>

#include <string>

#include "commands/group_cmds.hpp"
#include "fetch_fixture.hpp"

namespace veltrom::test {
namespace {

// Holds tables that pair an operation's JSON with one line of text: the request the fake service
// should receive, as method, path and body with "-" for no body, or "! " and the error the page
// gets. The fixture passes the command's name to FetchTest, whose check and check_refused run the
// rows. Rows for check hold the bare operation, while rows for check_refused hold the whole
// argument object with its "op" key. Rows that break two rules at once fix the order in which the
// rules are tested.
class GroupFetch : public FetchTest {
 protected:
  GroupFetch() : FetchTest("group_fetch") {}
};

// "[1,2,...,n]"
std::string ids_up_to(int n) {
  // Builds the list as JSON text, so n = 3 gives "[1,2,3]" and n = 0 gives "[]".
  std::string out = "[";
  for (int i = 1; i <= n; ++i) {
    // The comma goes before each number but the first, as JSON allows none after the last.
    if (i > 1) out += ',';
    out += std::to_string(i);
  }
  return out + "]";
}

TEST_F(GroupFetch, EveryOperationSendsItsRequest) {
  // Bodies are compared as text, and their keys come out in alphabetical order whatever order the
  // page used: name, memberIds, avatar goes out as avatar, memberIds, name. The createGroup row
  // also shows that the name loses its outer spaces while the avatar keeps them, and that the
  // repeated member 7 is sent twice. A POST with nothing to say still carries {}, whereas GET and
  // DELETE carry no body.
  check({
      {R"({"listGroups":{}})", "GET /groups -"},
      {R"({"listGroups":{"x":1}})", "GET /groups -"},
      {R"({"getGroup":{"groupId":5}})", "GET /groups/5 -"},
      {R"({"createGroup":{"name":" Friends ","memberIds":[7,7],"avatar":" a.png "}})",
       R"(POST /groups {"avatar":" a.png ","memberIds":[7,7],"name":"Friends"})"},
      {R"({"updateGroup":{"groupId":3,"name":" New ","avatar":"b.png"}})",
       R"(PUT /groups/3 {"avatar":"b.png","name":"New"})"},
      {R"({"addMember":{"groupId":3,"memberId":9}})", "POST /groups/3/members/9 {}"},
      {R"({"removeMember":{"groupId":3,"memberId":9}})", "DELETE /groups/3/members/9 -"},
      {R"({"leaveGroup":{"groupId":3}})", "POST /groups/3/leave {}"},
      {R"({"deleteGroup":{"groupId":3}})", "DELETE /groups/3 -"},
  });
  // The table above has nine rows for eight operations, since listGroups appears twice. Adding an
  // operation to the command fails here, a reminder to give it a row.
  EXPECT_EQ(commands::group_ops().ops.size(), 8u);
}

TEST_F(GroupFetch, IdsNamesMembersAndAvatars) {
  // Exactly the longest name allowed; the row that appends one more n makes 101 bytes and is
  // refused.
  const std::string n100(100, 'n');
  std::string k34;  // 34 three-byte characters: 102 bytes
  // Shows that bytes are counted, not characters: 34 characters would pass a limit of 100, but 102
  // bytes do not.
  for (int i = 0; i < 34; ++i) k34 += "€";
  // The longest avatar allowed; rows that append another a reach 2049 and are refused.
  const std::string a2048(2048, 'a');
  // 5 + 2040 + 5 = 2050 bytes. Trimmed it would fit in 2048, so its refusal proves that the length
  // is measured with the spaces still on.
  const std::string padded_2050 = "     " + std::string(2040, 'a') + "     ";
  const std::string padded_short = "  " + std::string(10, 'a') + "  ";
  // Wraps the given fields in a createGroup operation; the caller writes them as finished JSON,
  // quotes included.
  auto create = [](const std::string& fields) { return R"({"createGroup":{)" + fields + "}}"; };
  // Double faults show the order of the checks: groupId comes before memberId and before the name,
  // the name before the member list, and the member ids before the avatar's length.
  check({
      {R"({"getGroup":{"groupId":0}})", "! invalid input: invalid groupId"},
      {R"({"deleteGroup":{"groupId":-4}})", "! invalid input: invalid groupId"},
      {R"({"addMember":{"groupId":0,"memberId":0}})", "! invalid input: invalid groupId"},
      {R"({"addMember":{"groupId":1,"memberId":0}})", "! invalid input: invalid memberId"},
      {R"({"removeMember":{"groupId":1,"memberId":-1}})", "! invalid input: invalid memberId"},
      // Names: 1 to 100 bytes after trimming, sent trimmed; the name is tested first.
      {create(R"("name":"  )" + n100 + R"(  ","memberIds":[1])"),
       R"(POST /groups {"memberIds":[1],"name":")" + n100 + R"("})"},
      {create(R"("name":")" + n100 + R"(n","memberIds":[1])"), "! invalid input: invalid group name"},
      {create(R"("name":")" + k34 + R"(","memberIds":[1])"), "! invalid input: invalid group name"},
      {create(R"("name":"   ","memberIds":[])"), "! invalid input: invalid group name"},
      // Members: 1 to 50 entries, each above 0, sent as they came.
      {create(R"("name":"g","memberIds":[])"), "! invalid input: invalid memberIds"},
      {create(R"("name":"g","memberIds":)" + ids_up_to(51)), "! invalid input: invalid memberIds"},
      {create(R"("name":"g","memberIds":)" + ids_up_to(50)),
       R"(POST /groups {"memberIds":)" + ids_up_to(50) + R"(,"name":"g"})"},
      {create(R"("name":"g","memberIds":[7,0,-1])"), "! invalid input: invalid memberId"},
      {create(R"("name":"g","memberIds":[0],"avatar":")" + a2048 + R"(a")"), "! invalid input: invalid memberId"},
      // A new group's avatar: a blank one is left out, any other is sent as it came.
      {create(R"("name":"g","memberIds":[1],"avatar":"")"), R"(POST /groups {"memberIds":[1],"name":"g"})"},
      {create(R"("name":"g","memberIds":[1],"avatar":"   ")"), R"(POST /groups {"memberIds":[1],"name":"g"})"},
      {create(R"("name":"g","memberIds":[1],"avatar":null)"), R"(POST /groups {"memberIds":[1],"name":"g"})"},
      {create(R"("name":"g","memberIds":[1],"avatar":")" + a2048 + R"(")"),
       R"(POST /groups {"avatar":")" + a2048 + R"(","memberIds":[1],"name":"g"})"},
      {create(R"("name":"g","memberIds":[1],"avatar":")" + a2048 + R"(a")"), "! invalid input: avatar too long"},
      {create(R"("name":"g","memberIds":[1],"avatar":")" + padded_2050 + R"(")"), "! invalid input: avatar too long"},
      {create(R"("name":"g","memberIds":[1],"avatar":")" + padded_short + R"(")"),
       R"(POST /groups {"avatar":")" + padded_short + R"(","memberIds":[1],"name":"g"})"},
      // A change sends only what is given, {} when nothing is; an empty avatar is given.
      {R"({"updateGroup":{"groupId":3}})", "PUT /groups/3 {}"},
      {R"({"updateGroup":{"groupId":3,"name":null,"avatar":null}})", "PUT /groups/3 {}"},
      {R"({"updateGroup":{"groupId":3,"avatar":""}})", R"(PUT /groups/3 {"avatar":""})"},
      {R"({"updateGroup":{"groupId":3,"avatar":"  x  "}})", R"(PUT /groups/3 {"avatar":"  x  "})"},
      {R"({"updateGroup":{"groupId":3,"avatar":")" + a2048 + R"(a"}})", "! invalid input: avatar too long"},
      {R"({"updateGroup":{"groupId":3,"name":"  "}})", "! invalid input: invalid group name"},
      {R"({"updateGroup":{"groupId":0,"name":"  "}})", "! invalid input: invalid groupId"},
  });
}

TEST_F(GroupFetch, MalformedOpsAreRefusedBeforeAnyTokenIsAsked) {
  // The tail of the unknown-variant message. The text is compared whole, so the names must stand
  // in the order in which the command lists them.
  const std::string names =
      ", expected one of `listGroups`, `getGroup`, `createGroup`, `updateGroup`, `addMember`, `removeMember`, "
      "`leaveGroup`, `deleteGroup`";
  // These messages come from reading the JSON, before any range rule applies. 5.0 is refused
  // although its value is whole, getgroup because case counts, and two operations in one object
  // because there must be a single key. An empty createGroup reports name, the first of its two
  // missing fields, and a null memberIds is a wrong type, not a missing field.
  check_refused({
      {R"({"op":"listGroups"})", "invalid type: unit variant, expected struct variant"},
      {R"({"op":{"listGroups":null}})", "invalid type: null, expected struct variant"},
      {R"({"op":{"getGroup":{"groupId":5.0}}})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"op":{"getGroup":{"groupId":"5"}}})", "invalid type: string \"5\", expected i64"},
      {R"({"op":{"getGroup":{"groupId":5},"deleteGroup":{"groupId":5}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"op":{"getgroup":{"groupId":5}}})", "unknown variant `getgroup`" + names},
      {R"({"op":{"createGroup":{}}})", "missing field `name`"},
      {R"({"op":{"createGroup":{"name":"g"}}})", "missing field `memberIds`"},
      {R"({"op":{"createGroup":{"name":"g","memberIds":null}}})", "invalid type: null, expected a sequence"},
      {R"({"op":{"createGroup":{"name":"g","memberIds":[1.5]}}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"op":{"createGroup":{"name":null,"memberIds":[1]}}})", "invalid type: null, expected a string"},
      {R"({"op":{"updateGroup":{"groupId":1,"avatar":5}}})", "invalid type: integer `5`, expected a string"},
      {R"({"op":{"addMember":{}}})", "missing field `groupId`"},
      {R"({"op":{"removeMember":{"groupId":1}}})", "missing field `memberId`"},
  });
}

}  // namespace
}  // namespace veltrom::test
