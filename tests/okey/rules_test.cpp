#include <gtest/gtest.h>

#include <functional>

#include "okey/rules.hpp"
#include "okey_fixtures.hpp"

namespace {

using namespace okey_test;
using RK = RuleError::Kind;

// Okey red 9 (indicator: the second red 8); O1 and O2 are the two okey tiles.
constexpr TileId O1 = R(9), O2 = R(9, 1);

std::expected<RoundState, RuleError> play(const RoundState& st, Seat seat, Action a,
                                          const RulesSettings& rules = default_rules()) {
  return apply_action(st, seat, std::move(a), rules);
}

// Seat 0 to move in the discard phase, seat 1 has opened earlier with a group of 7s.
Board opened_others() {
  Board b;
  b.st.table.push_back(TableMeld{1, MeldKind::group, {B(7, 1), K(7, 1), Y(7, 1)}, {}});
  b.st.opened[1] = OpenedKind::series;
  b.st.opened_value[1] = 21;
  return b;
}

// ---- apply_action and invariants ----------------------------------------------------------------

TEST(ApplyAction, RefusalOrderAndNoTrace) {
  Board b;
  b.hand(0, {B(1), B(2), B(3)}).hand(1, {K(1)});
  RoundState st = b.seal();
  st.last_note = Note::Timeout{3};
  const RoundState before = st;

  EXPECT_EQ(play(st, 7, Action::Discard{B(1)}).error(), RK::BadSeat);
  EXPECT_EQ(play(st, 1, Action::Discard{K(1)}).error(), RK::NotYourTurn);
  EXPECT_EQ(play(st, 1, Action::Timeout{999999}).error(), RK::NotYourTurn);
  EXPECT_EQ(play(st, 0, Action::Discard{Y(5)}).error(), RK::TileNotInHand);
  EXPECT_EQ(st, before);

  RoundState finished = st;
  finished.phase = TurnPhase::finished;
  EXPECT_EQ(play(finished, 7, Action::Draw{}).error(), RK::RoundFinished);
  EXPECT_EQ(play(finished, 1, Action::Timeout{0}).error(), RK::RoundFinished);

  auto next = play(st, 0, Action::Discard{B(2)});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->version, st.version + 1);
  EXPECT_TRUE(next->last_note.is<Note::None>());  // reset before the step
  EXPECT_EQ(st, before);
}

TEST(ApplyAction, StepRefusalsKeepState) {
  Board b;
  b.hand(0, {B(1), B(2)});
  RoundState st = b.seal();
  st.phase = TurnPhase::draw;
  const RoundState before = st;
  EXPECT_EQ(play(st, 0, Action::Discard{B(1)}).error(), RK::WrongPhase);
  EXPECT_EQ(play(st, 0, Action::Draw{DrawSource::discard}).error(), RK::DiscardPileEmpty);
  EXPECT_EQ(play(st, 0, Action::Timeout{1000}).error(), RK::TimerNotExpired);
  EXPECT_EQ(st, before);
}

TEST(Invariants, PrecedenceAndTexts) {
  struct Case {
    const char* name;
    std::function<void(RoundState&)> change;
    const char* text;  // nullptr: sound
  };
  auto move_stock_to = [](RoundState& st, Seat s, int n) {
    for (int i = 0; i < n; ++i) {
      st.hands[s].push_back(st.stock.back());
      st.stock.pop_back();
    }
  };
  const std::vector<Case> cases{
      {"sound", [](RoundState&) {}, nullptr},
      {"23 tiles", [&](RoundState& st) { move_stock_to(st, 1, 22); }, "el boyutu"},
      {"22 tiles", [&](RoundState& st) { move_stock_to(st, 1, 21); }, nullptr},
      {"duplicate in an earlier hand wins",
       [&](RoundState& st) {
         move_stock_to(st, 1, 22);
         st.hands[0].push_back(st.hands[0].front());
       },
       "taş birden fazla yerde"},
      {"indicator in a hand", [](RoundState& st) { st.hands[2].push_back(st.indicator); }, "taş birden fazla yerde"},
      {"tile twice in the stock", [](RoundState& st) { st.stock.push_back(st.stock.front()); },
       "taş birden fazla yerde"},
      {"owner 4 before the count",
       [](RoundState& st) {
         st.table.push_back(TableMeld{4, MeldKind::run, {}, {}});
         st.stock.pop_back();
       },
       "meld sahibi"},
      {"a tile lost", [](RoundState& st) { st.stock.pop_back(); }, "taş sayısı"},
      {"a tile outside the set", [](RoundState& st) { st.hands[3].push_back(200); }, "taş sayısı"},
      {"okey does not follow the indicator", [](RoundState& st) { st.okey.value = 10; }, "okey göstergeyle uyuşmuyor"},
      {"false joker as indicator",
       [](RoundState& st) {
         std::erase(st.stock, TileId{104});
         st.stock.push_back(st.indicator);
         st.indicator = 104;
       },
       "okey göstergeyle uyuşmuyor"},
      {"turn 4", [](RoundState& st) { st.turn = 4; }, "sıra"},
      {"opened without a meld", [](RoundState& st) { st.opened[2] = OpenedKind::pairs; },
       "açılmış ama masada meld yok"},
      {"side tile not in the hand", [](RoundState& st) { st.side = st.stock.front(); },
       "yan taş elde değil ya da faz uyuşmuyor"},
      {"side tile in hand", [](RoundState& st) { st.side = st.hands[0].front(); }, nullptr},
      {"side tile in hand while drawing",
       [](RoundState& st) {
         st.side = st.hands[0].front();
         st.phase = TurnPhase::draw;
       },
       "yan taş elde değil ya da faz uyuşmuyor"},
      {"side tile absent while drawing", [](RoundState& st) { st.phase = TurnPhase::draw; }, nullptr},
  };
  for (const auto& c : cases) {
    Board b;
    b.hand(0, {B(1), B(2), B(3)}).hand(1, {K(1)}).hand(2, {K(2)}).hand(3, {K(3)});
    RoundState st = b.seal();
    c.change(st);
    auto r = check_invariants(st);
    if (!c.text) {
      EXPECT_FALSE(r) << c.name << ": " << r->text();
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->kind, RK::InvariantBroken) << c.name;
      EXPECT_EQ(r->detail, c.text) << c.name;
    }
  }
}

