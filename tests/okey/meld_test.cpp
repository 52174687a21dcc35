#include <gtest/gtest.h>

#include "okey/meld.hpp"
#include "okey_fixtures.hpp"

namespace {

using namespace okey_test;
using Kind = MeldError::Kind;

TEST(Tiles, ColourAndValueFollowFromTheId) {
  struct Case {
    TileId id;
    TileColor color;
    int value;
  };
  for (auto c : {Case{0, TileColor::red, 1}, Case{12, TileColor::red, 13}, Case{13, TileColor::blue, 1},
                 Case{51, TileColor::yellow, 13}, Case{52, TileColor::red, 1}, Case{103, TileColor::yellow, 13}}) {
    EXPECT_EQ(tile_color(c.id), c.color) << int(c.id);
    EXPECT_EQ(tile_value(c.id), c.value) << int(c.id);
  }
  EXPECT_TRUE(is_false_joker(104));
  EXPECT_TRUE(is_false_joker(105));
  EXPECT_FALSE(is_false_joker(103));

  const Okey blue7{TileColor::blue, 7};
  EXPECT_TRUE(is_okey_joker(19, blue7));
  EXPECT_TRUE(is_okey_joker(71, blue7));
  EXPECT_FALSE(is_okey_joker(104, blue7));
  EXPECT_TRUE(is_wild(104, blue7));

  EXPECT_EQ(okey_from_indicator(R(13)), (Okey{TileColor::red, 1}));
  EXPECT_EQ(okey_from_indicator(K(12, 1)), (Okey{TileColor::black, 13}));
  EXPECT_EQ(okey_from_indicator(Y(1)), (Okey{TileColor::yellow, 2}));
}

TEST(Tiles, BotOrderByConnectionThenHigherValue) {
  // Hand red 5, red 5 (other copy), red 7, blue 5 under the okey black 1.
  const std::vector<TileId> hand{4, 56, 6, 17};
  const Okey okey{TileColor::black, 1};
  EXPECT_EQ(bot_connection_score(hand, okey, 4), 3u);
  EXPECT_EQ(bot_connection_score(hand, okey, 6), 2u);  // red 5 twice, by colour within 2
  EXPECT_EQ(bot_connection_score(hand, okey, 104), 0u);
  EXPECT_TRUE(bot_tile_less(hand, okey, 104, 4));      // score 0 before score 3
  EXPECT_TRUE(bot_tile_less(hand, okey, R(13), 104));  // equal score: the higher value first
  EXPECT_FALSE(bot_tile_less(hand, okey, 104, R(13)));
  EXPECT_TRUE(bot_tile_less(hand, okey, 6, 4));
}

TEST(Tiles, WritersAreCompactAndOrdered) {
  std::string out;
  TableMeld m{2, MeldKind::run, {2, 58, 4}, {{58, TileColor::red, 4}}};
  m.serialize(out);
  EXPECT_EQ(out, R"({"owner":2,"kind":"run","tiles":[2,58,4],"jokers":[{"tile":58,"color":"red","value":4}]})");
  out.clear();
  TableMeld{0, MeldKind::pair, {0, 52}, {}}.serialize(out);
  EXPECT_EQ(out, R"({"owner":0,"kind":"pair","tiles":[0,52],"jokers":[]})");
  out.clear();
  Okey{TileColor::yellow, 13}.serialize(out);
  EXPECT_EQ(out, R"({"color":"yellow","value":13})");
}

// Okey red 9 unless a case says otherwise; O1 and O2 are the two red 9 tiles.
constexpr TileId O1 = R(9), O2 = R(9, 1);

struct MeldCase {
  const char* name;
  std::vector<TileId> tiles;
  std::vector<JokerRep> recorded;
  // expected success
  std::optional<MeldKind> kind;
  std::uint32_t points = 0;
  std::vector<JokerRep> jokers;
  // or expected failure
  MeldError error{};
};

TEST(MeldEvaluation, Table) {
  const Okey okey{TileColor::red, 9};
  std::vector<TileId> all_blue;
  for (int v = 1; v <= 13; ++v) all_blue.push_back(B(v));
  std::vector<TileId> fourteen = all_blue;
  fourteen.push_back(K(1));

  const std::vector<MeldCase> cases{
      {"empty", {}, {}, std::nullopt, 0, {}, MeldError::size(0)},
      {"one tile", {B(1)}, {}, std::nullopt, 0, {}, MeldError::size(1)},
      {"fourteen", fourteen, {}, std::nullopt, 0, {}, MeldError::size(14)},
      {"thirteen blue", all_blue, {}, MeldKind::run, 91, {}, {}},
      {"same id twice in a pair", {B(5), B(5)}, {}, std::nullopt, 0, {}, MeldError::of(Kind::Duplicate)},
      {"two copies of blue 5", {B(5), B(5, 1)}, {}, MeldKind::pair, 10, {}, {}},
      {"no wrap", {R(12), R(13), R(1)}, {}, std::nullopt, 0, {}, MeldError::of(Kind::NotRun)},
      {"okey fills a gap", {B(5), O1, B(7)}, {}, MeldKind::run, 18, {{O1, TileColor::blue, 6}}, {}},
      {"okey extends upward", {B(5), B(6), O1}, {}, MeldKind::run, 18, {{O1, TileColor::blue, 7}}, {}},
      {"run moved down at 13", {B(12), B(13), O1}, {}, MeldKind::run, 36, {{O1, TileColor::blue, 11}}, {}},
      {"group with okey", {B(5), K(5), O1}, {}, MeldKind::group, 15, {{O1, TileColor::red, 5}}, {}},
      {"four colours", {R(5), B(5), K(5), Y(5)}, {}, MeldKind::group, 20, {}, {}},
      {"five fives", {R(5), B(5), K(5), Y(5), B(5, 1)}, {}, std::nullopt, 0, {}, MeldError::of(Kind::NotGroup)},
      {"repeated value in one colour", {B(3), B(4), B(4, 1)}, {}, std::nullopt, 0, {}, MeldError::of(Kind::NotRun)},
      {"mixed colours and values", {B(3), K(4), O1}, {}, std::nullopt, 0, {}, MeldError::of(Kind::NotGroup)},
      {"false joker plays as okey face", {FJ1, R(10), R(11)}, {}, MeldKind::run, 30, {}, {}},
      {"false joker with okey", {FJ1, O1}, {}, MeldKind::pair, 18, {{O1, TileColor::red, 9}}, {}},
      {"two okeys", {O1, O2}, {}, MeldKind::pair, 18, {{O1, TileColor::red, 9}, {O2, TileColor::red, 9}}, {}},
      {"not a pair", {B(5), K(5)}, {}, std::nullopt, 0, {}, MeldError::of(Kind::NotPair)},
      {"okey pairs a face", {K(2), O2}, {}, MeldKind::pair, 4, {{O2, TileColor::black, 2}}, {}},
      {"both okeys extend a false joker",
       {O1, O2, FJ1},
       {},
       MeldKind::run,
       30,
       {{O1, TileColor::red, 10}, {O2, TileColor::red, 11}},
       {}},
      {"recorded joker keeps its face",
       {B(5), O1, B(7), B(8)},
       {{O1, TileColor::blue, 6}},
       MeldKind::run,
       26,
       {{O1, TileColor::blue, 6}},
       {}},
      {"recorded face blocks its value",
       {R(3), O1, R(5), R(4)},
       {{O1, TileColor::red, 4}},
       std::nullopt,
       0,
       {},
       MeldError::of(Kind::NotRun)},
      {"recorded reps of absent tiles are dropped",
       {B(1), B(2), B(3)},
       {{O1, TileColor::blue, 4}},
       MeldKind::run,
       6,
       {},
       {}},
      {"new assignments before recorded ones",
       {O2, K(5), O1, B(5)},
       {{O1, TileColor::red, 5}},
       MeldKind::group,
       20,
       {{O2, TileColor::yellow, 5}, {O1, TileColor::red, 5}},
       {}},
  };
  for (const auto& c : cases) {
    auto r = evaluate_meld(c.tiles, okey, c.recorded);
    if (c.kind) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(r->kind, *c.kind) << c.name;
      EXPECT_EQ(r->points, c.points) << c.name;
      EXPECT_EQ(r->jokers, c.jokers) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().text();
    }
  }
}

