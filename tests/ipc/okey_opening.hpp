/*
 * Turns a hand of tiles into an opening proposal or a discard. The constructor sorts the hand into
 * 52 piles, one per face, and a list of wild tiles; `find` reads these without changing them, so a
 * changed hand needs a new object. Runs and groups are listed as candidates, combined by a search
 * with backtracking until they reach the score, and then given concrete tiles; pairs are the
 * second choice. `discard_choice` works on the hand alone and needs no object.
 */
#pragma once

// A scripted player for practice games: it draws from the stock, opens as soon as its hand holds
// a valid opening (runs and groups worth the opening score, or enough pairs), and otherwise
// discards its least connected ordinary tile.

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "okey/meld.hpp"
#include "okey/settings.hpp"
#include "okey/tiles.hpp"

namespace veltrom::test {

class OpeningFinder {
 public:
  using Melds = std::vector<std::vector<okey::TileId>>;

  OpeningFinder(const std::vector<okey::TileId>& hand, okey::Okey okey) : okey_(okey) {
    for (okey::TileId t : hand) {
      if (okey::is_okey_joker(t, okey)) {
        wilds_.push_back(t);
      } else {
        tiles_[face_of(t)].push_back(t);
      }
    }
  }

  // A proposal that the opening check accepts under `settings`, or none.
  std::optional<Melds> find(const okey::GameSettings& settings) {
    // Both proposals are built before the first is judged. The opening check has the last word, so
    // pairs still get their chance when the series are refused.
    for (auto melds : {series(settings), pairs(settings)}) {
      if (melds && okey::evaluate_opening(*melds, okey_, settings)) return melds;
    }
    return std::nullopt;
  }

  // The tile to discard: the least connected tile that is not wild.
  static okey::TileId discard_choice(const std::vector<okey::TileId>& hand, okey::Okey okey) {
    std::vector<okey::TileId> ordinary;
    for (okey::TileId t : hand) {
      if (!okey::is_wild(t, okey)) ordinary.push_back(t);
    }
    // A hand of nothing but wild tiles gives up its first one; an empty hand is not allowed here.
    if (ordinary.empty()) return hand.front();
    return *std::min_element(ordinary.begin(), ordinary.end(),
                             [&](okey::TileId a, okey::TileId b) { return okey::bot_tile_less(hand, okey, a, b); });
  }

 private:
  struct Candidate {
    std::vector<int> faces;  // one entry per natural tile needed
    int wilds = 0;
    std::uint32_t points = 0;
  };

  int face_of(okey::TileId t) const {
    // A false joker stands for the okey's own face: with colour 2 and value 5 that is 2 * 13 + 5 -
    // 1 = 30. Other tiles whose numbers lie 52 apart are copies of one face, as 7 and 59.
    if (okey::is_false_joker(t)) return static_cast<int>(okey_.color) * 13 + okey_.value - 1;
    return t % 52;
  }

