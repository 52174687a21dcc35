/*
 * Checks how actions, settings, tiles, table melds, notes and round states are read from JSON and
 * written back. Text goes through the local parse into a Value, then through a type's deserialize,
 * which returns the object or an error text. Written output is read again and compared, so both
 * directions must keep one form. Two writers are covered: serialize and to_json give text in
 * declared key order, while to_value builds a tree whose keys come out in byte order.
 */
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "okey/json_forms.hpp"
#include "okey/rng.hpp"

namespace {

using namespace veltrom::okey;
namespace json = veltrom::json;

// Bad test text is recorded as a failure and gives a default Value, so callers can go on without
// dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(ActionJson, AcceptedForms) {
  struct Case {
    const char* text;
    Action want;
  };
  // The tag may be a name or an index, so type 1 means discard. An enum field may also be an
  // object with the variant as its single key, holding null or {}. Tile 255 passes because reading
  // checks only that the number fits a byte, not that such a tile exists. Empty melds are accepted
  // as well.
  const std::vector<Case> cases{
      {R"({"tile":5,"type":"discard"})", Action::Discard{5}},
      {R"({"type":"discard","tile":5,"note":[1,{"a":null}]})", Action::Discard{5}},
      {R"({"type":1,"tile":5})", Action::Discard{5}},
      {R"({"type":"discard","tile":255})", Action::Discard{255}},
      {R"({"type":"undo_open","tile":3})", Action::UndoOpen{}},
      {R"(["lay",2,[14,15]])", Action::Lay{2, {14, 15}}},
      {R"(["discard",12])", Action::Discard{12}},
      {R"(["return_side"])", Action::ReturnSide{}},
      {R"({"type":"draw","source":{"discard":null}})", Action::Draw{DrawSource::discard}},
      {R"({"type":"draw","source":{"stock":{}}})", Action::Draw{DrawSource::stock}},
      {R"({"type":"open","melds":[[0,1,2],[],[13]]})", Action::Open{{{0, 1, 2}, {}, {13}}}},
      {R"({"type":"timeout","elapsed_ms":4294967295})", Action::Timeout{4294967295u}},
      {R"({"type":"swap_joker","tile":7,"table_index":0})", Action::SwapJoker{0, 7}},
  };
  for (const auto& c : cases) {
    auto r = Action::deserialize(parse(c.text));
    ASSERT_TRUE(r) << c.text << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ActionJson, RefusedForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A nullptr error means that only the refusal matters and the wording is left open. Numbers are
  // strict: 256 and -1 are out of range for a byte, and 5.0 is refused as a float although its
  // value is whole. Arrays must have the exact length, so lay fails with one field too few or one
  // too many.
  const std::vector<Case> cases{
      {R"({"type":"discard"})", "missing field `tile`"},
      {R"({"tile":5})", "missing field `type`"},
      {R"({"type":"discard","tile":5,"tile":6})", "duplicate field `tile`"},
      {R"({"type":"discard","type":"discard","tile":5})", "duplicate field `type`"},
      {R"({"type":"Discard","tile":5})",
       "unknown variant `Discard`, expected one of `draw`, `discard`, `go_out`, `open`, `lay`, `undo_open`, "
       "`return_side`, `swap_joker`, `timeout`"},
      {R"({"type":9})", "invalid value: integer `9`, expected variant index 0 <= i < 9"},
      {R"({"type":"discard","tile":256})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"discard","tile":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"discard","tile":5.0})", "invalid type: floating point `5.0`, expected u8"},
      {R"({"type":"lay"})", "missing field `table_index`"},
      {R"({"type":"lay","tiles":[1]})", "missing field `table_index`"},
      {R"(["lay",2])", nullptr},
      {R"(["lay",2,[14],9])", nullptr},
      {R"([])", "missing field `type`"},
      {R"(["undo_open",1])", nullptr},
      {R"("discard")", nullptr},
      {R"(null)", nullptr},
      {R"({"type":"draw","source":0})", nullptr},
      {R"({"type":"draw","source":"Stock"})", "unknown variant `Stock`, expected `stock` or `discard`"},
      {R"({"type":"draw","source":{}})", nullptr},
      {R"({"type":"draw","source":{"stock":null,"discard":null}})", nullptr},
      {R"({"type":"draw","source":{"stock":1}})", nullptr},
      {R"({"type":"timeout","elapsed_ms":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"open","melds":[[1,2],3]})", nullptr},
      {R"({"tile":256,"type":"bogus"})", nullptr},  // the tag is judged before any field
  };
  for (const auto& c : cases) {
    auto r = Action::deserialize(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    if (c.error) {
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
  // The table row for this input proves only that it is refused. Here the text shows which of its
  // two errors wins.
  auto bad_tag_first = Action::deserialize(parse(R"({"tile":256,"type":"bogus"})"));
  EXPECT_TRUE(bad_tag_first.error().text.starts_with("unknown variant `bogus`"));
}

TEST(ActionJson, NamedTagOnly) {
  EXPECT_TRUE(Action::deserialize_named(parse(R"({"type":"discard","tile":5})")));
  // The index 1 that deserialize accepts is refused here, in the object and in the array form
  // alike. An array that starts with a name still works.
  EXPECT_EQ(Action::deserialize_named(parse(R"({"type":1,"tile":5})")).error().text,
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(Action::deserialize_named(parse(R"([1,5])")).error().text,
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(*Action::deserialize_named(parse(R"(["discard",12])")), Action(Action::Discard{12}));
}

TEST(ActionJson, RoundTripIsCanonical) {
  // One action of each kind, with an empty meld, an empty tile list and the extremes 0 and 255
  // among the values.
  std::vector<Action> all{Action::Draw{DrawSource::discard},
                          Action::Discard{0},
                          Action::GoOut{104},
                          Action::Open{{{1, 2, 3}, {}}},
                          Action::Lay{3, {}},
                          Action::UndoOpen{},
                          Action::ReturnSide{},
                          Action::SwapJoker{255, 9},
                          Action::Timeout{0}};
  for (const auto& a : all) {
    auto back = Action::deserialize(parse(a.to_json()));
    ASSERT_TRUE(back) << a.to_json();
    EXPECT_EQ(*back, a);
    EXPECT_EQ(back->to_json(), a.to_json());
  }
  // Indexes count from zero in the order draw, discard, go_out, open, lay, so 4 is lay. The
  // unknown key x is dropped, and writing puts the keys back in canonical order without spaces.
  auto loose = Action::deserialize(parse(R"( { "tiles" : [ 14 , 15 ] , "x":{}, "type" : 4 , "table_index" : 2 } )"));
  EXPECT_EQ(loose->to_json(), R"({"type":"lay","table_index":2,"tiles":[14,15]})");
}

// The two helpers below edit this text by searching it, so it must stay free of spaces, and no
// value may contain a comma or a brace.
constexpr const char* kSettings =
    R"({"mode":"single","openingScore":101,"openingPairs":5,"pairOpening":true,"doubling":false,)"
    R"("cascadeDoubling":false,"cascadeAmount":1,"pairDoublingAmount":1,"partnerDoubling":false,)"
    R"("turnTimeoutSecs":45,"hands":3,"finishWithOkey":true,"showIndicator":true,"autoSort":true,)"
    R"("showHandCounter":false,"seriesOpenerExtendsPairs":false,"pairOpenerExtendsSeries":false,)"
    R"("openBoth":true,"wrongOpeningPenalty":101,"wrongOpeningMultiplier":10})";

// Swaps the raw text between the key's colon and the next comma or brace. The key must be present.
// As value is pasted unchecked, it can also add keys: 3,"hands":3 in place of 3 makes a duplicate.
std::string settings_with(std::string_view key, std::string_view value) {
  std::string s = kSettings;
  // The quotes and the colon make the search match a whole key and not part of a longer one.
  const std::string k = std::string("\"").append(key) + "\":";
  auto at = s.find(k);
  auto end = s.find_first_of(",}", at + k.size());
  s.replace(at + k.size(), end - at - k.size(), value);
  return s;
}

std::string settings_without(std::string_view key) {
  std::string s = kSettings;
  const std::string k = std::string("\"").append(key) + "\":";
  auto at = s.find(k);
  auto end = s.find_first_of(",}", at + k.size());
  // A key in the middle goes together with the comma after it. For the last key, end is at the
  // closing brace, so the cut starts one earlier, at the comma before the key, and leaves the
  // brace in place.
  if (s[end] == ',')
    s.erase(at, end - at + 1);
  else
    s.erase(at - 1, end - at + 1);
  return s;
}

TEST(SettingsJson, ReadsAndRefuses) {
  auto standard = GameSettings::deserialize(parse(kSettings));
  ASSERT_TRUE(standard);
  EXPECT_EQ(*standard, standard_game_settings());

  // A missing pairOpening reads as true, while other keys, such as hands, are required.
  auto no_pairs_key = GameSettings::deserialize(parse(settings_without("pairOpening")));
  ASSERT_TRUE(no_pairs_key);
  EXPECT_TRUE(no_pairs_key->pairOpening);
  // An absent timeout and a null one both mean no turn limit, and both are written back as an
  // explicit null.
  for (const auto& text : {settings_without("turnTimeoutSecs"), settings_with("turnTimeoutSecs", "null")}) {
    auto s = GameSettings::deserialize(parse(text));
    ASSERT_TRUE(s) << text;
    EXPECT_FALSE(s->turnTimeoutSecs);
    std::string out;
    s->serialize(out);
    EXPECT_NE(out.find(R"("turnTimeoutSecs":null)"), std::string::npos);
  }
  // Reading checks only type and integer range, so 0 gets through here. Whether it makes sense is
  // decided later by validate_settings; the same split lets hands 0 through below.
  auto zero = GameSettings::deserialize(parse(settings_with("turnTimeoutSecs", "0")));
  ASSERT_TRUE(zero);
  EXPECT_EQ(validate_settings(*zero)->text(), "InvalidTimeout(0)");
  auto hands0 = GameSettings::deserialize(parse(settings_with("hands", "0")));
  ASSERT_TRUE(hands0);
  EXPECT_EQ(hands0->hands, 0);
  auto pair_mode = GameSettings::deserialize(parse(settings_with("mode", R"({"pair":null})")));
  ASSERT_TRUE(pair_mode);
  EXPECT_EQ(pair_mode->mode, GameMode::pair);
  // The pasted value closes the mode string and adds an unknown key with nested content, which
  // must be skipped whole.
  auto extra = GameSettings::deserialize(parse(settings_with("mode", R"("single","theme":{"x":[1]})")));
  EXPECT_TRUE(extra);

  struct Case {
    std::string text;
    const char* error;
  };
  // The number's written form counts, not its value, so 101.0 is refused where 101 is accepted,
  // and 0 doesn't stand for false. Variant names are case-sensitive.
  const std::vector<Case> refused{
      {settings_with("hands", "256"), "invalid value: integer `256`, expected u8"},
      {settings_with("hands", "-1"), "invalid value: integer `-1`, expected u8"},
      {settings_with("hands", "3.5"), "invalid type: floating point `3.5`, expected u8"},
      {settings_with("openingScore", "101.0"), "invalid type: floating point `101.0`, expected u32"},
      {settings_with("mode", R"("Pair")"), "unknown variant `Pair`, expected `single` or `pair`"},
      {settings_with("doubling", "0"), "invalid type: integer `0`, expected a boolean"},
      {settings_without("hands"), "missing field `hands`"},
      {settings_with("hands", R"(3,"hands":3)"), "duplicate field `hands`"},
      {settings_with("hands", "999") /* a bad value is reported before a missing key */, nullptr},
      {"7", "invalid type: integer `7`, expected struct GameSettings"},
  };
  for (const auto& c : refused) {
    auto r = GameSettings::deserialize(parse(c.text));
    ASSERT_FALSE(r) << c.text;
    if (c.error) {
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
  std::string bad_then_missing = settings_without("wrongOpeningMultiplier");
  // The 9 is the length of "hands":3 with its quotes. The text now has a value out of range and a
  // missing key, and the bad value must be the one reported.
  bad_then_missing = bad_then_missing.replace(bad_then_missing.find("\"hands\":3"), 9, "\"hands\":300");
  EXPECT_EQ(GameSettings::deserialize(parse(bad_then_missing)).error().text,
            "invalid value: integer `300`, expected u8");
  // Without both `mode` and `hands`, `mode` is named first.
  std::string two_missing = settings_without("mode");
  // Ten characters are cut, one more than the key and its value, so the comma goes too and the
  // text stays valid JSON.
  two_missing = two_missing.replace(two_missing.find("\"hands\":3,"), 10, "");
  EXPECT_EQ(GameSettings::deserialize(parse(two_missing)).error().text, "missing field `mode`");
}

TEST(SettingsJson, ArrayFormKeyOrderAndTree) {
  // Twenty values in declared key order: the tenth, 60, is the turn limit and the last, 20, is
  // wrongOpeningMultiplier.
  const char* array_form =
      R"(["pair",101,5,false,true,true,5,10,true,60,11,false,false,false,true,true,true,false,101,20])";
  auto a = GameSettings::deserialize(parse(array_form));
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->mode, GameMode::pair);
  EXPECT_EQ(a->turnTimeoutSecs, 60u);
  EXPECT_EQ(a->wrongOpeningMultiplier, 20u);
  std::string written;
  a->serialize(written);
  EXPECT_EQ(*GameSettings::deserialize(parse(written)), *a);
  EXPECT_FALSE(GameSettings::deserialize(parse(R"(["pair",101,5])")));
  // Inserting "1," after the bracket shifts the values by one, so an integer stands where mode is
  // expected. Only the first 17 characters are compared, which leaves the rest of the message
  // open.
  EXPECT_EQ(GameSettings::deserialize(parse(std::string(array_form).insert(1, "1,"))).error().text.substr(0, 17),
            "invalid type: int");

  // The command argument visits keys in byte order: `autoSort` is judged before `mode`.
  std::string both_bad = settings_with("mode", R"("x")");
  // The 15 is the length of "autoSort":true. Both autoSort and mode are now wrong, so the error
  // reported shows which key was visited first.
  both_bad = both_bad.replace(both_bad.find("\"autoSort\":true"), 15, "\"autoSort\":1");
  // deserialize takes the keys in the order of the text, where mode comes first.
  EXPECT_TRUE(GameSettings::deserialize(parse(both_bad)).error().text.starts_with("unknown variant `x`"));
  EXPECT_EQ(GameSettings::deserialize_sorted(parse(both_bad)).error().text,
            "invalid type: integer `1`, expected a boolean");

  const std::string tree = json::to_compact(standard_game_settings().to_value());
  // Unlike the text form, which starts with mode, the tree starts with autoSort. It ends with
  // wrongOpeningMultiplier before wrongOpeningPenalty, as M sorts below P.
  EXPECT_TRUE(tree.starts_with(R"({"autoSort":true,"cascadeAmount":1,)")) << tree;
  EXPECT_TRUE(tree.ends_with(R"("wrongOpeningMultiplier":10,"wrongOpeningPenalty":101})")) << tree;
  GameSettings none = standard_game_settings();
  // An unset limit must stay in the tree as a null entry instead of disappearing.
  none.turnTimeoutSecs.reset();
  EXPECT_NE(json::to_compact(none.to_value()).find(R"("turnTimeoutSecs":null)"), std::string::npos);
}

TEST(TileJson, RecordsAndTrees) {
  // The keys are given in the reverse of the array form's order, color then value, to show that
  // objects are read by name.
  auto okey = Okey::deserialize(parse(R"({"value":7,"color":"red"})"));
  ASSERT_TRUE(okey);
  EXPECT_EQ(*okey, (Okey{TileColor::red, 7}));
  EXPECT_EQ(Okey::deserialize(parse(R"({"color":"Red","value":3})")).error().text,
            "unknown variant `Red`, expected one of `red`, `blue`, `black`, `yellow`");
  EXPECT_EQ(Okey::deserialize(parse(R"({"value":3})")).error().text, "missing field `color`");
  EXPECT_EQ(Okey::deserialize(parse(R"({"color":"blue","value":0})"))->value, 0);  // the rules judge it
  EXPECT_EQ(*Okey::deserialize(parse(R"(["yellow",13])")), (Okey{TileColor::yellow, 13}));

  // Three forms of a meld: with jokers, without the jokers key, and as an array of owner, kind and
  // tiles. The last two give an empty joker list. Tile 200 is accepted because only the byte range
  // is checked at this stage.
  auto table = TableMeld::deserialize(
      parse(R"([{"owner":2,"kind":"run","tiles":[2,58,4],"jokers":[{"tile":58,"color":"red","value":4}]},)"
            R"({"owner":1,"kind":"group","tiles":[200,13]},[0,"pair",[0,52]]])"));
  ASSERT_TRUE(table) << table.error().text;
  ASSERT_EQ(table->size(), 3u);
  // The joker entry ties tile 58 to the red 4 it stands for, and that tile is also in the meld's
  // own list.
  EXPECT_EQ((*table)[0].jokers, (std::vector<JokerRep>{{58, TileColor::red, 4}}));
  EXPECT_TRUE((*table)[1].jokers.empty());
  EXPECT_EQ((*table)[1].tiles, (std::vector<TileId>{200, 13}));
  EXPECT_EQ((*table)[2], (TableMeld{0, MeldKind::pair, {0, 52}, {}}));
  std::string written;
  // Writing fills in the defaults, so the comparison must be between melds and not between texts.
  append_table(written, *table);
  EXPECT_EQ(*TableMeld::deserialize(parse(written)), *table);
  // An owner of 256 doesn't fit a byte and "Run" isn't the lowercase name. One bad meld refuses
  // the table.
  EXPECT_FALSE(TableMeld::deserialize(parse(R"([{"owner":256,"kind":"run","tiles":[]}])")));
  EXPECT_FALSE(TableMeld::deserialize(parse(R"([{"owner":1,"kind":"Run","tiles":[]}])")));
  EXPECT_EQ(TableMeld::deserialize(parse(R"([{"owner":1,"tiles":[]}])")).error().text, "missing field `kind`");

  // Byte order applies at both levels: jokers comes before kind in the meld, and color before tile
  // in the joker entry.
  EXPECT_EQ(json::to_compact((*table)[0].to_value()),
            R"({"jokers":[{"color":"red","tile":58,"value":4}],"kind":"run","owner":2,"tiles":[2,58,4]})");
  EXPECT_EQ(json::to_compact(okey->to_value()), R"({"color":"red","value":7})");
  EXPECT_EQ(json::to_compact(to_value(TileColor::black)), R"("black")");
  EXPECT_EQ(json::to_compact(tile_list_to_value({0, 13, 26})), "[0,13,26]");
  EXPECT_EQ(*deserialize_meld_list(parse("[[0,1,2],[13,26,39]]")),
            (std::vector<std::vector<TileId>>{{0, 1, 2}, {13, 26, 39}}));
  // One tile out of range refuses the whole list; the valid 1 isn't kept.
  EXPECT_FALSE(deserialize_tile_list(parse("[1,256]")));
}

TEST(NoteJson, ReadsTreeAndText) {
  // An empty want means the text must be refused. The error is compared only where one is given.
  struct Case {
    const char* text;
    std::optional<Note> want;
    const char* error = nullptr;
  };
  // In object form a missing discarder equals null, but the array form needs its place filled:
  // ["wrong_opening",0,101,0] is one value short and is refused. Objects ignore keys their kind
  // doesn't use, whatever the type, so a timeout may carry a text penalty and none may carry a
  // seat, yet ["none",1] is refused for its extra element. The kinds have the indexes 0 to 2, so 3
  // fails.
  const std::vector<Case> cases{
      {R"({"kind":"none","seat":9})", Note{}},
      {R"({"kind":0})", Note{}},
      {R"(["none"])", Note{}},
      {R"(["none",1])", std::nullopt},
      {R"({"kind":1,"seat":2,"penalty":101,"discarder_penalty":0})", Note::WrongOpening{2, 101, std::nullopt, 0}},
      {R"({"kind":"wrong_opening","seat":2,"penalty":101,"discarder":null,"discarder_penalty":0})",
       Note::WrongOpening{2, 101, std::nullopt, 0}},
      {R"({"discarder":1,"discarder_penalty":90,"kind":"wrong_opening","penalty":101,"seat":0,"x":[]})",
       Note::WrongOpening{0, 101, 1, 90}},
      {R"(["wrong_opening",0,101,null,0])", Note::WrongOpening{0, 101, std::nullopt, 0}},
      {R"(["wrong_opening",0,101,0])", std::nullopt},
      {R"({"kind":"wrong_opening","seat":0})", std::nullopt, "missing field `penalty`"},
      {R"({"kind":"wrong_opening","penalty":1,"discarder_penalty":0})", std::nullopt, "missing field `seat`"},
      {R"({"kind":"timeout","seat":3,"penalty":"x"})", Note::Timeout{3}},
      {R"({"kind":"timeout"})", std::nullopt, "missing field `seat`"},
      {R"({"seat":1})", std::nullopt, "missing field `kind`"},
      {R"({"kind":"timeout","seat":256})", std::nullopt, "invalid value: integer `256`, expected u8"},
      {R"({"kind":3})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Note::deserialize(parse(c.text));
    // The check on r must stop the test before *r or r.error() is read, since only one of the two
    // exists.
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text;
      EXPECT_EQ(*r, *c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      if (c.error) {
        EXPECT_EQ(r.error().text, c.error) << c.text;
      }
    }
  }
  const Note w = Note::WrongOpening{0, 101, std::nullopt, 0};
  // The tree puts kind among the other keys in byte order and keeps an unset discarder as null.
  EXPECT_EQ(json::to_compact(w.to_value()),
            R"({"discarder":null,"discarder_penalty":0,"kind":"wrong_opening","penalty":101,"seat":0})");
  EXPECT_EQ(json::to_compact(Note().to_value()), R"({"kind":"none"})");
  EXPECT_EQ(json::to_compact(Note(Note::Timeout{2}).to_value()), R"({"kind":"timeout","seat":2})");
  std::string written;
  // The text form has to be readable by deserialize again, with the unset discarder surviving the
  // trip.
  w.serialize(written);
  EXPECT_EQ(*Note::deserialize(parse(written)), w);
}

TEST(RoundStateJson, WrittenStateParsesAsCanonicalJson) {
  // A dealt round gives a full state to write, with no need to fill in the fields by hand.
  auto st = deal(Seed{}, 1);
  const std::string text = st->to_json();
  auto tree = json::parse(text);
  ASSERT_TRUE(tree);
  // Printing the parsed tree must give back the same bytes, so to_json may add no spaces and must
  // write numbers and strings as the JSON writer does.
  EXPECT_EQ(json::to_compact(*tree), text);
  std::vector<std::string> keys;
  for (const auto& m : tree->as_object()) keys.push_back(m.key);
  // Compares names and order together, so adding, dropping, renaming or moving a top-level key
  // fails here and the list must be changed with it.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "version",        "okey",         "indicator",       "hands",          "stock",      "discards",
                      "discard_owners", "table",        "opened",          "opened_value",   "turn",       "phase",
                      "side",           "side_used",    "must_draw_stock", "last_discarder", "winner",     "penalties",
                      "faults",         "finish_bonus", "hand_finish",     "last_note",      "turn_hidden"}));
}

}  // namespace
