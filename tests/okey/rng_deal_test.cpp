#include <gtest/gtest.h>

#include <set>

#include "core/fault.hpp"
#include "okey/errors.hpp"
#include "okey/labels.hpp"
#include "okey/rng.hpp"
#include "okey_fixtures.hpp"

namespace {

using namespace okey_test;

std::string hex(const Digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

Seed counting_seed() {
  Seed s;
  for (int i = 0; i < 32; ++i) s[i] = static_cast<std::uint8_t>(i);
  return s;
}

TEST(FramedSha256, KnownAnswers) {
  // SHA-256 of 02 00 00 00 00 00 00 00 61 62 01 00 00 00 00 00 00 00 63.
  EXPECT_EQ(hex(framed_sha256({"ab", "c"})), "43ee655579de01ca739b3f95c1c2d3f46d353b2c0df818064ea594506cdb2617");
  // The generator's block: 8 + 12 + 8 + 32 + 8 + 8 = 76 bytes of label, seed and counter.
  EXPECT_EQ(labels::rng.size(), 12u);
  EXPECT_EQ(hex(rng_block(counting_seed(), 0)), "c9235c508c79113d654f06526ded34690c060b04dd7f74f37c26d12490a1f76a");
  EXPECT_EQ(hex(rng_block(counting_seed(), 1)), "4b6cf7fb6ae0ecf00b9f613faea133a683403d988f8621d24486a4df69eb3fe0");
}

TEST(OkeyRng, BlocksWordsAndCounter) {
  OkeyRng rng(counting_seed());
  EXPECT_EQ(rng.counter(), 0u);
  EXPECT_EQ(rng.position(), 32u);
  EXPECT_EQ(rng.below(10), 7u);  // first call computes block 0
  EXPECT_EQ(rng.counter(), 1u);
  EXPECT_EQ(rng.position(), 8u);
  EXPECT_EQ(rng.below(1000), 821u);
  EXPECT_EQ(rng.below(2), 0u);
  EXPECT_EQ(rng.below(1), 0u);  // n = 1 still takes one word
  EXPECT_EQ(rng.position(), 32u);
  EXPECT_EQ(rng.counter(), 1u);
  EXPECT_EQ(rng.below(7), 2u);  // the fifth word comes from block 1
  EXPECT_EQ(rng.counter(), 2u);
  EXPECT_EQ(rng.position(), 8u);
}

TEST(OkeyRng, RejectsWordsAtOrAboveTheThreshold) {
  // With n = 2^63 + 1 the threshold is 2^63 + 1: the third word of block 0 (above it) is skipped.
  const std::uint64_t n = (std::uint64_t{1} << 63) + 1;
  OkeyRng rng(counting_seed());
  EXPECT_EQ(rng.below(n), 4400431954468283337u);
  EXPECT_EQ(rng.below(n), 7580945126554750821u);
  EXPECT_EQ(rng.below(n), 7707806927732942460u);  // word 2 (17542787035747255820) skipped
  EXPECT_EQ(rng.position(), 32u);
  EXPECT_EQ(rng.counter(), 1u);
}

TEST(OkeyRng, BelowZeroIsAProgramFault) {
  OkeyRng rng(counting_seed());
  try {
    rng.below(0);
    FAIL();
  } catch (const veltrom::core::ProgramFault& f) {
    EXPECT_STREQ(f.what(), "below(0) tanımsız");
  }
}

TEST(Deal, ShuffleIsAPermutationFixedBySeed) {
  const Deck deck = shuffle_deck(counting_seed());
  const std::vector<TileId> head(deck.begin(), deck.begin() + 8);
  EXPECT_EQ(head, (std::vector<TileId>{0, 24, 27, 93, 98, 53, 28, 4}));
  EXPECT_EQ(deck[105], 35);
  EXPECT_EQ(std::set<TileId>(deck.begin(), deck.end()).size(), 106u);
  Seed other = counting_seed();
  other[31] ^= 1;
  EXPECT_NE(shuffle_deck(other), deck);
}

TEST(Deal, FromSeed) {
  auto st = deal(counting_seed(), 2);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->indicator, 0);
  EXPECT_EQ(st->okey, (Okey{TileColor::red, 2}));
  EXPECT_EQ(st->turn, 2);
  EXPECT_EQ(st->phase, TurnPhase::discard);
  EXPECT_EQ(st->hands[2].size(), 22u);
  EXPECT_EQ(st->hands[2].front(), 24);  // the starter gets deck position 1
  EXPECT_EQ(st->hands[2].back(), 67);   // and position 85
  EXPECT_EQ(st->hands[3].front(), 27);
  EXPECT_EQ(st->hands[0].front(), 93);
  EXPECT_EQ(st->hands[1].front(), 98);
  EXPECT_EQ(st->stock,
            (std::vector<TileId>{35, 66, 44, 78, 59, 73, 63, 58, 97, 85, 12, 19, 88, 56, 61, 36, 37, 46, 29, 49}));
  EXPECT_FALSE(check_invariants(*st));

  auto again = deal(counting_seed(), 2);
  EXPECT_EQ(*again, *st);
  auto rotated = deal(counting_seed(), 0);
  EXPECT_EQ(rotated->indicator, st->indicator);
  EXPECT_EQ(rotated->stock, st->stock);
  EXPECT_EQ(rotated->hands[0], st->hands[2]);
  EXPECT_FALSE(deal(counting_seed(), 4));
}

TEST(Deal, FromAKnownDeck) {
  // A deck that starts with a false joker: the first numbered tile becomes the indicator and the
  // false joker moves to where it was, position 1, the starter's first tile.
  Deck deck;
  deck[0] = 105;
  deck[1] = 12;  // red 13
  TileId next = 0;
  for (int i = 2; i < 106; ++i) {
    while (next == 12) ++next;
    deck[i] = next++;
  }
  deck[105] = 104;
  auto st = deal_deck(deck, 3);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->indicator, 12);
  EXPECT_EQ(st->okey, (Okey{TileColor::red, 1}));  // 13 is followed by 1
  EXPECT_EQ(st->hands[3][0], 105);
  EXPECT_EQ(st->hands[0][0], deck[2]);
  EXPECT_EQ(st->hands[3][21], deck[85]);
  EXPECT_EQ(st->hands[3].size(), 22u);
  for (Seat s : {0, 1, 2}) EXPECT_EQ(st->hands[s].size(), 21u);
  ASSERT_EQ(st->stock.size(), 20u);
  EXPECT_EQ(st->stock.back(), deck[86]);
  EXPECT_EQ(st->stock.front(), 104);
  EXPECT_FALSE(check_invariants(*st));