TEST(Invariants, SideTileOnTheTable) {
  Board b = opened_others();
  b.st.table.push_back(TableMeld{0, MeldKind::run, {B(1), B(2), B(3)}, {}});
  b.st.opened[0] = OpenedKind::series;
  b.hand(0, {K(5)});
  RoundState st = b.seal();
  st.side = B(2);
  EXPECT_TRUE(check_invariants(st));  // not used yet: must be in the hand
  st.side_used = true;
  EXPECT_FALSE(check_invariants(st));
  st.phase = TurnPhase::finished;
  EXPECT_FALSE(check_invariants(st));
  st.phase = TurnPhase::draw;
  EXPECT_TRUE(check_invariants(st));
}

TEST(SharedSteps, TakeFromHandAndSnapshot) {
  RoundState st;
  st.hands[0] = {5, 9, 12, 40};
  ASSERT_TRUE(take_from_hand(st, 9));
  EXPECT_EQ(st.hands[0], (std::vector<TileId>{5, 40, 12}));
  EXPECT_EQ(take_from_hand(st, 9).error(), RK::TileNotInHand);

  st.table.push_back(TableMeld{0, MeldKind::pair, {1, 53}, {}});
  remember_turn_start(st);
  st.table.push_back(TableMeld{0, MeldKind::pair, {2, 54}, {}});
  st.opened[0] = OpenedKind::pairs;
  remember_turn_start(st);
  ASSERT_TRUE(st.turn_hidden);
  EXPECT_EQ(st.turn_hidden->table.size(), 1u);
  EXPECT_FALSE(st.turn_hidden->opened);
}

// ---- Drawing, the side tile, discarding and going out -------------------------------------------

TEST(TurnSteps, DrawingAndTheSideTile) {
  Board b;
  b.hand(0, {B(1)}).hand(1, {K(1), K(2)});
  b.st.discards = {Y(4), Y(7)};
  b.st.discard_owners = {3, 0};
  b.st.last_discarder = 0;
  b.st.turn = 1;
  b.st.phase = TurnPhase::draw;
  RoundState st = b.seal();

  auto side = play(st, 1, Action::Draw{DrawSource::discard});
  ASSERT_TRUE(side);
  EXPECT_EQ(side->side, Y(7));
  EXPECT_EQ(side->hands[1].back(), Y(7));
  EXPECT_EQ(side->discard_owners, (std::vector<std::uint8_t>{3}));

  auto back = play(*side, 1, Action::ReturnSide{});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->discards.back(), Y(7));
  EXPECT_EQ(back->discard_owners.back(), 0);  // the seat whose discard was taken
  EXPECT_EQ(back->phase, TurnPhase::draw);
  EXPECT_TRUE(back->must_draw_stock);
  EXPECT_FALSE(back->side);
  EXPECT_EQ(play(*back, 1, Action::Draw{DrawSource::discard}).error(), RK::MustDrawStock);
  auto from_stock = play(*back, 1, Action::Draw{DrawSource::stock});
  ASSERT_TRUE(from_stock);
  EXPECT_EQ(from_stock->hands[1].back(), st.stock.back());
  EXPECT_TRUE(from_stock->must_draw_stock);  // stays until the turn passes

  const RuleError none_to_return = RuleError::invalid_lay("geri bırakılacak yan taş yok");
  EXPECT_EQ(play(*from_stock, 1, Action::ReturnSide{}).error(), none_to_return);
  RoundState used = *side;
  used.side_used = true;
  EXPECT_EQ(play(used, 1, Action::ReturnSide{}).error(), none_to_return);
  EXPECT_EQ(play(st, 1, Action::ReturnSide{}).error(), RK::WrongPhase);
}

TEST(TurnSteps, DrawFromAnEmptyStockEndsTheHand) {
  Board b;
  b.hand(0, {B(1)}).hand(1, {K(1)});
  b.st.turn = 1;
  b.st.phase = TurnPhase::draw;
  RoundState st = b.seal();
  st.discards = st.stock;  // every other tile on the discard pile
  st.stock.clear();
  auto r = play(st, 1, Action::Draw{DrawSource::stock});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, TurnPhase::finished);
  EXPECT_FALSE(r->winner);
  EXPECT_EQ(r->hands[1].size(), 1u);
  EXPECT_EQ(r->penalties, (std::array<std::uint32_t, 4>{101, 101, 101, 101}));
}