TEST(MeldEvaluation, OpeningRules) {
  const Okey okey{TileColor::red, 9};
  using OK = OpeningError::Kind;
  const std::vector<TileId> y10_13{Y(10), Y(11), Y(12), Y(13)};  // 46
  const std::vector<TileId> k10_13{K(10), K(11), K(12), K(13)};  // 46
  const std::vector<TileId> b2_4{B(2), B(3), B(4)};              // 9
  const std::vector<TileId> b1_3{B(1), B(2), B(3)};              // 6
  std::vector<std::vector<TileId>> five_pairs;
  for (int v = 1; v <= 5; ++v) five_pairs.push_back({B(v), B(v, 1)});
  const std::vector<std::vector<TileId>> four_pairs(five_pairs.begin(), five_pairs.begin() + 4);
  // Two runs worth 60 and three pairs of tens worth 60 (the okey stands for black 10).
  const std::vector<std::vector<TileId>> mixed{
      {Y(9), Y(10), Y(11)}, {K(9), K(10), K(11)}, {B(10), B(10, 1)}, {R(10), R(10, 1)}, {K(10, 1), R(9)}};

  struct Case {
    const char* name;
    std::vector<std::vector<TileId>> melds;
    bool pairOpening = true, openBoth = true;
    std::optional<OpenedKind> kind;  // success
    OK error = OK::NoMelds;          // or failure
    std::uint32_t value = 0, required = 0;
    std::size_t index = 0;
  };
  const std::vector<Case> cases{
      {"exactly 101", {y10_13, k10_13, b2_4}, true, true, OpenedKind::series},
      {"98 points", {y10_13, k10_13, b1_3}, true, true, std::nullopt, OK::ScoreTooLow, 98, 101},
      {"no melds", {}, true, true, std::nullopt, OK::NoMelds},
      {"second meld broken", {y10_13, {R(1), B(2), K(3)}}, true, true, std::nullopt, OK::Meld, 0, 0, 1},
      {"five pairs", five_pairs, true, true, OpenedKind::pairs},
      {"four pairs", four_pairs, true, true, std::nullopt, OK::TooFewPairs, 4, 5},
      {"pairs off", four_pairs, false, true, std::nullopt, OK::PairsNotAllowed},
      {"combined", mixed, true, true, OpenedKind::combined},
      {"mixed off", mixed, true, false, std::nullopt, OK::MixedNotAllowed},
      {"combined too low",
       {{Y(1), Y(2), Y(3)}, {K(5), K(5, 1)}},
       true,
       true,
       std::nullopt,
       OK::CombinedTooLow,
       16,
       101},
  };
  for (const auto& c : cases) {
    GameSettings s = standard_game_settings();
    s.pairOpening = c.pairOpening;
    s.openBoth = c.openBoth;
    auto r = evaluate_opening(c.melds, okey, s);
    if (c.kind) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->kind, *c.kind) << c.name;
      EXPECT_EQ(r->melds.size(), c.melds.size()) << c.name;
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.error) << c.name;
    EXPECT_EQ(r.error().value, c.value) << c.name;
    EXPECT_EQ(r.error().required, c.required) << c.name;
    EXPECT_EQ(r.error().index, c.index) << c.name;
  }
  auto second = evaluate_opening({y10_13, {R(1), B(2), K(3)}}, okey, standard_game_settings());
  EXPECT_EQ(second.error().meld_error.kind, Kind::NotGroup);
}

}  // namespace
