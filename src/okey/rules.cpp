#include "okey/rules.hpp"

#include <algorithm>
#include <limits>

#include "okey/meld.hpp"

namespace veltrom::okey {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t add_sat(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t s = std::uint64_t{a} + b;
  return s > kU32Max ? kU32Max : static_cast<std::uint32_t>(s);
}

std::vector<TileId>& hand_of_turn(RoundState& st) { return st.hands[st.turn & 3]; }

bool contains(const std::vector<TileId>& v, TileId t) { return std::find(v.begin(), v.end(), t) != v.end(); }

// Removes the first occurrence by moving the last tile into its place.
bool swap_remove(std::vector<TileId>& v, TileId t) {
  auto it = std::find(v.begin(), v.end(), t);
  if (it == v.end()) return false;
  *it = v.back();
  v.pop_back();
  return true;
}

// Removes the first occurrence, keeping the order of the others.
bool ordered_remove(std::vector<TileId>& v, TileId t) {
  auto it = std::find(v.begin(), v.end(), t);
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

// Puts a side tile back on the discard pile with the owner of the discard it came from.
void put_back_side(RoundState& st, TileId t) {
  const Seat s = st.turn;
  const std::uint8_t owner = st.last_discarder ? *st.last_discarder : static_cast<std::uint8_t>((s + 3) % 4);
  align_discard_owners(st);
  st.discards.push_back(t);
  st.discard_owners.push_back(owner);
}

RuleError invariant(const char* text) { return RuleError::invariant(text); }

// With finishWithOkey off a wild tile may never end the hand.
bool wild_finish_disabled(const RoundState& st, TileId t, const RulesSettings& rules) {
  return !rules.settings.finishWithOkey && is_wild(t, st.okey);
}

// What a table move leaves in the seat's hand (`rest`; `last`: the last tile put down) must let the turn
// go on. The hand may not end on a wild tile that may not end it, nor be left with such a tile alone:
// that tile could neither be discarded nor go out. Nor may the seat keep only the side tile it has not
// used: giving it back would leave the hand empty with the hand not over.
RuleResult check_what_is_left(const RoundState& st, const std::vector<TileId>& rest, std::optional<TileId> last,
                              const RulesSettings& rules) {
  const bool stranded = rest.size() == 1 && wild_finish_disabled(st, rest.front(), rules);
  const bool ends_on_wild = rest.empty() && last && wild_finish_disabled(st, *last, rules);
  if (stranded || ends_on_wild) return std::unexpected(RuleError::Kind::WildFinishDisabled);
  if (rest.size() == 1 && st.side && rest.front() == *st.side)
    return std::unexpected(RuleError::Kind::SideTileMustBeUsed);
  return {};
}

// The seat's hand once `down` has left it.
std::vector<TileId> hand_without(const RoundState& st, const std::vector<std::vector<TileId>>& down) {
  std::vector<TileId> rest = st.hands[st.turn & 3];
  for (const auto& m : down)
    for (TileId t : m) ordered_remove(rest, t);
  return rest;
}

}  // namespace

// ---- Applying an action --------------------------------------------------------------------------

std::expected<RoundState, RuleError> apply_action(const RoundState& state, Seat seat, Action action,
                                                  const RulesSettings& rules) {
  if (state.phase == TurnPhase::finished) return std::unexpected(RuleError::Kind::RoundFinished);
  if (seat > 3) return std::unexpected(RuleError::Kind::BadSeat);
  if (seat != state.turn) return std::unexpected(RuleError::Kind::NotYourTurn);

  RoundState st = state.clone();
  st.last_note = Note::None{};

  struct Step {
    RoundState& st;
    const RulesSettings& rules;
    NoteResult operator()(const Action::Draw& a) {
      if (auto r = draw(st, a.source, rules.wild_points); !r) return std::unexpected(r.error());
      return std::nullopt;
    }
    NoteResult operator()(const Action::Discard& a) { return discard(st, a.tile, rules); }
    NoteResult operator()(const Action::GoOut& a) { return go_out(st, a.tile, rules); }
    NoteResult operator()(const Action::Open& a) { return open(st, a.melds, rules); }
    NoteResult operator()(const Action::Lay& a) {
      if (auto r = lay_tiles(st, a.table_index, a.tiles, rules); !r) return std::unexpected(r.error());
      return std::nullopt;
    }
    NoteResult operator()(const Action::UndoOpen&) {
      if (auto r = undo_open(st); !r) return std::unexpected(r.error());
      return std::nullopt;
    }
    NoteResult operator()(const Action::ReturnSide&) {
      if (auto r = return_side(st); !r) return std::unexpected(r.error());
      return std::nullopt;
    }
    NoteResult operator()(const Action::SwapJoker& a) {
      if (auto r = swap_joker(st, a.table_index, a.tile, rules); !r) return std::unexpected(r.error());
      return std::nullopt;
    }
    NoteResult operator()(const Action::Timeout& a) {
      if (auto r = timeout_turn(st, a.elapsed_ms, rules); !r) return std::unexpected(r.error());
      return std::nullopt;
    }
  };

  auto note = std::visit(Step{st, rules}, action.value);
  if (!note) return std::unexpected(std::move(note.error()));
  if (*note) st.last_note = std::move(**note);
  if (auto broken = check_invariants(st)) return std::unexpected(std::move(*broken));
  ++st.version;
  return st;
}

std::optional<RuleError> check_invariants(const RoundState& st) {
  std::array<bool, kTileCount> seen{};
  int count = 0;
  // A tile id outside the set cannot come from the deal or a hand; it breaks the tile count.
  auto mark = [&](TileId t) -> const char* {
    if (t >= kTileCount) return "taş sayısı";
    if (seen[t]) return "taş birden fazla yerde";
    seen[t] = true;
    ++count;
    return nullptr;
  };
  if (auto e = mark(st.indicator)) return invariant(e);
  for (const auto& hand : st.hands) {
    if (hand.size() > 22) return invariant("el boyutu");
    for (TileId t : hand)
      if (auto e = mark(t)) return invariant(e);
  }
  for (TileId t : st.stock)
    if (auto e = mark(t)) return invariant(e);
  for (TileId t : st.discards)
    if (auto e = mark(t)) return invariant(e);
  for (const auto& m : st.table) {
    if (m.owner > 3) return invariant("meld sahibi");
    for (TileId t : m.tiles)
      if (auto e = mark(t)) return invariant(e);
  }
  if (count != kTileCount) return invariant("taş sayısı");
  if (is_false_joker(st.indicator) || !(okey_from_indicator(st.indicator) == st.okey))
    return invariant("okey göstergeyle uyuşmuyor");
  if (st.turn > 3) return invariant("sıra");
  for (Seat s = 0; s < 4; ++s) {
    if (!st.opened[s]) continue;
    const bool owns = std::any_of(st.table.begin(), st.table.end(), [&](const TableMeld& m) { return m.owner == s; });
    if (!owns) return invariant("açılmış ama masada meld yok");
  }
  if (st.side) {
    const TileId t = *st.side;
    bool found = contains(st.hands[st.turn], t);
    if (!found && st.side_used)
      found = std::any_of(st.table.begin(), st.table.end(), [&](const TableMeld& m) { return contains(m.tiles, t); });
    if (!found || st.phase == TurnPhase::draw) return invariant("yan taş elde değil ya da faz uyuşmuyor");
  }
  return std::nullopt;
}

RuleResult take_from_hand(RoundState& st, TileId tile) {
  if (!swap_remove(hand_of_turn(st), tile)) return std::unexpected(RuleError::Kind::TileNotInHand);
  return {};
}

void remember_turn_start(RoundState& st) {
  if (st.turn_hidden) return;
  const Seat s = st.turn & 3;
  st.turn_hidden = TurnSnapshot{clone_table(st.table), st.opened[s], st.opened_value[s], st.side_used};
}

// ---- Drawing, the side tile, discarding and going out --------------------------------------------

void align_discard_owners(RoundState& st) {
  auto& owners = st.discard_owners;
  const auto n = st.discards.size();
  if (owners.size() > n)
    owners.erase(owners.begin(), owners.begin() + static_cast<std::ptrdiff_t>(owners.size() - n));
  else if (owners.size() < n)
    owners.insert(owners.begin(), n - owners.size(), kNoOwner);
}

void pass_turn(RoundState& st, TileId tile) {
  const Seat s = st.turn;
  st.turn_hidden.reset();
  align_discard_owners(st);
  st.discards.push_back(tile);
  st.discard_owners.push_back(s);
  st.last_discarder = s;
  st.turn = static_cast<Seat>((s + 1) % 4);
  st.phase = TurnPhase::draw;
  st.side.reset();
  st.side_used = false;
  st.must_draw_stock = false;
}

RuleResult draw(RoundState& st, DrawSource source, std::uint32_t wild_points) {
  if (st.phase != TurnPhase::draw) return std::unexpected(RuleError::Kind::WrongPhase);
  if (source == DrawSource::discard) {
    if (st.must_draw_stock) return std::unexpected(RuleError::Kind::MustDrawStock);
    align_discard_owners(st);
    if (st.discards.empty()) return std::unexpected(RuleError::Kind::DiscardPileEmpty);
    const TileId t = st.discards.back();
    st.discards.pop_back();
    if (!st.discard_owners.empty()) st.discard_owners.pop_back();
    hand_of_turn(st).push_back(t);
    st.side = t;
    st.side_used = false;
    st.phase = TurnPhase::discard;
    return {};
  }
  if (st.stock.empty()) {
    finish_round(st, std::nullopt, std::nullopt, wild_points);
    return {};
  }
  hand_of_turn(st).push_back(st.stock.back());
  st.stock.pop_back();
  st.phase = TurnPhase::discard;
  return {};
}

RuleResult return_side(RoundState& st) {
  if (st.phase != TurnPhase::discard) return std::unexpected(RuleError::Kind::WrongPhase);
  if (!st.side || st.side_used) return std::unexpected(RuleError::invalid_lay("geri bırakılacak yan taş yok"));
  const TileId t = *st.side;
  if (!ordered_remove(hand_of_turn(st), t)) return std::unexpected(RuleError::Kind::TileNotInHand);
  put_back_side(st, t);
  st.side.reset();
  st.side_used = false;
  st.must_draw_stock = true;
  st.phase = TurnPhase::draw;
  return {};
}

NoteResult discard(RoundState& st, TileId tile, const RulesSettings& rules) {
  if (st.phase != TurnPhase::discard) return std::unexpected(RuleError::Kind::WrongPhase);
  auto& hand = hand_of_turn(st);
  if (!contains(hand, tile)) return std::unexpected(RuleError::Kind::TileNotInHand);
  if (st.side && !st.side_used) return apply_wrong_opening(st, rules);
  if (hand.size() == 1) return go_out(st, tile, rules);
  swap_remove(hand, tile);
  pass_turn(st, tile);
  return std::nullopt;
}

NoteResult go_out(RoundState& st, TileId tile, const RulesSettings& rules) {
  if (st.phase != TurnPhase::discard) return std::unexpected(RuleError::Kind::WrongPhase);
  auto& hand = hand_of_turn(st);
  if (!contains(hand, tile)) return std::unexpected(RuleError::Kind::TileNotInHand);
  if (st.side && !st.side_used) return apply_wrong_opening(st, rules);
  if (wild_finish_disabled(st, tile, rules)) return std::unexpected(RuleError::Kind::WildFinishDisabled);
  if (hand.size() != 1 || !st.opened[st.turn]) return std::unexpected(RuleError::Kind::NotFinishable);
  const Seat s = st.turn;
  hand.clear();
  align_discard_owners(st);
  st.discards.push_back(tile);
  st.discard_owners.push_back(s);
  finish_round(st, s, tile, rules.wild_points);
  return std::nullopt;
}

// ---- Opening -------------------------------------------------------------------------------------

Note apply_wrong_opening(RoundState& st, const RulesSettings& rules) {
  const Seat s = st.turn;
  const auto& cfg = rules.settings;
  st.faults[s] = add_sat(st.faults[s], cfg.wrongOpeningPenalty);
  const std::optional<TileId> side = st.side;
  st.side.reset();
  Note::WrongOpening note{s, cfg.wrongOpeningPenalty, std::nullopt, 0};
  if (side) {
    const TileId t = *side;
    ordered_remove(st.hands[s], t);
    put_back_side(st, t);
    if (st.last_discarder) {
      const Seat d = *st.last_discarder;
      const std::uint64_t base = (is_numbered(t) && !is_okey_joker(t, st.okey)) ? tile_value(t) : rules.wild_points;
      const std::uint64_t product = base * cfg.wrongOpeningMultiplier;
      const auto charge = static_cast<std::uint32_t>(std::min<std::uint64_t>(product, kU32Max));
      st.faults[d & 3] = add_sat(st.faults[d & 3], charge);
      note.discarder = d;
      note.discarder_penalty = charge;
    }
    st.must_draw_stock = true;
    st.phase = TurnPhase::draw;
  }
  st.side_used = false;
  return note;
}

namespace {

bool first_opening_has_duplicate(const std::vector<std::vector<TileId>>& melds) {
  std::array<bool, 256> seen{};
  for (const auto& m : melds)
    for (TileId t : m) {
      if (seen[t]) return true;
      seen[t] = true;
    }
  return false;
}

void remove_opening_tiles(RoundState& st, const std::vector<std::vector<TileId>>& melds) {
  auto& hand = hand_of_turn(st);
  for (const auto& m : melds)
    for (TileId t : m) swap_remove(hand, t);
}

bool side_among(const RoundState& st, const std::vector<std::vector<TileId>>& melds) {
  if (!st.side) return false;
  for (const auto& m : melds)
    if (contains(m, *st.side)) return true;
  return false;
}

}  // namespace

NoteResult open(RoundState& st, const std::vector<std::vector<TileId>>& melds, const RulesSettings& rules) {
  if (st.phase != TurnPhase::discard) return std::unexpected(RuleError::Kind::WrongPhase);
  const Seat s = st.turn;
  const auto& cfg = rules.settings;
  auto& hand = hand_of_turn(st);

  if (!st.opened[s]) {
    if (first_opening_has_duplicate(melds)) return std::unexpected(RuleError::Kind::DuplicateTile);
    for (const auto& m : melds)
      for (TileId t : m)
        if (!contains(hand, t)) return std::unexpected(RuleError::Kind::TileNotInHand);
    if (st.side && !side_among(st, melds)) return apply_wrong_opening(st, rules);
    auto ev = evaluate_opening(melds, st.okey, cfg);
    if (!ev) return apply_wrong_opening(st, rules);
    if (auto r = check_what_is_left(st, hand_without(st, melds), melds.back().back(), rules); !r)
      return std::unexpected(r.error());

    remember_turn_start(st);
    remove_opening_tiles(st, melds);
    if (ev->kind == OpenedKind::pairs) {
      st.opened_value[s] = static_cast<std::uint32_t>(melds.size());
    } else {
      std::uint32_t sum = 0;
      for (const auto& m : ev->melds) sum = add_sat(sum, m.points);
      st.opened_value[s] = sum;
    }
    for (std::size_t i = 0; i < melds.size(); ++i)
      st.table.push_back(TableMeld{s, ev->melds[i].kind, melds[i], std::move(ev->melds[i].jokers)});
    st.opened[s] = ev->kind;
    if (st.side) st.side_used = true;
    if (hand.empty()) finish_round(st, s, melds.back().back(), rules.wild_points);
    return std::nullopt;
  }

  if (melds.empty()) return std::unexpected(RuleError::invalid_lay("boş açılış"));
  {
    std::array<bool, 256> seen{};
    for (const auto& m : melds)
      for (TileId t : m) {
        if (seen[t]) return std::unexpected(RuleError::Kind::DuplicateTile);
        seen[t] = true;
        if (!contains(hand, t)) return std::unexpected(RuleError::Kind::TileNotInHand);
      }
  }
  std::vector<MeldEvaluation> evs;
  evs.reserve(melds.size());
  const OpenedKind how = *st.opened[s];
  for (const auto& m : melds) {
    auto ev = evaluate_meld(m, st.okey, {});
    if (!ev) return std::unexpected(RuleError::invalid_lay(ev.error().text()));
    const bool is_pair = ev->kind == MeldKind::pair;
    if (how == OpenedKind::pairs && !is_pair && !cfg.pairOpenerExtendsSeries)
      return std::unexpected(RuleError::Kind::NotExtendable);
    if (how != OpenedKind::pairs && is_pair && !cfg.seriesOpenerExtendsPairs)
      return std::unexpected(RuleError::Kind::NotExtendable);
    evs.push_back(std::move(*ev));
  }
  if (auto r = check_what_is_left(st, hand_without(st, melds), melds.back().back(), rules); !r)
    return std::unexpected(r.error());
  remember_turn_start(st);
  remove_opening_tiles(st, melds);
  for (std::size_t i = 0; i < melds.size(); ++i)
    st.table.push_back(TableMeld{s, evs[i].kind, melds[i], std::move(evs[i].jokers)});
  if (side_among(st, melds)) st.side_used = true;
  if (hand.empty()) finish_round(st, s, melds.back().back(), rules.wild_points);
  return std::nullopt;
}

// ---- Laying tiles, swapping jokers and undoing an opening ----------------------------------------

RuleResult lay_tiles(RoundState& st, std::uint8_t table_index, const std::vector<TileId>& tiles,
                     const RulesSettings& rules) {
  if (st.phase != TurnPhase::discard) return std::unexpected(RuleError::Kind::WrongPhase);
  const Seat s = st.turn;
  if (!st.opened[s]) return std::unexpected(RuleError::Kind::NotOpened);
  if (table_index >= st.table.size()) return std::unexpected(RuleError::Kind::TableIndex);
  if (tiles.empty()) return std::unexpected(RuleError::invalid_lay("boş taş listesi"));
  {
    const TableMeld& m = st.table[table_index];
    if (m.kind == MeldKind::pair || (*st.opened[s] == OpenedKind::pairs && !rules.settings.pairOpenerExtendsSeries))
      return std::unexpected(RuleError::Kind::NotExtendable);
    std::array<bool, 256> seen{};
    for (TileId t : m.tiles) seen[t] = true;
    for (TileId t : tiles) {
      if (seen[t]) return std::unexpected(RuleError::Kind::DuplicateTile);
      seen[t] = true;
    }
  }
  auto& hand = hand_of_turn(st);
  for (TileId t : tiles)
    if (!contains(hand, t)) return std::unexpected(RuleError::Kind::TileNotInHand);

  std::vector<TileId> next = st.table[table_index].tiles;
  next.insert(next.end(), tiles.begin(), tiles.end());
  auto ev = evaluate_meld(next, st.okey, st.table[table_index].jokers);
  if (!ev) return std::unexpected(RuleError::invalid_lay(ev.error().text()));
  if (ev->kind != st.table[table_index].kind) return std::unexpected(RuleError::invalid_lay("per türü değişemez"));
  if (auto r = check_what_is_left(st, hand_without(st, {tiles}), tiles.back(), rules); !r) return r;

  remember_turn_start(st);
  for (TileId t : tiles) swap_remove(hand, t);
  if (st.side && contains(tiles, *st.side)) st.side_used = true;
  TableMeld& m = st.table[table_index];
  m.tiles = std::move(next);
  m.jokers = std::move(ev->jokers);
  if (hand.empty()) finish_round(st, s, tiles.back(), rules.wild_points);
  return {};
}

RuleResult swap_joker(RoundState& st, std::uint8_t table_index, TileId tile, const RulesSettings& rules) {
  if (st.phase != TurnPhase::discard) return std::unexpected(RuleError::Kind::WrongPhase);
  const Seat s = st.turn;
  if (!st.opened[s]) return std::unexpected(RuleError::Kind::NotOpened);
  if (table_index >= st.table.size()) return std::unexpected(RuleError::Kind::TableIndex);
  if (!contains(hand_of_turn(st), tile)) return std::unexpected(RuleError::Kind::TileNotInHand);
  if (is_wild(tile, st.okey)) return std::unexpected(RuleError::invalid_lay("okey ile okey değiştirilmez"));

  const TableMeld& m = st.table[table_index];
  const auto tc = tile_color(tile);
  const auto tv = tile_value(tile);
  const JokerRep* rep = nullptr;
  for (const auto& r : m.jokers) {
    const bool fits = m.kind == MeldKind::group ? r.value == tv : (r.color == tc && r.value == tv);
    if (fits) {
      rep = &r;
      break;
    }
  }
  if (!rep) return std::unexpected(RuleError::invalid_lay("perde bu taşın yerine geçen okey yok"));
  const TileId j = rep->tile;
  std::vector<TileId> next = m.tiles;
  auto pos = std::find(next.begin(), next.end(), j);
  if (pos == next.end()) return std::unexpected(RuleError::Kind::TableIndex);
  *pos = tile;
  auto ev = evaluate_meld(next, st.okey, drop_joker_rep(m.jokers, j));
  if (!ev) return std::unexpected(RuleError::invalid_lay(ev.error().text()));
  if (ev->kind != m.kind) return std::unexpected(RuleError::invalid_lay("per türü değişemez"));
  std::vector<TileId> rest = hand_of_turn(st);
  ordered_remove(rest, tile);
  rest.push_back(j);
  if (auto r = check_what_is_left(st, rest, std::nullopt, rules); !r) return r;

  remember_turn_start(st);
  (void)take_from_hand(st, tile);
  hand_of_turn(st).push_back(j);
  if (st.side && *st.side == tile) st.side_used = true;
  TableMeld& target = st.table[table_index];
  target.tiles = std::move(next);
  target.jokers = std::move(ev->jokers);
  return {};
}

bool can_undo_open(const RoundState& st) {
  if (!st.turn_hidden || st.phase != TurnPhase::discard || st.turn > 3) return false;
  const Seat s = st.turn;
  const TurnSnapshot& snap = *st.turn_hidden;
  if (snap.opened || !st.opened[s]) return false;
  if (snap.table.size() > st.table.size()) return false;
  for (std::size_t i = 0; i < snap.table.size(); ++i)
    if (!(snap.table[i] == st.table[i])) return false;
  for (std::size_t i = snap.table.size(); i < st.table.size(); ++i)
    if (st.table[i].owner != s) return false;
  return true;
}

RuleResult undo_open(RoundState& st) {
  if (!can_undo_open(st)) return std::unexpected(RuleError::invalid_lay("geri alınacak açılış yok"));
  const Seat s = st.turn;
  const TurnSnapshot snap = std::move(*st.turn_hidden);
  const std::size_t n = snap.table.size();
  auto& hand = st.hands[s];
  for (std::size_t i = n; i < st.table.size(); ++i)
    hand.insert(hand.end(), st.table[i].tiles.begin(), st.table[i].tiles.end());
  st.table.resize(n);
  st.opened[s].reset();
  st.opened_value[s] = snap.opened_value;
  st.side_used = snap.side_used;
  st.turn_hidden.reset();
  return {};
}

// ---- Turn time-out -------------------------------------------------------------------------------

RuleResult timeout_turn(RoundState& st, std::uint32_t elapsed_ms, const RulesSettings& rules) {
  const auto& limit = rules.settings.turnTimeoutSecs;
  if (!limit) return std::unexpected(RuleError::Kind::NoTimeLimit);
  if (std::uint64_t{elapsed_ms} < std::uint64_t{*limit} * 1000)
    return std::unexpected(RuleError::Kind::TimerNotExpired);
  const Seat s = st.turn;
  auto& hand = hand_of_turn(st);
  // Takes the top of the stock; an empty stock ends the hand without a winner (and without a note).
  auto draw_from_stock = [&] {
    if (st.stock.empty()) {
      finish_round(st, std::nullopt, std::nullopt, rules.wild_points);
      return false;
    }
    hand.push_back(st.stock.back());
    st.stock.pop_back();
    return true;
  };
  // Whether the hand changed during the time-out: a seat only goes out by time-out with the last
  // tile it held itself, never with a side tile it gave back or a tile drawn for it.
  bool changed = false;
  if (st.phase == TurnPhase::draw) {
    if (!draw_from_stock()) return {};
    st.phase = TurnPhase::discard;
    changed = true;
  }
  if (st.side && !st.side_used) {
    const TileId t = *st.side;
    ordered_remove(hand, t);
    put_back_side(st, t);
    st.side.reset();
    st.side_used = false;
    changed = true;
  }
  // A time-out always moves the turn on: when the seat may not go out with what it holds, it draws
  // until it holds a tile it can discard.
  const auto may_go_out = [&] {
    return hand.size() == 1 && !changed && st.opened[s] && !wild_finish_disabled(st, hand.front(), rules);
  };
  while (hand.size() < 2 && !may_go_out()) {
    if (!draw_from_stock()) return {};
    changed = true;
  }
  TileId chosen = hand.back();
  for (auto it = hand.rbegin(); it != hand.rend(); ++it)
    if (!is_wild(*it, st.okey)) {
      chosen = *it;
      break;
    }
  if (hand.size() == 1) {
    auto r = go_out(st, chosen, rules);
    if (!r) return std::unexpected(r.error());
  } else {
    swap_remove(hand, chosen);
    pass_turn(st, chosen);
  }
  st.last_note = Note::Timeout{s};
  return {};
}

// ---- End of a hand and hand scores ---------------------------------------------------------------

void finish_round(RoundState& st, std::optional<Seat> winner, std::optional<TileId> finishing_tile,
                  std::uint32_t wild_points) {
  st.winner = winner;
  bool others_opened = false;
  int unopened = 0;
  for (Seat s = 0; s < 4; ++s) {
    if (!st.opened[s])
      ++unopened;
    else if (!winner || s != *winner)
      others_opened = true;
  }
  st.hand_finish = winner && *winner == st.turn && *winner < 4 && st.opened[*winner] && st.turn_hidden &&
                   !st.turn_hidden->opened && !others_opened;
  st.turn_hidden.reset();

  std::uint32_t unopened_penalty = unopened == 4 ? 101u : 101u * static_cast<std::uint32_t>(unopened);
  const bool with_okey = finishing_tile && is_okey_joker(*finishing_tile, st.okey);
  if (st.hand_finish) {
    st.finish_bonus = with_okey ? 404 : 202;
    unopened_penalty = with_okey ? 202 : 101;
  } else if (winner && st.finish_bonus == 0) {
    st.finish_bonus = with_okey ? 202 : 101;
  }

  for (Seat s = 0; s < 4; ++s) {
    if (winner && s == *winner) {
      st.penalties[s] = 0;
    } else if (!st.opened[s]) {
      st.penalties[s] = unopened_penalty;
    } else {
      std::uint32_t sum = 0;
      for (TileId t : st.hands[s]) sum += tile_points(t, st.okey, wild_points);
      if (*st.opened[s] == OpenedKind::pairs) sum *= 2;
      st.penalties[s] = sum;
    }
  }
  st.phase = TurnPhase::finished;
}

std::array<std::uint32_t, 4> hand_score_fold(std::span<const DoublingItem> items,
                                             const std::array<std::uint32_t, 4>& base) {
  std::array<std::uint32_t, 4> out{};
  for (Seat k = 0; k < 4; ++k) {
    const Seat partner = static_cast<Seat>((k + 2) % 4);
    std::uint32_t sum = 0;
    for (const auto& it : items)
      if (it.seat == k || (it.partner && it.seat == partner)) sum += it.amount;  // wraps
    const std::uint64_t product = std::uint64_t{base[k]} * (std::uint64_t{sum} + 1);
    out[k] = static_cast<std::uint32_t>(std::min<std::uint64_t>(product, kU32Max));
  }
  return out;
}

std::array<std::int64_t, 4> hand_scores(const RoundState& st) {
  const auto folded = hand_score_fold({}, st.penalties);
  std::array<std::int64_t, 4> out{};
  for (std::size_t s = 0; s < 4; ++s) out[s] = add_sat(folded[s], st.faults[s]);
  if (st.winner && *st.winner < 4) out[*st.winner] -= st.finish_bonus;
  return out;
}

}  // namespace veltrom::okey