TEST(TurnSteps, Discarding) {
  Board b;
  b.hand(0, {B(1), B(2), B(3), B(4)});
  b.st.discards = {K(7)};  // no owner recorded
  RoundState st = b.seal();
  auto r = play(st, 0, Action::Discard{B(2)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hands[0], (std::vector<TileId>{B(1), B(4), B(3)}));
  EXPECT_EQ(r->discards, (std::vector<TileId>{K(7), B(2)}));
  EXPECT_EQ(r->discard_owners, (std::vector<std::uint8_t>{255, 0}));
  EXPECT_EQ(r->last_discarder, 0);
  EXPECT_EQ(r->turn, 1);
  EXPECT_EQ(r->phase, TurnPhase::draw);

  RoundState one = st;
  one.stock.insert(one.stock.end(), one.hands[0].begin() + 1, one.hands[0].end());
  one.hands[0].resize(1);
  EXPECT_EQ(play(one, 0, Action::Discard{B(1)}).error(), RK::NotFinishable);
}

TEST(TurnSteps, DiscardingWithAnUnusedSideTileIsAWrongOpening) {
  Board b;
  b.hand(0, {B(1), B(2), Y(7)});
  b.st.side = Y(7);
  b.st.last_discarder = 3;
  RoundState st = b.seal();
  EXPECT_EQ(play(st, 0, Action::Discard{K(1)}).error(), RK::TileNotInHand);  // tile check first
  auto r = play(st, 0, Action::Discard{B(1)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hands[0], (std::vector<TileId>{B(1), B(2)}));
  EXPECT_EQ(r->discards.back(), Y(7));
  EXPECT_EQ(r->discard_owners.back(), 3);
  EXPECT_EQ(r->phase, TurnPhase::draw);
  EXPECT_TRUE(r->must_draw_stock);
  EXPECT_EQ(r->turn, 0);
  EXPECT_EQ(r->faults, (std::array<std::uint32_t, 4>{101, 0, 0, 70}));
  EXPECT_EQ(r->last_note, Note(Note::WrongOpening{0, 101, 3, 70}));
  EXPECT_EQ(play(st, 0, Action::GoOut{B(1)})->last_note, r->last_note);
}

TEST(TurnSteps, GoingOut) {
  Board b = opened_others();
  b.hand(1, {K(4)}).hand(0, {B(1), B(2)});
  b.st.turn = 1;
  RoundState st = b.seal();
  RulesSettings no_wild = default_rules();
  no_wild.settings.finishWithOkey = false;

  auto r = play(st, 1, Action::GoOut{K(4)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->winner, 1);
  EXPECT_EQ(r->phase, TurnPhase::finished);
  EXPECT_EQ(r->discards.back(), K(4));
  EXPECT_EQ(r->discard_owners.back(), 1);
  EXPECT_EQ(r->finish_bonus, 101u);
  EXPECT_EQ(r->penalties, (std::array<std::uint32_t, 4>{303, 0, 303, 303}));
  EXPECT_EQ(play(*r, 1, Action::Discard{K(4)}).error(), RK::RoundFinished);

  auto same = play(st, 1, Action::Discard{K(4)});  // the only tile: handled as going out
  ASSERT_TRUE(same);
  EXPECT_EQ(same->winner, 1);

  RoundState two = st;
  two.hands[1].push_back(O1);
  std::erase(two.stock, O1);
  EXPECT_EQ(play(two, 1, Action::GoOut{O1}, no_wild).error(), RK::WildFinishDisabled);  // before NotFinishable
  EXPECT_EQ(play(two, 1, Action::GoOut{O1}).error(), RK::NotFinishable);
  EXPECT_EQ(play(st, 0, Action::GoOut{B(1)}).error(), RK::NotYourTurn);
}

// ---- Opening -------------------------------------------------------------------------------------

const std::vector<std::vector<TileId>> k91{{R(10), R(11), R(12), R(13)}, {B(13), K(13), Y(13)}, {B(1), O1, B(3)}};
const std::vector<std::vector<TileId>> k122{
    {Y(10), Y(11), Y(12), Y(13)}, {K(10), K(11), K(12), K(13)}, {B(9), B(10), B(11)}};

std::vector<TileId> tiles_of(const std::vector<std::vector<TileId>>& melds, std::vector<TileId> extra = {}) {
  for (const auto& m : melds) extra.insert(extra.end(), m.begin(), m.end());
  return extra;
}

TEST(Opening, FailedOpeningIsCharged) {
  Board b;
  b.hand(0, tiles_of(k91, {K(2)}));
  RoundState st = b.seal();
  auto r = play(st, 0, Action::Open{k91});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last_note, Note(Note::WrongOpening{0, 101, std::nullopt, 0}));
  EXPECT_EQ(r->faults[0], 101u);
  EXPECT_EQ(r->hands[0], st.hands[0]);
  EXPECT_FALSE(r->opened[0]);
  EXPECT_EQ(r->phase, TurnPhase::discard);
  EXPECT_TRUE(r->table.empty());
  auto again = play(*r, 0, Action::Open{});  // an empty opening is a wrong opening too
  ASSERT_TRUE(again);
  EXPECT_EQ(again->faults[0], 202u);
}

TEST(Opening, SideTileMustBeInTheOpening) {
  Board b(Okey{TileColor::black, 1});
  b.hand(0, tiles_of(k122, {R(9), B(2)}));
  b.st.side = R(9);
  b.st.last_discarder = 1;
  RoundState st = b.seal();
  auto r = play(st, 0, Action::Open{k122});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last_note, Note(Note::WrongOpening{0, 101, 1, 90}));
  EXPECT_EQ(r->faults, (std::array<std::uint32_t, 4>{101, 90, 0, 0}));
  EXPECT_EQ(r->discards.back(), R(9));
  EXPECT_EQ(r->discard_owners.back(), 1);
  EXPECT_TRUE(r->must_draw_stock);
  EXPECT_EQ(r->phase, TurnPhase::draw);
  EXPECT_EQ(std::count(r->hands[0].begin(), r->hands[0].end(), R(9)), 0);
  EXPECT_TRUE(r->table.empty());

  // A wild side tile charges the discarder wild points times the multiplier.
  RoundState wild = st;
  const TileId okey_tile = K(1);
  std::erase(wild.stock, okey_tile);
  wild.stock.push_back(R(9));
  std::replace(wild.hands[0].begin(), wild.hands[0].end(), R(9), okey_tile);
  wild.side = okey_tile;
  RulesSettings x20 = default_rules();
  x20.settings.wrongOpeningMultiplier = 20;
  auto w = play(wild, 0, Action::Open{k122}, x20);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->faults[1], 2020u);

  // Using the side tile in a sound opening marks it used.
  auto melds = k122;
  melds[2] = {R(8), R(9), R(10)};
  RoundState uses = st;
  for (TileId t : {R(8), R(10)}) {
    std::erase(uses.stock, t);
    uses.hands[0].push_back(t);
  }
  auto u = play(uses, 0, Action::Open{melds});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->opened[0], OpenedKind::series);
  EXPECT_EQ(u->opened_value[0], 119u);
  EXPECT_TRUE(u->side_used);
  EXPECT_EQ(u->side, R(9));
}

