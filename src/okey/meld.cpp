/*
 * Judges sets of tiles. evaluate_meld decides whether one set is a pair, a run or a group, what it
 * is worth and which face each okey stands for; evaluate_opening applies it to the melds of an
 * opening, stops at the first invalid one and holds the sums against the settings. Two tiles can
 * only be a pair; from three on, the run is tried before the group. Jokers are added to the result
 * only once a form is accepted, newly assigned okeys first and recorded ones after them.
 */
#include "okey/meld.hpp"

#include <algorithm>
#include <array>

#include "okey/settings.hpp"

namespace veltrom::okey {

namespace {

constexpr auto kOpenedNames = std::to_array<std::string_view>({"series", "pairs", "combined"});

struct Face {
  int color = 0;
  int value = 0;
};

}  // namespace

// A value outside the table yields "series" instead of an out-of-range read.
std::string_view name_of(OpenedKind k) {
  const auto i = static_cast<std::size_t>(k);
  return i < kOpenedNames.size() ? kOpenedNames[i] : kOpenedNames[0];
}

std::expected<MeldEvaluation, MeldError> evaluate_meld(const std::vector<TileId>& tiles, Okey okey,
                                                       const std::vector<JokerRep>& recorded) {
  const std::size_t n = tiles.size();
  if (n < 2 || n > 13) return std::unexpected(MeldError::size(n));

  std::array<bool, 256> seen{};
  for (TileId t : tiles) {
    // Duplicates are judged by id, not by face: two different tiles with the same face pass, and a
    // natural pair needs exactly that.
    if (seen[t]) return std::unexpected(MeldError::of(MeldError::Kind::Duplicate));
    seen[t] = true;
  }

  // Faces: a recorded rep's face, a false joker as the okey's face, a free okey without a face,
  // any other tile its own face.
  std::array<Face, 13> fixed{};
  std::size_t nfixed = 0;
  std::array<TileId, 13> free_okeys{};
  std::size_t nfree = 0;
  std::array<const JokerRep*, 13> rep_of{};
  for (std::size_t i = 0; i < n; ++i) {
    const TileId t = tiles[i];
    const JokerRep* rep = nullptr;
    // A record is looked up before the tile's own nature, so an okey that already has a face keeps
    // it. The first matching record counts.
    for (const auto& r : recorded)
      if (r.tile == t) {
        rep = &r;
        break;
      }
    rep_of[i] = rep;
    if (rep) {
      fixed[nfixed++] = {static_cast<int>(rep->color), rep->value};
    } else if (is_false_joker(t)) {
      fixed[nfixed++] = {static_cast<int>(okey.color), okey.value};
    } else if (is_okey_joker(t, okey)) {
      free_okeys[nfree++] = t;
    } else {
      fixed[nfixed++] = {static_cast<int>(tile_color(t)), tile_value(t)};
    }
  }

  MeldEvaluation ev;
  auto add_recorded = [&] {
    for (std::size_t i = 0; i < n; ++i)
      if (rep_of[i]) ev.jokers.push_back(*rep_of[i]);
  };

  if (n == 2) {
    int value = 0;
    if (nfixed == 2) {
      if (fixed[0].color != fixed[1].color || fixed[0].value != fixed[1].value)
        return std::unexpected(MeldError::of(MeldError::Kind::NotPair));
      value = fixed[0].value;
    } else if (nfixed == 1) {
      // A lone okey copies its partner's face. Two okeys stand for the okey's own face, so with
      // okey value 7 they score 14.
      value = fixed[0].value;
      ev.jokers.push_back(
          {free_okeys[0], static_cast<TileColor>(fixed[0].color), static_cast<std::uint8_t>(fixed[0].value)});
    } else {
      value = okey.value;
      for (std::size_t k = 0; k < 2; ++k) ev.jokers.push_back({free_okeys[k], okey.color, okey.value});
    }
    ev.kind = MeldKind::pair;
    ev.points = static_cast<std::uint32_t>(2 * value);
    add_recorded();
    return ev;
  }

  const int count = static_cast<int>(n);

  // Run: one colour, distinct values, jokers extend upward, moved down to end at 13.
  {
    bool ok = true;
    int color = static_cast<int>(okey.color);
    int lo = 14, hi = 0;
    std::array<bool, 256> used{};
    for (std::size_t k = 0; k < nfixed && ok; ++k) {
      if (k == 0) color = fixed[0].color;
      if (fixed[k].color != color || used[static_cast<std::size_t>(fixed[k].value)]) ok = false;
      used[static_cast<std::size_t>(fixed[k].value)] = true;
      lo = std::min(lo, fixed[k].value);
      hi = std::max(hi, fixed[k].value);
    }
    if (ok) {
      // The run starts at its lowest fixed value unless it would then pass 13. For 12, 13 and one
      // okey, lo is 12 and 14 - 3 is 11, so the run is 11 to 13 and the okey becomes 11.
      const int start = nfixed == 0 ? 1 : std::min(lo, 14 - count);
      const int end = start + count - 1;
      // A highest value beyond end means the gaps outnumber the okeys: 3, 4, 8 would have to end
      // at 5. 12, 13, 1 fails too, as 1 counts only as the lowest value.
      if (start >= 1 && hi <= end) {
        // The fixed values are distinct and lie inside the run, so exactly nfree places are left
        // and next cannot pass end. With 5, 7 and an okey, the okey becomes 6.
        int next = start;
        for (std::size_t k = 0; k < nfree; ++k) {
          while (used[static_cast<std::size_t>(next)]) ++next;
          used[static_cast<std::size_t>(next)] = true;
          ev.jokers.push_back({free_okeys[k], static_cast<TileColor>(color), static_cast<std::uint8_t>(next)});
        }
        ev.kind = MeldKind::run;
        // Sum of the values from start to end: 5, 6, 7 gives 3 * 5 + 3 * 2 / 2 = 18.
        ev.points = static_cast<std::uint32_t>(count * start + count * (count - 1) / 2);
        add_recorded();
        return ev;
      }
    }
  }

  // Group: 3 or 4 tiles of one value in different colours; jokers take the missing colours.
  if (n <= 4 && nfixed >= 1) {
    bool ok = true;
    const int value = fixed[0].value;
    std::array<bool, 256> colors{};
    for (std::size_t k = 0; k < nfixed && ok; ++k) {
      if (fixed[k].value != value || colors[static_cast<std::size_t>(fixed[k].color)]) ok = false;
      colors[static_cast<std::size_t>(fixed[k].color)] = true;
    }
    if (ok) {
      // At most four tiles with distinct fixed colours leave a free colour for each okey, so next
      // stays within 0 to 3.
      int next = 0;
      for (std::size_t k = 0; k < nfree; ++k) {
        while (colors[static_cast<std::size_t>(next)]) ++next;
        colors[static_cast<std::size_t>(next)] = true;
        ev.jokers.push_back({free_okeys[k], static_cast<TileColor>(next), static_cast<std::uint8_t>(value)});
      }
      ev.kind = MeldKind::group;
      ev.points = static_cast<std::uint32_t>(value * count);
      add_recorded();
      return ev;
    }
  }

  // Neither form fits, and the fixed tiles only choose the error: two or more colours give
  // NotGroup, a single one NotRun.
  bool one_color = true;
  for (std::size_t k = 1; k < nfixed; ++k)
    if (fixed[k].color != fixed[0].color) one_color = false;
  if (nfixed >= 2 && !one_color) return std::unexpected(MeldError::of(MeldError::Kind::NotGroup));
  return std::unexpected(MeldError::of(MeldError::Kind::NotRun));
}

std::expected<OpeningEvaluation, OpeningError> evaluate_opening(const std::vector<std::vector<TileId>>& melds,
                                                                Okey okey, const GameSettings& settings) {
  OpeningError err;
  if (melds.empty()) {
    err.kind = OpeningError::Kind::NoMelds;
    return std::unexpected(err);
  }
  OpeningEvaluation out;
  out.melds.reserve(melds.size());
  std::uint64_t series_points = 0, pair_points = 0;
  std::uint32_t pairs = 0;
  for (std::size_t i = 0; i < melds.size(); ++i) {
    // No recorded jokers are passed, so each okey gets its face afresh from the meld it lies in.
    auto ev = evaluate_meld(melds[i], okey, {});
    if (!ev) {
      err.kind = OpeningError::Kind::Meld;
      err.index = i;
      err.meld_error = ev.error();
      return std::unexpected(err);
    }
    if (ev->kind == MeldKind::pair) {
      ++pairs;
      pair_points += ev->points;
    } else {
      series_points += ev->points;
    }
    out.melds.push_back(std::move(*ev));
  }
  // Sums are kept in 64 bits but reported in 32, so a larger one is capped instead of wrapping.
  auto clamp32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); };
  if (pairs == 0) {
    if (series_points >= settings.openingScore) {
      out.kind = OpenedKind::series;
      return out;
    }
    err.kind = OpeningError::Kind::ScoreTooLow;
    err.value = clamp32(series_points);
    err.required = settings.openingScore;
    return std::unexpected(err);
  }
  // From here on there is at least one pair, so this refuses mixed openings as well as pure pair
  // openings.
  if (!settings.pairOpening) {
    err.kind = OpeningError::Kind::PairsNotAllowed;
    return std::unexpected(err);
  }
  // Pairs alone are judged by their number; their points play no part.
  if (pairs == melds.size()) {
    if (pairs >= settings.openingPairs) {
      out.kind = OpenedKind::pairs;
      return out;
    }
    err.kind = OpeningError::Kind::TooFewPairs;
    err.value = pairs;
    err.required = settings.openingPairs;
    return std::unexpected(err);
  }
  if (!settings.openBoth) {
    err.kind = OpeningError::Kind::MixedNotAllowed;
    return std::unexpected(err);
  }
  // A mixed opening is judged by its total points, without regard to openingPairs: 80 in series
  // and 22 in pairs meet an openingScore of 101.
  if (series_points + pair_points >= settings.openingScore) {
    out.kind = OpenedKind::combined;
    return out;
  }
  err.kind = OpeningError::Kind::CombinedTooLow;
  err.value = clamp32(series_points + pair_points);
  err.required = settings.openingScore;
  return std::unexpected(err);
}

}  // namespace veltrom::okey
