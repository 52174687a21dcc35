/*
 * Checks how seat views, authority events and match records survive a trip through JSON and which
 * damaged inputs their readers refuse. A test writes a record to text, alters it as a parsed tree
 * with the helpers below, then hands the tree to the type's deserialize and looks at the value or
 * the error. The same records are also fed in as plain arrays, where position stands in for the
 * key. The tests share no state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "referee_fixture.hpp"

namespace veltrom::okey {
namespace {

using namespace testing;

// Throws on text that doesn't parse, so a typo in a test's JSON stops the test instead of passing
// as an input the reader refused. Repeated keys do get through the parser, which is what lets the
// duplicate cases below reach deserialize.
json::Value tree(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error().text());
  return std::move(*v);
}

// Edits a member of an object in place (or removes it when `value` is empty).
std::string with_member(const std::string& object_text, std::string_view key, std::optional<std::string> value) {
  // Works on the parsed tree, so the result is compact text with the other members in their old
  // order. The first match is changed and the function returns at once, which also keeps it from
  // using the iterator that erase has made invalid.
  json::Value v = tree(object_text);
  auto& members = v.as_object();
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it->key == key) {
      if (value) {
        it->value = tree(*value);
      } else {
        members.erase(it);
      }
      return json::to_compact(v);
    }
  }
  if (value) members.push_back(json::Member{std::string(key), tree(*value)});
  return json::to_compact(v);
}

// Seat 0's view, taken while its opening is still hidden from the others when with_overlay is set,
// which is what fills public_. The discard fields are then overwritten so that the text holds both
// a null and a number among the owners.
SeatView sample_view(bool with_overlay) {
  auto host = make_host().host;
  use_round(host, opening_round());
  if (with_overlay) {
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so can't be used
    // in a function that returns one.
    EXPECT_TRUE(host_check_move(host, 1, request(host, 0, "open", Action{Action::Open{kOpeningMelds}})));
  }
  auto view = host_seat_view(host, 0);
  view.discardOwners = {std::nullopt, 2};
  view.discards = {5, 6};
  view.lastDiscarder = 3;
  return view;
}

TEST(SeatViewJson, RoundTripsWithAndWithoutOverlay) {
  for (bool overlay : {false, true}) {
    const SeatView view = sample_view(overlay);
    const std::string text = view.to_json();
    EXPECT_EQ(text.find("\"public\"") != std::string::npos, overlay);
    const auto read = SeatView::deserialize(tree(text));
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, view);
    EXPECT_EQ(read->to_json(), text);
  }
}

TEST(SeatViewJson, ReaderTable) {
  const std::string text = sample_view(false).to_json();
  const std::string with_overlay = sample_view(true).to_json();
  struct Case {
    const char* name;
    std::string input;
    std::function<void(const SeatView&)> check;  // empty: the read must fail
  };
  // The duplicate row cuts off the closing brace and glues on a second viewer, since with_member
  // would replace the first one instead.
  const std::vector<Case> cases{
      {"public null", with_member(text, "public", "null"), [](const SeatView& v) { EXPECT_FALSE(v.public_); }},
      {"no discardOwners", with_member(text, "discardOwners", std::nullopt),
       [](const SeatView& v) {
         EXPECT_TRUE(v.discardOwners.empty());
         EXPECT_EQ(v.discards.size(), 2u);
       }},
      {"no openedValue, handFinish, canUndoOpen, ownPenalty",
       with_member(with_member(with_member(with_member(text, "openedValue", std::nullopt), "handFinish", std::nullopt),
                               "canUndoOpen", std::nullopt),
                   "ownPenalty", std::nullopt),
       [](const SeatView& v) {
         EXPECT_EQ(v.openedValue, (std::array<std::uint32_t, 4>{}));
         EXPECT_FALSE(v.handFinish);
         EXPECT_FALSE(v.canUndoOpen);
         EXPECT_EQ(v.ownPenalty, 0u);
       }},
      {"no sideTile, lastDiscarder, winner",
       with_member(with_member(with_member(text, "sideTile", std::nullopt), "lastDiscarder", std::nullopt), "winner",
                   std::nullopt),
       [](const SeatView& v) {
         EXPECT_FALSE(v.sideTile);
         EXPECT_FALSE(v.lastDiscarder);
         EXPECT_FALSE(v.winner);
       }},
      {"unrecognised key skipped", with_member(text, "extra", R"([{"a":[1,{"b":null}]}])"), [](const SeatView&) {}},
      {"opened entry forms", with_member(text, "opened", R"([null,"series",{"pairs":null},null])"),
       [](const SeatView& v) {
         EXPECT_EQ(v.opened, (OpenedKinds{std::nullopt, OpenedKind::series, OpenedKind::pairs, std::nullopt}));
       }},
      {"viewer 7 and tile 200 read as they are", with_member(with_member(text, "viewer", "7"), "ownHand", "[200]"),
       [](const SeatView& v) {
         // The reader checks the width of the type, not the game's ranges: 7 and 200 fit in eight
         // bits and pass, while 256 for turn and -1 for viewer are refused below.
         EXPECT_EQ(v.viewer, 7);
         EXPECT_EQ(v.ownHand, (std::vector<TileId>{200}));
       }},
      {"public lacks handCounts",
       with_member(with_overlay, "public", R"({"table":[],"opened":[null,null,null,null]})"),
       {}},
      {"duplicate key", text.substr(0, text.size() - 1) + R"(,"viewer":0})", {}},
      {"capital V", with_member(with_member(text, "viewer", std::nullopt), "Viewer", "0"), {}},
      {"sideUsed 1", with_member(text, "sideUsed", "1"), {}},
      {"turn 256", with_member(text, "turn", "256"), {}},
      {"viewer -1", with_member(text, "viewer", "-1"), {}},
      {"version 3.0", with_member(text, "version", "3.0"), {}},
      {"three handCounts", with_member(text, "handCounts", "[1,2,3]"), {}},
      {"five handCounts", with_member(text, "handCounts", "[1,2,3,4,5]"), {}},
      {"phase Discard", with_member(text, "phase", R"("Discard")"), {}},
      {"no lastNote", with_member(text, "lastNote", std::nullopt), {}},
  };
  for (const auto& c : cases) {
    const auto read = SeatView::deserialize(tree(c.input));
    if (c.check) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text;
      c.check(*read);
    } else {
      EXPECT_FALSE(read) << c.name;
    }
  }
  // The table shows just that these inputs fail; the two reads here pin the reason. Viewer with a
  // capital is skipped as an unknown key, so the complaint is about the absent viewer.
  const auto missing = SeatView::deserialize(
      tree(with_member(with_overlay, "public", R"({"table":[],"opened":[null,null,null,null]})")));
  EXPECT_EQ(missing.error().text, "missing field `handCounts`");
  const auto capital =
      SeatView::deserialize(tree(with_member(with_member(text, "viewer", std::nullopt), "Viewer", "0")));
  EXPECT_EQ(capital.error().text, "missing field `viewer`");
}

TEST(SeatViewJson, ArrayForm) {
  const SeatView view = sample_view(true);
  const json::Value object = tree(view.to_json());
  json::Array all;
  for (const auto& m : object.as_object()) all.push_back(m.value);
  ASSERT_EQ(all.size(), 27u);
  EXPECT_EQ(*SeatView::deserialize(json::Value(all)), view);

  // Cuts ownPenalty, canUndoOpen and public, which fall back to 0, false and empty. lastNote is
  // within the first 24 and has no fallback, so it must come through unchanged.
  json::Array first24(all.begin(), all.begin() + 24);
  const auto short_read = SeatView::deserialize(json::Value(first24));
  ASSERT_TRUE(short_read) << short_read.error().text;
  EXPECT_EQ(short_read->ownPenalty, 0u);
  EXPECT_FALSE(short_read->canUndoOpen);
  EXPECT_FALSE(short_read->public_);
  EXPECT_EQ(short_read->lastNote, view.lastNote);

  // One value fewer takes away a field with no default. At the other end a 28th value is refused,
  // although an unknown key in an object is skipped.
  json::Array first23(all.begin(), all.begin() + 23);
  EXPECT_FALSE(SeatView::deserialize(json::Value(first23)));
  json::Array too_long = all;
  too_long.push_back(json::Value(1));
  EXPECT_FALSE(SeatView::deserialize(json::Value(too_long)));
}

TEST(AuthorityEventJson, ObjectAndArrayFormsAgree) {
  const Action action{Action::Lay{1, {3, 4}}};
  const AuthorityEvent e = event_build(seed_of(1), EventFields{"m", "c-1", action, 1, 9, 2}, seed_of(2));
  std::string text;
  e.serialize(text);
  const auto read = AuthorityEvent::deserialize(tree(text));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, e);
  EXPECT_TRUE(event_verify_hash(*read));

  json::Array values;
  // Kept in a variable because the loop takes a reference into it; before C++23 a temporary tree
  // would be gone before the first step.
  const json::Value parsed = tree(text);
  for (const auto& m : parsed.as_object()) values.push_back(m.value);
  EXPECT_EQ(*AuthorityEvent::deserialize(json::Value(values)), e);
  // Unlike a seat view, an event has no optional tail: dropping the last value is enough to fail.
  values.pop_back();
  EXPECT_FALSE(AuthorityEvent::deserialize(json::Value(values)));

  struct Case {
    const char* name;
    std::string input;
    std::string error;
  };
  const std::vector<Case> cases{
      {"missing hash", with_member(text, "hash", std::nullopt), "missing field `hash`"},
      {"duplicate matchId", text.substr(0, text.size() - 1) + R"(,"matchId":"m"})", "duplicate field `matchId`"},
      {"seat 256", with_member(text, "seat", "256"), "invalid value: integer `256`, expected u8"},
      {"epoch -1", with_member(text, "epoch", "-1"), "invalid value: integer `-1`, expected u64"},
      {"hash a number", with_member(text, "hash", "5"), "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    const auto r = AuthorityEvent::deserialize(tree(c.input));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, c.error) << c.name;
  }
  // A short hash reads; whether it verifies is the follower's question.
  const auto short_hash = AuthorityEvent::deserialize(tree(with_member(text, "hash", R"("ab")")));
  ASSERT_TRUE(short_hash);
  EXPECT_FALSE(event_verify_hash(*short_hash));
}

TEST(MatchPartsJson, DefaultsAndForms) {
  MatchParts record = new_match_parts(settings_with(6, 30, GameMode::pair));
  // The values set here differ from the defaults, so a default seen later can't have come from the
  // text: next_starter is 3 here and reads as 1 once its key is gone.
  record.hands_played = 2;
  record.seat_totals = {-5, 10, 0, 7};
  record.winner = 1;
  record.next_starter = 3;
  record.last_hand = SeatScores{1, 2, 3, -4};
  std::string text;
  record.serialize(text);
  EXPECT_EQ(*MatchParts::deserialize(tree(text)), record);

  const auto defaults = MatchParts::deserialize(
      tree(with_member(with_member(with_member(text, "next_starter", std::nullopt), "winner", std::nullopt),
                       "last_hand", std::nullopt)));
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->next_starter, 1);
  EXPECT_FALSE(defaults->winner);
  EXPECT_FALSE(defaults->last_hand);
  EXPECT_EQ(MatchParts::deserialize(tree(with_member(text, "hands_played", std::nullopt))).error().text,
            "missing field `hands_played`");

  json::Array values;
  const json::Value parsed = tree(text);
  for (const auto& m : parsed.as_object()) values.push_back(m.value);
  // The written order is settings, started, finished, hands_played, seat_totals, winner,
  // next_starter, last_hand. Six values therefore end at winner, and the last two take their
  // defaults.
  json::Array six(values.begin(), values.begin() + 6);
  const auto from_six = MatchParts::deserialize(json::Value(six));
  ASSERT_TRUE(from_six) << from_six.error().text;
  EXPECT_EQ(from_six->next_starter, 1);
  EXPECT_FALSE(from_six->last_hand);
  EXPECT_EQ(from_six->winner, 1u);
  json::Array seven(values.begin(), values.begin() + 7);
  EXPECT_FALSE(MatchParts::deserialize(json::Value(seven))->last_hand);
  // Five values stop before winner. An object may leave winner out, as above, but an array may
  // not.
  json::Array five(values.begin(), values.begin() + 5);
  EXPECT_FALSE(MatchParts::deserialize(json::Value(five)));
  EXPECT_FALSE(MatchParts::deserialize(tree(with_member(text, "seat_totals", "[1,2,3]"))));
  EXPECT_FALSE(MatchParts::deserialize(tree(with_member(text, "started", "1"))));
}

}  // namespace
}  // namespace veltrom::okey