TEST(Opening, KindsAndValues) {
  Board pb;
  std::vector<std::vector<TileId>> pairs;
  for (int v = 1; v <= 5; ++v) pairs.push_back({B(v), B(v, 1)});
  pb.hand(0, tiles_of(pairs, {K(2)}));
  RoundState ps = pb.seal();

  auto p = play(ps, 0, Action::Open{pairs});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->opened[0], OpenedKind::pairs);
  EXPECT_EQ(p->opened_value[0], 5u);
  EXPECT_EQ(p->table.size(), 5u);
  EXPECT_EQ(p->table[0], (TableMeld{0, MeldKind::pair, {B(1), B(1, 1)}, {}}));
  ASSERT_TRUE(p->turn_hidden);
  EXPECT_FALSE(p->turn_hidden->opened);

  const std::vector<std::vector<TileId>> four(pairs.begin(), pairs.begin() + 4);
  EXPECT_TRUE(play(ps, 0, Action::Open{four})->last_note.is<Note::WrongOpening>());
  RulesSettings no_pairs = default_rules();
  no_pairs.settings.pairOpening = false;
  EXPECT_TRUE(play(ps, 0, Action::Open{pairs}, no_pairs)->last_note.is<Note::WrongOpening>());

  Board b;
  b.hand(0, tiles_of(k122, {K(5), K(5, 1), K(2)}));
  RoundState st = b.seal();
  auto mixed = k122;
  mixed.push_back({K(5), K(5, 1)});
  auto c = play(st, 0, Action::Open{mixed});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->opened[0], OpenedKind::combined);
  EXPECT_EQ(c->opened_value[0], 132u);
  RulesSettings no_both = default_rules();
  no_both.settings.openBoth = false;
  EXPECT_TRUE(play(st, 0, Action::Open{mixed}, no_both)->last_note.is<Note::WrongOpening>());

  // Removal moves the hand's last tile into each freed place.
  Board small;
  small.hand(0, {B(1), K(7), B(2), K(8), B(3), K(9)});
  RoundState s2 = small.seal();
  std::vector<std::vector<TileId>> two{{B(1), B(2), B(3)}};
  RulesSettings low = default_rules();
  low.settings.openingScore = 6;
  auto o = play(s2, 0, Action::Open{two}, low);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->hands[0], (std::vector<TileId>{K(9), K(7), K(8)}));
}

TEST(Opening, RefusalsAndFurtherMelds) {
  Board b;
  b.hand(0, tiles_of(k122, {B(1), B(1, 1), K(2), K(3), K(4), Y(6)}));
  RoundState st = b.seal();
  EXPECT_EQ(play(st, 0, Action::Open{{{Y(10), Y(11), Y(12)}, {Y(12), Y(13), K(1)}}}).error(), RK::DuplicateTile);
  EXPECT_EQ(play(st, 0, Action::Open{{{Y(10), Y(11), Y(12)}, {R(1), R(2), R(3)}}}).error(), RK::TileNotInHand);
  RoundState drawing = st;
  drawing.phase = TurnPhase::draw;
  EXPECT_EQ(play(drawing, 0, Action::Open{k122}).error(), RK::WrongPhase);

  auto opened = play(st, 0, Action::Open{k122});
  ASSERT_TRUE(opened);
  EXPECT_EQ(play(*opened, 0, Action::Open{}).error(), RuleError::invalid_lay("boş açılış"));
  EXPECT_EQ(play(*opened, 0, Action::Open{{{B(1), B(1, 1)}}}).error(), RK::NotExtendable);
  RulesSettings extends = default_rules();
  extends.settings.seriesOpenerExtendsPairs = true;
  EXPECT_TRUE(play(*opened, 0, Action::Open{{{B(1), B(1, 1)}}}, extends));
  EXPECT_EQ(play(*opened, 0, Action::Open{{{K(2), K(3), Y(6)}}}).error(), RuleError::invalid_lay("NotGroup"));
  EXPECT_EQ(play(*opened, 0, Action::Open{{{K(2), K(4)}}}).error(), RuleError::invalid_lay("NotPair"));
  EXPECT_EQ(play(*opened, 0, Action::Open{{{K(2), K(3)}, {K(3), K(4)}}}).error(), RK::DuplicateTile);
  auto more = play(*opened, 0, Action::Open{{{K(2), K(3), K(4)}}});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->opened_value[0], 122u);
  EXPECT_EQ(more->table.size(), 4u);
  EXPECT_EQ(more->turn_hidden, opened->turn_hidden);  // the first snapshot stays

  // A pairs opener putting down a run.
  Board pb;
  std::vector<std::vector<TileId>> pairs;
  for (int v = 1; v <= 5; ++v) pairs.push_back({Y(v), Y(v, 1)});
  pb.hand(0, tiles_of(pairs, {K(2), K(3), K(4), B(7)}));
  auto po = play(pb.seal(), 0, Action::Open{pairs});
  ASSERT_TRUE(po);
  EXPECT_EQ(play(*po, 0, Action::Open{{{K(2), K(3), K(4)}}}).error(), RK::NotExtendable);
  RulesSettings series_ok = default_rules();
  series_ok.settings.pairOpenerExtendsSeries = true;
  EXPECT_TRUE(play(*po, 0, Action::Open{{{K(2), K(3), K(4)}}}, series_ok));
}

TEST(Opening, OpeningTheWholeHandWins) {
  Board b = opened_others();
  b.hand(0, tiles_of(k122));
  auto r = play(b.seal(), 0, Action::Open{k122});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, TurnPhase::finished);
  EXPECT_EQ(r->winner, 0);
  EXPECT_FALSE(r->hand_finish);  // seat 1 had opened
  EXPECT_EQ(r->finish_bonus, 101u);
  EXPECT_FALSE(r->turn_hidden);
}

// ---- Laying, swapping and undoing ---------------------------------------------------------------

// Seat 0 opened in an earlier turn with the run red 3, okey (red 4), red 5; seat 1 owns a group.
Board laying_board(std::vector<TileId> hand) {
  Board b = opened_others();
  b.st.table.push_back(TableMeld{0, MeldKind::run, {R(3), O1, R(5)}, {{O1, TileColor::red, 4}}});
  b.st.opened[0] = OpenedKind::series;
  b.hand(0, std::move(hand));
  return b;
}