  // Runs and groups the hand can make (with its wild tiles), best first.
  std::vector<Candidate> candidates() const {
    std::vector<Candidate> out;
    auto consider = [&](const std::vector<int>& faces_needed) {
      Candidate c;
      std::array<int, 52> used{};
      std::vector<okey::TileId> sample;
      for (int f : faces_needed) {
        if (used[f] < static_cast<int>(tiles_[f].size())) {
          sample.push_back(tiles_[f][used[f]++]);
          c.faces.push_back(f);
        } else {
          ++c.wilds;
        }
      }
      // At least one natural tile is required. The search relies on it: each candidate taken uses
      // up a tile, so its depth is bounded.
      if (c.wilds > static_cast<int>(wilds_.size()) || c.faces.empty()) return;
      for (int i = 0; i < c.wilds; ++i) sample.push_back(wilds_[i]);
      auto e = okey::evaluate_meld(sample, okey_, {});
      if (!e || e->kind == okey::MeldKind::pair) return;
      c.points = e->points;
      out.push_back(std::move(c));
    };
    for (int color = 0; color < 4; ++color) {
      for (int start = 1; start <= 11; ++start) {
        // Runs stop at 13 and do not wrap round: start 11 allows just 11-12-13.
        for (int len = 3; start + len - 1 <= 13; ++len) {
          std::vector<int> f;
          for (int v = start; v < start + len; ++v) f.push_back(color * 13 + v - 1);
          consider(f);
        }
      }
    }
    for (int value = 1; value <= 13; ++value) {
      for (int mask = 0; mask < 16; ++mask) {
        if (__builtin_popcount(mask) < 3) continue;
        std::vector<int> f;
        for (int color = 0; color < 4; ++color) {
          if (mask & (1 << color)) f.push_back(color * 13 + value - 1);
        }
        consider(f);
      }
    }
    // High scores first, so the search reaches the opening score with few melds.
    std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.points > b.points; });
    return out;
  }

  std::optional<Melds> series(const okey::GameSettings& settings) const {
    const auto all = candidates();
    std::array<int, 52> left{};
    for (int f = 0; f < 52; ++f) left[f] = static_cast<int>(tiles_[f].size());
    int wilds_left = static_cast<int>(wilds_.size());
    std::vector<const Candidate*> chosen;
    // Limits the calls of `search`. Once it is spent the result is no series, even if one exists.
    long budget = 200000;

    auto fits = [&](const Candidate& c) {
      std::array<int, 52> need{};
      for (int f : c.faces) {
        if (++need[f] > left[f]) return false;
      }
      return c.wilds <= wilds_left;
    };
    auto take = [&](const Candidate& c, int sign) {
      for (int f : c.faces) left[f] -= sign;
      wilds_left -= sign * c.wilds;
    };
    std::function<bool(std::size_t, std::uint32_t)> search = [&](std::size_t from, std::uint32_t points) {
      if (points >= settings.openingScore) return true;
      if (--budget < 0) return false;
      for (std::size_t i = from; i < all.size(); ++i) {
        if (!fits(all[i])) continue;
        take(all[i], 1);
        chosen.push_back(&all[i]);
        // Going on from `i`, not `i + 1`, allows the same meld twice when the hand holds both
        // copies, while earlier candidates are not tried again in another order. Success returns
        // without undoing, which leaves `chosen` filled.
        if (search(i, points + all[i].points)) return true;
        chosen.pop_back();
        take(all[i], -1);
      }
      return false;
    };
    if (!search(0, 0)) return std::nullopt;

    // Hand out concrete tiles.
    std::array<std::size_t, 52> next{};
    std::size_t next_wild = 0;
    Melds melds;
    for (const Candidate* c : chosen) {
      std::vector<okey::TileId> meld;
      meld.reserve(c->faces.size() + static_cast<std::size_t>(c->wilds));
      // `fits` has kept the demand for each face within its pile, so these indexes stay in range.
      for (int f : c->faces) meld.push_back(tiles_[f][next[f]++]);
      for (int i = 0; i < c->wilds; ++i) meld.push_back(wilds_[next_wild++]);
      melds.push_back(std::move(meld));
    }
    return melds;
  }

  std::optional<Melds> pairs(const okey::GameSettings& settings) const {
    if (!settings.pairOpening) return std::nullopt;
    Melds melds;
    std::vector<okey::TileId> singles;
    for (const auto& face : tiles_) {
      std::size_t i = 0;
      for (; i + 1 < face.size(); i += 2) melds.push_back({face[i], face[i + 1]});
      if (i < face.size()) singles.push_back(face[i]);
    }
    std::size_t w = 0;
    // Each wild tile completes one single; wild tiles left over are not paired with each other.
    // Four natural pairs, a single and a wild tile make five pairs.
    for (okey::TileId s : singles) {
      if (w >= wilds_.size()) break;
      melds.push_back({s, wilds_[w++]});
    }
    if (melds.size() < settings.openingPairs) return std::nullopt;
    return melds;
  }

  okey::Okey okey_;
  std::array<std::vector<okey::TileId>, 52> tiles_;
  std::vector<okey::TileId> wilds_;
};

}  // namespace veltrom::test
