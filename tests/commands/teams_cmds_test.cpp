// teams_fetch as the page calls it, against the local fake of the service: each operation's
// request with the page's body passed through, the id and room-filter rules, and the reader.

#include <gtest/gtest.h>

#include <string>

#include "commands/teams_cmds.hpp"
#include "fetch_fixture.hpp"

namespace veltrom::test {
namespace {

// The rows given to check() hold the operation alone, while those for check_refused() hold the
// whole argument object with its "op" key. An expected request reads "METHOD target body", with
// "-" for no body; an expected error starts with "! ".
class TeamsFetch : public FetchTest {
 protected:
  TeamsFetch() : FetchTest("teams_fetch") {}
};

// Bodies are compared as sent, with object keys sorted at every depth: z before a on the page's
// side comes out as a before z, and b before y inside it. Arrays keep their order, and a body may
// be a bare string, number or boolean. An unknown member, like x in catalog, is ignored. The path
// of leave has no "sessions" segment, unlike that of end.
TEST_F(TeamsFetch, EveryOperationSendsItsRequest) {
  check({
      {R"({"catalog":{}})", "GET /teams/catalog -"},
      {R"({"catalog":{"x":1}})", "GET /teams/catalog -"},
      {R"({"me":{}})", "GET /teams/me -"},
      {R"({"rooms":{}})", "GET /teams/rooms -"},
      {R"({"createRoom":{"body":{"z":1,"a":{"y":[2],"b":null}}}})",
       R"(POST /teams/rooms {"a":{"b":null,"y":[2]},"z":1})"},
      {R"({"joinCode":{"body":{"code":"AB12"}}})", R"(POST /teams/rooms/join-code {"code":"AB12"})"},
      {R"({"joinRoom":{"id":4,"body":{}}})", "POST /teams/rooms/4/join {}"},
      {R"({"queue":{"body":[1,"two"]}})", R"(POST /teams/queue [1,"two"])"},
      {R"({"queueRelax":{"body":"wider"}})", R"(POST /teams/queue/relax "wider")"},
      {R"({"queueCancel":{}})", "POST /teams/queue/cancel -"},
      {R"({"messages":{"id":8}})", "GET /teams/sessions/8/messages -"},
      {R"({"postMessage":{"id":8,"body":{"text":"hi"}}})", R"(POST /teams/sessions/8/messages {"text":"hi"})"},
      {R"({"react":{"id":12,"messageId":345,"body":{}}})", "POST /teams/sessions/12/messages/345/react {}"},
      {R"({"kick":{"id":8,"body":{"userId":3}}})", R"(POST /teams/sessions/8/kick {"userId":3})"},
      {R"({"end":{"id":8}})", "POST /teams/sessions/8/end -"},
      {R"({"createGroup":{"id":8,"body":true}})", "POST /teams/sessions/8/group true"},
      {R"({"leave":{"id":42}})", "POST /teams/42/leave -"},
      // A null body is a body: the JSON text null with the JSON content type.
      {R"({"createRoom":{"body":null}})", "POST /teams/rooms null"},
      {R"({"postMessage":{"id":1,"body":7.5}})", "POST /teams/sessions/1/messages 7.5"},
  });
  // The rows above name 16 different operations. The count makes a newly added operation fail here
  // until it gets a row of its own.
  EXPECT_EQ(commands::teams_ops().ops.size(), 16u);
}

// An id must be above zero, and the refusal names what the id stands for: roomId for joinRoom,
// sessionId for the others that take one. When both ids of react are zero, the session is named,
// as it is checked first.
TEST_F(TeamsFetch, IdsAndRoomFilters) {
  // The longest gameId that passes. The limit is applied after trimming, so the row with two
  // spaces on either side, 84 bytes in all, still goes out.
  const std::string g80(80, 'g');
  std::string k27;  // 27 three-byte characters: 81 bytes
  // Shows that the limit counts bytes: 27 characters are far below 80, but 81 bytes are one too
  // many.
  for (int i = 0; i < 27; ++i) k27 += "€";
  // The longest mode and region; one more m makes 33 and is refused. In the row where gameId and
  // mode are both too long, gameId is the one named, so the filters are checked in the order in
  // which they are sent. U+3000 in the blank row shows that trimming covers Unicode white space,
  // not just ASCII.
  const std::string m32(32, 'm');
  check({
      {R"({"end":{"id":0}})", "! invalid input: invalid sessionId"},
      {R"({"end":{"id":-4}})", "! invalid input: invalid sessionId"},
      {R"({"leave":{"id":0}})", "! invalid input: invalid sessionId"},
      {R"({"messages":{"id":0}})", "! invalid input: invalid sessionId"},
      {R"({"joinRoom":{"id":0,"body":{}}})", "! invalid input: invalid roomId"},
      {R"({"react":{"id":0,"messageId":0,"body":{}}})", "! invalid input: invalid sessionId"},
      {R"({"react":{"id":3,"messageId":0,"body":{}}})", "! invalid input: invalid messageId"},
      // Filters: trimmed, blank ones left out, form-encoded in the order gameId, mode, region.
      {R"({"rooms":{"gameId":null,"mode":null,"region":null}})", "GET /teams/rooms -"},
      {R"({"rooms":{"gameId":" ","mode":"\t","region":"\u3000"}})", "GET /teams/rooms -"},
      {R"({"rooms":{"mode":"  ranked duo  "}})", "GET /teams/rooms?mode=ranked+duo -"},
      {R"({"rooms":{"region":"ü","mode":"x y","gameId":"a&b"}})",
       "GET /teams/rooms?gameId=a%26b&mode=x+y&region=%C3%BC -"},
      {R"({"rooms":{"gameId":"*-._~/"}})", "GET /teams/rooms?gameId=*-%2E_%7E%2F -"},
      {R"({"rooms":{"gameId":")" + g80 + R"("}})", "GET /teams/rooms?gameId=" + g80 + " -"},
      {R"({"rooms":{"gameId":"  )" + g80 + R"(  "}})", "GET /teams/rooms?gameId=" + g80 + " -"},
      {R"({"rooms":{"gameId":")" + g80 + R"(g"}})", "! invalid input: gameId too long"},
      {R"({"rooms":{"gameId":")" + k27 + R"("}})", "! invalid input: gameId too long"},
      {R"({"rooms":{"gameId":")" + g80 + R"(g","mode":")" + m32 + R"(m"}})", "! invalid input: gameId too long"},
      {R"({"rooms":{"mode":")" + m32 + R"("}})", "GET /teams/rooms?mode=" + m32 + " -"},
      {R"({"rooms":{"mode":")" + m32 + R"(m"}})", "! invalid input: mode too long"},
      {R"({"rooms":{"region":")" + m32 + R"(m"}})", "! invalid input: region too long"},
      // Each dot goes out as %2E, so two in a row never reach the path.
      {R"({"rooms":{"region":"eu..west"}})", "GET /teams/rooms?region=eu%2E%2Ewest -"},
  });
}

// These fail while the operation is being read, before the id and filter checks of the test above
// come into play.
TEST_F(TeamsFetch, MalformedOpsAreRefusedBeforeAnyTokenIsAsked) {
  // The list is part of the error text and is compared whole, so adding, renaming or reordering an
  // operation changes this string too.
  const std::string names =
      ", expected one of `catalog`, `me`, `rooms`, `createRoom`, `joinCode`, `joinRoom`, `queue`, `queueRelax`, "
      "`queueCancel`, `messages`, `postMessage`, `react`, `kick`, `end`, `createGroup`, `leave`";
  // The reader is strict about form: an operation without fields still needs an object, so null
  // and a bare name are refused. Names are case-sensitive, exactly one key is allowed, and an id
  // must be written as an integer, so 7.0 fails although its value is whole.
  check_refused({
      {R"({"op":"catalog"})", "invalid type: unit variant, expected struct variant"},
      {R"({"op":{"catalog":null}})", "invalid type: null, expected struct variant"},
      {R"({"op":{"catalog":"x"}})", "invalid type: string \"x\", expected struct variant"},
      {R"({"op":null})", "invalid type: null, expected string or map"},
      {R"({"op":[]})", "invalid type: sequence, expected string or map"},
      {R"({"op":{"catalog":{},"me":{}}})", "invalid value: map, expected map with a single key"},
      {R"({"op":{"Catalog":{}}})", "unknown variant `Catalog`" + names},
      {R"({"op":{"createRoom":{}}})", "missing field `body`"},
      {R"({"op":{"end":{"id":7.0}}})", "invalid type: floating point `7.0`, expected i64"},
      {R"({"op":{"end":{"id":"7"}}})", "invalid type: string \"7\", expected i64"},
      {R"({"op":{"react":{"id":1,"body":{}}}})", "missing field `messageId`"},
      {R"({"op":{"rooms":{"mode":3}}})", "invalid type: integer `3`, expected a string"},
  });
}

}  // namespace
}  // namespace veltrom::test