TEST(Laying, OnRunsAndGroups) {
  RoundState st = laying_board({R(6), R(4), K(7), B(12)}).seal();
  auto r = play(st, 0, Action::Lay{1, {R(6)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->table[1].tiles, (std::vector<TileId>{R(3), O1, R(5), R(6)}));
  EXPECT_EQ(r->table[1].jokers, (std::vector<JokerRep>{{O1, TileColor::red, 4}}));
  EXPECT_EQ(r->hands[0], (std::vector<TileId>{B(12), R(4), K(7)}));
  EXPECT_EQ(play(st, 0, Action::Lay{1, {R(4)}}).error(), RuleError::invalid_lay("NotRun"));
  EXPECT_EQ(play(st, 0, Action::Lay{2, {R(6)}}).error(), RK::TableIndex);
  EXPECT_EQ(play(st, 0, Action::Lay{1, {}}).error(), RuleError::invalid_lay("boş taş listesi"));
  EXPECT_EQ(play(st, 0, Action::Lay{1, {R(6), R(6)}}).error(), RK::DuplicateTile);
  EXPECT_EQ(play(st, 0, Action::Lay{1, {R(5)}}).error(), RK::DuplicateTile);
  EXPECT_EQ(play(st, 0, Action::Lay{1, {R(7)}}).error(), RK::TileNotInHand);
  auto grp = play(st, 0, Action::Lay{0, {B(12)}});
  EXPECT_EQ(grp.error(), RuleError::invalid_lay("NotGroup"));

  RoundState not_opened = st;
  not_opened.opened[0].reset();
  not_opened.table[1].owner = 1;
  EXPECT_EQ(play(not_opened, 0, Action::Lay{1, {R(6)}}).error(), RK::NotOpened);
}

TEST(Laying, RunsDoNotWrapAndPairsNeverGrow) {
  Board b = opened_others();
  b.st.table.push_back(TableMeld{0, MeldKind::run, {K(10), K(11), K(12)}, {}});
  b.st.table.push_back(TableMeld{0, MeldKind::pair, {B(2), B(2, 1)}, {}});
  b.st.opened[0] = OpenedKind::combined;
  b.hand(0, {K(13), K(1), Y(2), B(3)});
  RoundState st = b.seal();
  auto r = play(st, 0, Action::Lay{1, {K(13)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(play(*r, 0, Action::Lay{1, {K(1)}}).error(), RuleError::invalid_lay("NotRun"));
  EXPECT_EQ(play(st, 0, Action::Lay{2, {B(3)}}).error(), RK::NotExtendable);

  RoundState pairs = st;
  pairs.opened[0] = OpenedKind::pairs;
  EXPECT_EQ(play(pairs, 0, Action::Lay{1, {K(13)}}).error(), RK::NotExtendable);
  RulesSettings ok = default_rules();
  ok.settings.pairOpenerExtendsSeries = true;
  EXPECT_TRUE(play(pairs, 0, Action::Lay{1, {K(13)}}, ok));
}

TEST(Laying, LayingTheLastTilesWins) {
  RoundState st = laying_board({R(6), R(7)}).seal();
  auto r = play(st, 0, Action::Lay{1, {R(6), R(7)}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, TurnPhase::finished);
  EXPECT_EQ(r->winner, 0);
  EXPECT_EQ(r->finish_bonus, 101u);
}

TEST(Swapping, Table) {
  // The group blue 5, black 5, okey (for red 5) and the run red 3, okey (for red 4), red 5.
  Board b = opened_others();
  b.st.table.push_back(TableMeld{0, MeldKind::group, {B(5), K(5), O1}, {{O1, TileColor::red, 5}}});
  b.st.table.push_back(TableMeld{0, MeldKind::run, {R(3), O2, R(5)}, {{O2, TileColor::red, 4}}});
  b.st.opened[0] = OpenedKind::series;
  b.hand(0, {R(5, 1), Y(5), B(5, 1), B(6), FJ1, R(4), K(9)});
  RoundState st = b.seal();
  struct Case {
    const char* name;
    std::uint8_t index;
    TileId tile;
    std::optional<RuleError> error;
  };
  const std::vector<Case> cases{
      {"red 5 for the group's joker", 1, R(5, 1), std::nullopt},
      {"yellow 5 for the group's joker", 1, Y(5), std::nullopt},
      {"blue 5: colour already present", 1, B(5, 1), RuleError::invalid_lay("NotGroup")},
      {"blue 6: no joker stands for it", 1, B(6), RuleError::invalid_lay("perde bu taşın yerine geçen okey yok")},
      {"false joker", 1, FJ1, RuleError::invalid_lay("okey ile okey değiştirilmez")},
      {"red 4 in the run", 2, R(4), std::nullopt},
      {"red 5 in the run", 2, R(5, 1), RuleError::invalid_lay("perde bu taşın yerine geçen okey yok")},
      {"not in hand", 2, R(7), RuleError(RK::TileNotInHand)},
      {"no such meld", 3, R(4), RuleError(RK::TableIndex)},
  };
  for (const auto& c : cases) {
    auto r = play(st, 0, Action::SwapJoker{c.index, c.tile});
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    const TableMeld& m = r->table[c.index];
    EXPECT_TRUE(m.jokers.empty()) << c.name;
    EXPECT_EQ(std::count(m.tiles.begin(), m.tiles.end(), c.tile), 1) << c.name;
    EXPECT_EQ(r->hands[0].size(), st.hands[0].size()) << c.name;
    EXPECT_TRUE(is_okey_joker(r->hands[0].back(), r->okey)) << c.name;
    EXPECT_EQ(std::count(r->hands[0].begin(), r->hands[0].end(), c.tile), 0) << c.name;
  }
  auto run = play(st, 0, Action::SwapJoker{2, R(4)});
  EXPECT_EQ(run->table[2].tiles, (std::vector<TileId>{R(3), R(4), R(5)}));
  EXPECT_EQ(run->hands[0].back(), O2);
}

TEST(UndoOpen, OwnMeldsOnly) {
  Board b = opened_others();
  b.hand(0, tiles_of(k122, {B(12), B(8), R(7), Y(2)}));
  RoundState st = b.seal();
  auto opened = play(st, 0, Action::Open{k122});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(can_undo_open(*opened));
  auto laid = play(*opened, 0, Action::Lay{3, {B(12), B(8)}});
  ASSERT_TRUE(laid);
  EXPECT_TRUE(can_undo_open(*laid));
  auto undone = play(*laid, 0, Action::UndoOpen{});
  ASSERT_TRUE(undone);
  EXPECT_FALSE(undone->opened[0]);
  EXPECT_EQ(undone->opened_value[0], 0u);
  EXPECT_EQ(undone->table, st.table);
  EXPECT_FALSE(undone->turn_hidden);
  // The tiles of the new melds come back at the end of the hand, in table order.
  const std::vector<TileId> tail(undone->hands[0].end() - 13, undone->hands[0].end());
  EXPECT_EQ(tail, (std::vector<TileId>{Y(10), Y(11), Y(12), Y(13), K(10), K(11), K(12), K(13), B(9), B(10), B(11),
                                       B(12), B(8)}));

  auto on_other = play(*opened, 0, Action::Lay{0, {R(7)}});
  ASSERT_TRUE(on_other);
  EXPECT_FALSE(can_undo_open(*on_other));
  const RuleError nothing = RuleError::invalid_lay("geri alınacak açılış yok");
  EXPECT_EQ(play(*on_other, 0, Action::UndoOpen{}).error(), nothing);
  EXPECT_EQ(play(st, 0, Action::UndoOpen{}).error(), nothing);

  // Opened in an earlier turn: after the turn passed nothing can be undone.
  RoundState later = *opened;
  later.turn_hidden.reset();
  EXPECT_EQ(play(later, 0, Action::UndoOpen{}).error(), nothing);
}

TEST(UndoOpen, SideTileComesBack) {
  Board b(Okey{TileColor::black, 1});
  auto melds = k122;
  melds[2] = {R(8), R(9), R(10)};
  b.hand(0, tiles_of(melds, {B(2)}));
  b.st.side = R(9);
  b.st.last_discarder = 3;
  RoundState st = b.seal();
  auto opened = play(st, 0, Action::Open{melds});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->side_used);
  auto undone = play(*opened, 0, Action::UndoOpen{});
  ASSERT_TRUE(undone);
  EXPECT_FALSE(undone->side_used);
  EXPECT_EQ(std::count(undone->hands[0].begin(), undone->hands[0].end(), R(9)), 1);
  auto penalised = play(*undone, 0, Action::Discard{B(2)});
  ASSERT_TRUE(penalised);
  EXPECT_TRUE(penalised->last_note.is<Note::WrongOpening>());
}

// ---- End of a hand and scores -------------------------------------------------------------------

TEST(HandScores, WorkedCases) {
  {
    // Stock out: seats 0 and 2 opened (2 with pairs) and hold 5, 7 and a wild tile.
    Board b;
    b.st.table = {TableMeld{0, MeldKind::group, {B(1), K(1), Y(1)}, {}},
                  TableMeld{2, MeldKind::pair, {B(2), B(2, 1)}, {}}};
    b.st.opened = {OpenedKind::series, std::nullopt, OpenedKind::pairs, std::nullopt};
    b.hand(0, {B(5), B(7)}).hand(2, {FJ1}).hand(1, {K(4)}).hand(3, {K(5)});
    RoundState st = b.seal();
    finish_round(st, std::nullopt, std::nullopt, kWildPoints);
    EXPECT_EQ(st.penalties, (std::array<std::uint32_t, 4>{12, 202, 202, 202}));
    EXPECT_EQ(st.finish_bonus, 0u);
    EXPECT_EQ(hand_scores(st), (std::array<std::int64_t, 4>{12, 202, 202, 202}));
  }
  {
    // Seat 3 opens and goes out with the okey in the same turn; nobody else has opened.
    Board b;
    b.hand(3, tiles_of(k122, {O1}));
    b.st.turn = 3;
    RoundState st = b.seal();
    auto opened = play(st, 3, Action::Open{k122});
    ASSERT_TRUE(opened);
    auto out = play(*opened, 3, Action::GoOut{O1});
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->hand_finish);
    EXPECT_EQ(out->finish_bonus, 404u);
    EXPECT_EQ(out->penalties, (std::array<std::uint32_t, 4>{202, 202, 202, 0}));
    EXPECT_EQ(hand_scores(*out), (std::array<std::int64_t, 4>{202, 202, 202, -404}));

    // The same with a false joker: not the okey.
    RoundState fj = st;
    std::replace(fj.hands[3].begin(), fj.hands[3].end(), O1, FJ1);
    std::erase(fj.stock, FJ1);
    fj.stock.push_back(O1);
    auto fout = play(*play(fj, 3, Action::Open{k122}), 3, Action::GoOut{FJ1});
    ASSERT_TRUE(fout);
    EXPECT_EQ(fout->finish_bonus, 202u);
    EXPECT_EQ(fout->penalties[0], 101u);
  }
  {
    // Opened in an earlier turn (no snapshot): 101 bonus, 303 for each unopened seat.
    Board b;
    b.st.table = {TableMeld{1, MeldKind::group, {B(1), K(1), Y(1)}, {}}};
    b.st.opened[1] = OpenedKind::series;
    b.st.turn = 1;
    b.hand(1, {O1}).hand(0, {B(9)});
    RoundState st = b.seal();
    st.faults[0] = 101;
    auto r = play(st, 1, Action::GoOut{O1});
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->hand_finish);
    EXPECT_EQ(r->finish_bonus, 202u);  // with the okey
    EXPECT_EQ(r->penalties, (std::array<std::uint32_t, 4>{303, 0, 303, 303}));
    EXPECT_EQ(hand_scores(*r), (std::array<std::int64_t, 4>{404, -202, 303, 303}));
  }
}

TEST(HandScores, OpenedSeatsCountTheirTiles) {
  Board b;
  b.st.table = {TableMeld{0, MeldKind::pair, {B(1), B(1, 1)}, {}}, TableMeld{1, MeldKind::run, {K(1), K(2), K(3)}, {}},
                TableMeld{2, MeldKind::run, {Y(1), Y(2), Y(3)}, {}}};
  b.st.opened = {OpenedKind::pairs, OpenedKind::combined, OpenedKind::series, std::nullopt};
  b.hand(0, {B(13), FJ2}).hand(1, {O1, B(4)}).hand(2, {Y(12)}).hand(3, {K(9)});
  RoundState st = b.seal();
  st.faults = {0, 0, 0, 4294967295u};
  finish_round(st, 2, Y(12), kWildPoints);
  EXPECT_EQ(st.penalties, (std::array<std::uint32_t, 4>{228, 105, 0, 101}));
  EXPECT_EQ(hand_scores(st), (std::array<std::int64_t, 4>{228, 105, -101, 4294967295}));
}

TEST(HandScores, DoublingFold) {
  const std::array<std::uint32_t, 4> base{10, 20, 30, 4000000000u};
  EXPECT_EQ(hand_score_fold({}, base), base);
  const std::vector<DoublingItem> items{{1, 0, false}, {2, 2, true}, {5, 1, true}, {1, 3, false}};
  // seat 0: 1 + 2 (partner 2) -> x4; seat 1: 5 -> x6; seat 2: 2 -> x3; seat 3: 1 + 5 -> saturates.
  EXPECT_EQ(hand_score_fold(items, base), (std::array<std::uint32_t, 4>{40, 120, 90, 4294967295u}));
}

// ---- Turn time-out -------------------------------------------------------------------------------

RulesSettings timed(std::uint32_t secs) {
  RulesSettings r = default_rules();
  r.settings.turnTimeoutSecs = secs;
  return r;
}

TEST(Timeout, Limits) {
  Board b;
  b.hand(0, {B(1), B(2)});
  RoundState st = b.seal();
  EXPECT_EQ(play(st, 0, Action::Timeout{29999}, timed(30)).error(), RK::TimerNotExpired);
  EXPECT_TRUE(play(st, 0, Action::Timeout{30000}, timed(30)));
  RulesSettings none = default_rules();
  none.settings.turnTimeoutSecs.reset();
  EXPECT_EQ(play(st, 0, Action::Timeout{4294967295u}, none).error(), RK::NoTimeLimit);
}

TEST(Timeout, PlaysTheTurn) {
  Board b;
  b.hand(0, {R(5), O1, B(9), FJ1});
  b.st.phase = TurnPhase::draw;
  RoundState st = b.seal();
  ASSERT_EQ(st.stock.back(), FJ2);
  auto r = play(st, 0, Action::Timeout{45000}, timed(45));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hands[0], (std::vector<TileId>{R(5), O1, FJ2, FJ1}));  // drew the false joker
  EXPECT_EQ(r->discards.back(), B(9));
  EXPECT_EQ(r->turn, 1);

  RoundState discard_phase = st;
  discard_phase.phase = TurnPhase::discard;
  auto d = play(discard_phase, 0, Action::Timeout{45000}, timed(45));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->discards.back(), B(9));
  EXPECT_EQ(d->last_discarder, 0);
  EXPECT_EQ(d->last_note, Note(Note::Timeout{0}));
  EXPECT_EQ(d->faults[0], 0u);

  RoundState all_wild = discard_phase;
  all_wild.stock.insert(all_wild.stock.end(), {R(5), B(9)});
  all_wild.hands[0] = {O1, FJ1, O2};
  std::erase(all_wild.stock, O2);
  auto w = play(all_wild, 0, Action::Timeout{45000}, timed(45));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->discards.back(), O2);
}

