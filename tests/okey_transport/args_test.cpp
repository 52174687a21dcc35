/*
 * Feeds JSON texts to the two argument readers and compares the structs they build, or the exact
 * error text they refuse with. A text goes through `parse` first, which demands valid JSON, so the
 * refusals compared here come from the reader and not from the JSON parser. The accepting tests
 * compare whole structs, while the refusing ones go through `error_of`. Both readers take a struct
 * as an object with named members or as an array in field order, and the tables hold cases of both
 * forms.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "okey_transport/args.hpp"

namespace ot = veltrom::okey_transport;
namespace json = veltrom::json;

namespace {

// A text that does not parse is recorded as a failure, and a default value stands in for it so
// that the empty result is not dereferenced. Repeated keys have to survive this step, because the
// reader is expected to report "duplicate field `matchId`" itself.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// An accepted text gives "<read>", which equals none of the expected messages, so a reader that
// grows too lenient shows up as a plain text mismatch.
template <class F>
std::string error_of(F reader, const std::string& text) {
  auto r = reader(parse(text));
  if (r) return "<read>";
  return r.error().text;
}

}  // namespace

TEST(SignalInReader, Accepts) {
  struct Case {
    std::string text;
    ot::SignalIn expected;
  };
  // The numbers sit on the upper limits: 255 for a seat and 65535 for the line index. A kind may
  // also be a map with one key and a null value, an unknown member such as `toSeat` is skipped,
  // and an empty sdp stays an empty string where null gives no value. In array form, trailing
  // optional elements may be left out, so three elements are enough.
  const Case cases[] = {
      {R"({"matchId":"m","fromSeat":1,"kind":"ice","candidate":{"candidate":"candidate:1"}})",
       {"m", 1, ot::SignalKind::ice, std::nullopt, ot::IceCandidateIn{"candidate:1", std::nullopt, std::nullopt}}},
      {R"({"matchId":"m","fromSeat":255,"kind":"offer","sdp":null,"candidate":null})",
       {"m", 255, ot::SignalKind::offer, std::nullopt, std::nullopt}},
      {R"({"kind":{"answer":null},"sdp":"","fromSeat":0,"matchId":"","toSeat":9})",
       {"", 0, ot::SignalKind::answer, std::string(), std::nullopt}},
      {R"({"matchId":"m","fromSeat":2,"kind":"ice","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":65535}})",
       {"m", 2, ot::SignalKind::ice, std::nullopt, ot::IceCandidateIn{"c", "0", 65535}}},
      {R"(["m",3,"offer"])", {"m", 3, ot::SignalKind::offer, std::nullopt, std::nullopt}},
      {R"(["m",3,"ice",null,["c",null,7]])",
       {"m", 3, ot::SignalKind::ice, std::nullopt, ot::IceCandidateIn{"c", std::nullopt, 7}}},
  };
  for (const auto& c : cases) {
    auto r = ot::read_signal_in(parse(c.text));
    // The assertion has to end the test here, since the next line dereferences the result. The
    // streamed error is evaluated just when the assertion fails, so it is not read from a result
    // that holds a value.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text;
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(SignalInReader, Refusals) {
  // 256 and 65536 are the first numbers past their types, and 1.0 is refused although it is whole.
  // Array lengths fail in two ways: two elements leave out the required kind and the message names
  // the five of the struct, while a sixth element gets the message about fewer elements.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"matchId":"m","fromSeat":1})", "missing field `kind`"},
      {R"({"fromSeat":1,"kind":"ice"})", "missing field `matchId`"},
      {R"({"matchId":"m","fromSeat":256,"kind":"ice"})", "invalid value: integer `256`, expected u8"},
      {R"({"matchId":"m","fromSeat":-1,"kind":"ice"})", "invalid value: integer `-1`, expected u8"},
      {R"({"matchId":"m","fromSeat":1.0,"kind":"ice"})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"matchId":"m","fromSeat":1,"kind":"Offer"})",
       "unknown variant `Offer`, expected one of `offer`, `answer`, `ice`"},
      {R"({"matchId":"m","fromSeat":1,"kind":{"offer":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"matchId":"m","fromSeat":1,"kind":{"offer":null,"ice":null}})",
       "invalid value: map, expected map with a single key"},
      {R"({"matchId":"m","fromSeat":1,"kind":{}})", "invalid value: map, expected map with a single key"},
      {R"({"matchId":"m","fromSeat":1,"kind":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"matchId":"m","fromSeat":1,"kind":"ice","matchId":"n"})", "duplicate field `matchId`"},
      {R"({"matchId":"m","fromSeat":1,"kind":"offer","sdp":5})", "invalid type: integer `5`, expected a string"},
      {R"({"matchId":"m","fromSeat":1,"kind":"ice","candidate":{"sdpMid":"0"}})", "missing field `candidate`"},
      {R"({"matchId":"m","fromSeat":1,"kind":"ice","candidate":{"candidate":"c","sdpMLineIndex":65536}})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"matchId":"m","fromSeat":1,"kind":"ice","candidate":"c"})",
       "invalid type: string \"c\", expected struct IceCandidateIn"},
      {R"(["m",1])", "invalid length 2, expected struct SignalIn with 5 elements"},
      {R"(["m",1,"ice",null,null,0])", "invalid length 6, expected fewer elements in array"},
      {R"("m")", "invalid type: string \"m\", expected struct SignalIn"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of(ot::read_signal_in, text), message) << text;
  }
}

TEST(OpenArgsReader, AcceptsWithDefaults) {
  // Absent `iceServers` and `relayOnly` become an empty list and false. The extra member `x`
  // inside the grant is skipped.
  auto r = ot::read_open_args(parse(R"({"matchId":"m","grant":{"payload":"p","signature":"s","x":1}})"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(*r, (ot::OpenArgs{"m", {"p", "s"}, {}, false}));

  // The grant and the third server are in array form, so `[["turns:c"]]` is a server whose first
  // element is its list of urls. An empty url list is accepted, and a null credential reads as
  // none.
  r = ot::read_open_args(parse(
      R"({"relayOnly":true,"iceServers":[{"urls":[]},{"urls":["stun:a","turn:b"],"username":"u","credential":null},[["turns:c"]]],"grant":["p","s"],"matchId":"m"})"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ot::OpenArgs expected{
      "m",
      {"p", "s"},
      {ot::IceServerArg{{}, std::nullopt, std::nullopt}, ot::IceServerArg{{"stun:a", "turn:b"}, "u", std::nullopt},
       ot::IceServerArg{{"turns:c"}, std::nullopt, std::nullopt}},
      true};
  EXPECT_EQ(*r, expected);

  r = ot::read_open_args(parse(R"(["m",{"payload":"p","signature":"s"}])"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(r->iceServers.empty());
  EXPECT_FALSE(r->relayOnly);
}

TEST(OpenArgsReader, Refusals) {
  // A default covers an absent member, not a null one: `relayOnly` and `iceServers` refuse null,
  // unlike the optional credential. One url must still be written as a list.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"matchId":"m","grant":{"payload":"p","signature":"s"},"relayOnly":null})",
       "invalid type: null, expected a boolean"},
      {R"({"matchId":"m","grant":{"payload":"p","signature":"s"},"iceServers":null})",
       "invalid type: null, expected a sequence"},
      {R"({"matchId":"m","grant":{"payload":"p","signature":"s"},"iceServers":[{"urls":"stun:a"}]})",
       "invalid type: string \"stun:a\", expected a sequence"},
      {R"({"matchId":"m","grant":{"payload":"p","signature":"s"},"iceServers":[{"urls":["stun:a",3]}]})",
       "invalid type: integer `3`, expected a string"},
      {R"({"matchId":"m","grant":{"payload":"p","signature":"s"},"iceServers":[{"username":"u"}]})",
       "missing field `urls`"},
      {R"({"matchId":"m","grant":["p"]})", "invalid length 1, expected struct SignedGrant with 2 elements"},
      {R"({"matchId":"m","grant":{"payload":"p"}})", "missing field `signature`"},
      {R"({"matchId":"m","grant":{"payload":{},"signature":"s"}})", "invalid type: map, expected a string"},
      {R"({"matchId":"m"})", "missing field `grant`"},
      {R"({"matchId":7,"grant":{"payload":"p","signature":"s"}})", "invalid type: integer `7`, expected a string"},
      {R"(null)", "invalid type: null, expected struct OpenArgs"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of(ot::read_open_args, text), message) << text;
  }
}