  deck[0] = 11;  // red 12 gives red 13
  EXPECT_EQ(deal_deck(deck, 0)->okey, (Okey{TileColor::red, 13}));
}

TEST(RoundStateJson, FreshDeal) {
  Deck deck;
  for (int i = 0; i < 106; ++i) deck[i] = static_cast<TileId>(i);
  auto st = deal_deck(deck, 0);
  std::string want = R"({"version":0,"okey":{"color":"red","value":2},"indicator":0,"hands":[)";
  for (int s = 0; s < 4; ++s) {
    if (s) want += ',';
    want += '[';
    for (int r = 0; r < 21; ++r) {
      if (r) want += ',';
      want += std::to_string(1 + 4 * r + s);
    }
    if (s == 0) want += ",85";
    want += ']';
  }
  want += "],\"stock\":[";
  for (int i = 105; i >= 86; --i) want += std::to_string(i) + (i > 86 ? "," : "");
  want += R"(],"discards":[],"discard_owners":[],"table":[],"opened":[null,null,null,null],)"
          R"("opened_value":[0,0,0,0],"turn":0,"phase":"discard","side":null,"side_used":false,)"
          R"("must_draw_stock":false,"last_discarder":null,"winner":null,"penalties":[0,0,0,0],)"
          R"("faults":[0,0,0,0],"finish_bonus":0,"hand_finish":false,"last_note":{"kind":"none"},"turn_hidden":null})";
  EXPECT_EQ(st->to_json(), want);
}

TEST(RoundStateJson, NotesAndSnapshot) {
  std::string out;
  Note(Note::WrongOpening{2, 101, std::nullopt, 0}).serialize(out);
  EXPECT_EQ(out, R"({"kind":"wrong_opening","seat":2,"penalty":101,"discarder":null,"discarder_penalty":0})");
  out.clear();
  Note(Note::WrongOpening{0, 101, 3, 90}).serialize(out);
  EXPECT_EQ(out, R"({"kind":"wrong_opening","seat":0,"penalty":101,"discarder":3,"discarder_penalty":90})");
  out.clear();
  Note(Note::Timeout{1}).serialize(out);
  EXPECT_EQ(out, R"({"kind":"timeout","seat":1})");
  out.clear();
  TurnSnapshot{{TableMeld{1, MeldKind::group, {4, 17, 30}, {}}}, std::nullopt, 0, false}.serialize(out);
  EXPECT_EQ(
      out,
      R"({"table":[{"owner":1,"kind":"group","tiles":[4,17,30],"jokers":[]}],"opened":null,"opened_value":0,"side_used":false})");
}

}  // namespace