TEST(Timeout, EmptyStockAndSideTile) {
  Board b;
  b.hand(0, {B(1)});
  b.st.phase = TurnPhase::draw;
  RoundState st = b.seal();
  st.discards = st.stock;
  st.stock.clear();
  auto r = play(st, 0, Action::Timeout{60000}, timed(60));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, TurnPhase::finished);
  EXPECT_FALSE(r->winner);
  EXPECT_TRUE(r->last_note.is<Note::None>());

  Board s;
  s.hand(0, {B(1), Y(7), B(2)});
  s.st.side = Y(7);
  s.st.last_discarder = 3;
  RoundState side = s.seal();
  auto t = play(side, 0, Action::Timeout{60000}, timed(60));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->discards, (std::vector<TileId>{Y(7), B(2)}));
  EXPECT_EQ(t->discard_owners, (std::vector<std::uint8_t>{3, 0}));
  EXPECT_EQ(t->faults, (std::array<std::uint32_t, 4>{}));
  EXPECT_FALSE(t->must_draw_stock);
}

TEST(Timeout, LastTile) {
  Board b = opened_others();
  b.hand(1, {K(4)}).hand(0, {B(1)});
  b.st.turn = 1;
  RoundState st = b.seal();
  auto r = play(st, 1, Action::Timeout{45000}, timed(45));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->winner, 1);
  EXPECT_EQ(r->last_note, Note(Note::Timeout{1}));
}

// No turn can get stuck. Seat 0 (opened with the run red 3, okey for red 4, red 5 at table index 1,
// unless the row says otherwise) plays the row's move, if any; then, while the turn is still its own,
// the host's time-out. Every row ends with the turn passed or the hand over. The top of the stock is
// black 8; the discard pile holds black 2 from seat 3.
TEST(TurnAlwaysMoves, MoveThenTimeOut) {
  enum class End { passed, won, stock_out };
  struct Row {
    const char* name;
    std::vector<TileId> hand;
    TurnPhase phase;
    std::optional<TileId> side;  // taken from seat 3's discard and still unused
    bool finish_with_okey;
    std::optional<Action> move;
    std::optional<RK> refused;
    End end;
    TileId last = 0;  // passed: the tile discarded; won: the finishing tile
    bool opened = true;
    bool empty_stock = false;
  };
  using A = Action;
  const std::vector<std::vector<TileId>> k122_okey_last{
      {Y(10), Y(11), Y(12), Y(13)}, {K(10), K(11), K(12), K(13)}, {B(9), B(10), O2}};
  const auto discard = TurnPhase::discard;
  const auto draw = TurnPhase::draw;
  const auto wild_finish = RK::WildFinishDisabled;
  const auto passed = End::passed, won = End::won, stock_out = End::stock_out;
  const std::vector<Row> rows{
      // Laying, swapping or opening down to a lone wild tile, or out on one.
      {"lay down to a lone okey", {R(6), O2}, discard, {}, false, A::Lay{1, {R(6)}}, wild_finish, passed, R(6)},
      {"lay down to a lone okey, okey may finish", {R(6), O2}, discard, {}, true, A::Lay{1, {R(6)}}, {}, won, O2},
      {"lay down to a lone false joker", {R(6), FJ1}, discard, {}, false, A::Lay{1, {R(6)}}, wild_finish, passed, R(6)},
      {"lay out ending on the okey", {R(6), O2}, discard, {}, false, A::Lay{1, {R(6), O2}}, wild_finish, passed, R(6)},
      {"lay out ending on the okey, okey may finish",
       {R(6), O2},
       discard,
       {},
       true,
       A::Lay{1, {R(6), O2}},
       {},
       won,
       O2},
      {"lay out ending on an ordinary tile", {O2, R(6)}, discard, {}, false, A::Lay{1, {O2, R(6)}}, {}, won, R(6)},
      {"swap down to a lone okey", {R(4)}, discard, {}, false, A::SwapJoker{1, R(4)}, wild_finish, won, R(4)},
      {"swap down to a lone okey, okey may finish", {R(4)}, discard, {}, true, A::SwapJoker{1, R(4)}, {}, won, O1},
      {"open down to a lone okey",
       tiles_of(k122, {O2}),
       discard,
       {},
       false,
       A::Open{k122},
       wild_finish,
       passed,
       B(11),
       false},
      {"further melds down to a lone okey",
       tiles_of(k122, {O2}),
       discard,
       {},
       false,
       A::Open{k122},
       wild_finish,
       passed,
       B(11)},
      {"open out ending on the okey",
       tiles_of(k122_okey_last),
       discard,
       {},
       false,
       A::Open{k122_okey_last},
       wild_finish,
       passed,
       B(10),
       false},
      {"open out ending on the okey, okey may finish",
       tiles_of(k122_okey_last),
       discard,
       {},
       true,
       A::Open{k122_okey_last},
       {},
       won,
       O2,
       false},
      // Holding a lone tile, taking the discard and timing out: the side tile goes back and the
      // seat draws; it never goes out with a tile it could not go out with in play.
      {"lone okey takes the discard", {O2}, draw, {}, false, A::Draw{DrawSource::discard}, {}, passed, K(8)},
      {"lone okey holds the side tile", {O2}, discard, K(3), false, {}, {}, passed, K(8)},
      {"lone okey holds the side tile, okey may finish", {O2}, discard, K(3), true, {}, {}, passed, K(8)},
      {"lone ordinary tile holds the side tile", {R(6)}, discard, K(3), true, {}, {}, passed, K(8)},
      {"lone okey holds the side tile, no stock", {O2}, discard, K(3), false, {}, {}, stock_out, 0, true, true},
      {"lay down to the unused side tile",
       {R(6)},
       discard,
       R(7),
       true,
       A::Lay{1, {R(6)}},
       RK::SideTileMustBeUsed,
       passed,
       K(8)},
      {"lay out with the side tile", {R(6)}, discard, R(7), false, A::Lay{1, {R(6), R(7)}}, {}, won, R(7)},
      {"lone okey laying its side tile", {O2}, discard, R(6), false, A::Lay{1, {R(6)}}, wild_finish, passed, K(8)},
      // A lone tile with no side tile.
      {"lone okey in an older hand", {O2}, discard, {}, false, {}, {}, passed, K(8)},
      {"lone okey, okey may finish", {O2}, discard, {}, true, {}, {}, won, O2},
      {"lone tile, not opened", {R(6)}, discard, {}, true, {}, {}, passed, K(8), false},
      {"lone okey drawing", {O2}, draw, {}, false, {}, {}, passed, K(8)},
      {"lone okey drawing, no stock", {O2}, draw, {}, false, {}, {}, stock_out, 0, true, true},
      {"two okeys", {O1, O2}, discard, {}, false, {}, {}, passed, O2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Board b = opened_others();
    if (row.opened) {
      b.st.table.push_back(TableMeld{0, MeldKind::run, {R(3), O1, R(5)}, {{O1, TileColor::red, 4}}});
      b.st.opened[0] = OpenedKind::series;
    }
    b.hand(0, row.hand);
    if (row.side) b.st.hands[0].push_back(*row.side);
    b.st.side = row.side;
    b.st.phase = row.phase;
    b.st.discards = {K(2)};
    b.st.discard_owners = {3};
    b.st.last_discarder = 3;
    RoundState st = b.seal();
    std::erase(st.stock, K(8));
    st.stock.push_back(K(8));
    if (row.empty_stock) {
      st.discards.insert(st.discards.begin(), st.stock.begin(), st.stock.end());
      st.discard_owners.insert(st.discard_owners.begin(), st.stock.size(), kNoOwner);
      st.stock.clear();
    }
    ASSERT_FALSE(check_invariants(st));
    RulesSettings rules = timed(45);
    rules.settings.finishWithOkey = row.finish_with_okey;

    if (row.move) {
      auto moved = play(st, 0, *row.move, rules);
      if (row.refused) {
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error(), *row.refused);
      } else {
        ASSERT_TRUE(moved) << moved.error().text();
        st = std::move(*moved);
      }
    }
    if (st.phase != TurnPhase::finished && st.turn == 0) {
      auto timed_out = play(st, 0, Action::Timeout{45000}, rules);
      ASSERT_TRUE(timed_out) << timed_out.error().text();
      if (row.end != End::stock_out) {
        EXPECT_EQ(timed_out->last_note, Note(Note::Timeout{0}));
      }
      st = std::move(*timed_out);
    }
    switch (row.end) {
      case End::passed:
        EXPECT_EQ(st.turn, 1);
        EXPECT_EQ(st.phase, TurnPhase::draw);
        EXPECT_EQ(st.discards.back(), row.last);
        EXPECT_GE(st.hands[0].size(), 1u);
        if (row.side) {
          EXPECT_EQ(st.discards.end()[-2], *row.side);  // given back, under the discard
        }
        break;
      case End::won:
        EXPECT_EQ(st.phase, TurnPhase::finished);
        EXPECT_EQ(st.winner, 0);
        EXPECT_EQ(st.finish_bonus, is_okey_joker(row.last, st.okey) ? 202u : 101u);
        break;
      case End::stock_out:
        EXPECT_EQ(st.phase, TurnPhase::finished);
        EXPECT_FALSE(st.winner);
        EXPECT_EQ(st.finish_bonus, 0u);
        break;
    }
  }
}

}  // namespace
