/*
 * Builds what one seat may see of a round and carries that view to JSON and back. `seat_view`
 * copies the round into a view, then, while the mover's turn is hidden, gives the other seats the
 * table from the snapshot; the mover keeps the real table and gets the snapshot picture as an
 * overlay. `to_value` goes through the text that `serialize` writes, and `deserialize` reads the
 * same keys, so a new field has to be added to both.
 */
#include "okey/seat_view.hpp"

#include "core/fault.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "okey/errors.hpp"
#include "okey/json_forms.hpp"
#include "okey/rules.hpp"

namespace veltrom::okey {

namespace {

// A wild tile counts `kWildPoints` instead of its own tile value, and a seat opened with pairs
// pays double: values 5 and 11 give 16, or 32 with pairs. `seat` indexes the arrays unchecked, so
// the caller must have ruled out seats above 3.
std::uint32_t own_penalty(const RoundState& round, Seat seat) {
  std::uint64_t sum = 0;
  for (const TileId t : round.hands[seat]) sum += is_wild(t, round.okey) ? kWildPoints : tile_value(t);
  if (round.opened[seat] == OpenedKind::pairs) sum *= 2;
  // The sum is kept in 64 bits so that a total too large for the result is capped at the maximum
  // instead of wrapping to a small number.
  return sum > 0xffffffffull ? 0xffffffffu : static_cast<std::uint32_t>(sum);
}

}  // namespace

std::uint64_t table_tile_count(const std::vector<TableMeld>& table) {
  std::uint64_t n = 0;
  for (const auto& meld : table) n += meld.tiles.size();
  return n;
}

void PublicOverlay::serialize(std::string& out) const {
  json::Writer(out)
      .begin_object()
      .member("table", table)
      .member("opened", opened)
      .member("handCounts", handCounts)
      .end_object();
}

void SeatView::serialize(std::string& out) const {
  json::Writer w(out);
  w.begin_object()
      .member("viewer", viewer)
      .member("version", version)
      .member("okey", okey)
      .member("indicator", indicator)
      .member("ownHand", ownHand)
      .member("handCounts", handCounts)
      .member("stockCount", stockCount)
      .member("discards", discards)
      .member("discardOwners", discardOwners)
      .member("table", table)
      .member("opened", opened)
      .member("openedValue", openedValue)
      .member("turn", turn)
      .member("phase", phase)
      .member("sideTile", sideTile)
      .member("sideUsed", sideUsed)
      .member("mustDrawStock", mustDrawStock)
      .member("lastDiscarder", lastDiscarder)
      .member("winner", winner)
      .member("penalties", penalties)
      .member("faults", faults)
      .member("finishBonus", finishBonus)
      .member("handFinish", handFinish)
      .member("lastNote", lastNote)
      .member("ownPenalty", ownPenalty)
      .member("canUndoOpen", canUndoOpen);
  // Without an overlay the key is left out altogether, which is why `deserialize` reads it with
  // `default_field`.
  if (public_) w.member("public", *public_);
  w.end_object();
}

namespace {

// A tree with the keys and values of a compact text we wrote ourselves, every object sorted.
json::Value sorted_tree(const std::string& text) {
  auto tree = json::parse(text);
  // The text comes from our own writer, so a parse failure is a program fault and not an input
  // error to hand back.
  if (!tree) core::fault("görünüm serileştirilebilir");
  json::sort_keys(*tree);
  return std::move(*tree);
}

// Null becomes an empty optional, matching what `PublicOverlay::to_value` writes when there is no
// overlay; a malformed overlay passes its error on.
json::Result<std::optional<PublicOverlay>> read_overlay(const json::Value& v) {
  if (v.is_null()) return std::optional<PublicOverlay>();
  auto overlay = PublicOverlay::deserialize(v);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  return std::optional<PublicOverlay>(std::move(*overlay));
}

}  // namespace

json::Value SeatView::to_value() const { return sorted_tree(to_json()); }

// Adds the key in both cases, null standing for no overlay, unlike `SeatView::serialize`.
void PublicOverlay::to_value(json::Value& object, const std::optional<PublicOverlay>& overlay) {
  if (!overlay) {
    object.add("public", json::Value());
    return;
  }
  std::string text;
  overlay->serialize(text);
  object.add("public", sorted_tree(text));
}

std::expected<PublicOverlay, json::Error> PublicOverlay::deserialize(const json::Value& v) {
  PublicOverlay o;
  json::Record r(v, "struct PublicOverlay");
  r.field("table", o.table, &TableMeld::deserialize).field("opened", o.opened).field("handCounts", o.handCounts);
  return r.finish(std::move(o));
}

std::expected<SeatView, json::Error> SeatView::deserialize(const json::Value& v) {
  SeatView s;
  json::Record r(v, "struct SeatView");
  r.field("viewer", s.viewer)
      .field("version", s.version)
      .field("okey", s.okey)
      .field("indicator", s.indicator)
      .field("ownHand", s.ownHand)
      .field("handCounts", s.handCounts)
      .field("stockCount", s.stockCount)
      .field("discards", s.discards)
      .default_field("discardOwners", s.discardOwners)
      .field("table", s.table, &TableMeld::deserialize)
      .field("opened", s.opened)
      .default_field("openedValue", s.openedValue)
      .field("turn", s.turn)
      .field("phase", s.phase)
      .optional_field("sideTile", s.sideTile)
      .field("sideUsed", s.sideUsed)
      .field("mustDrawStock", s.mustDrawStock)
      .optional_field("lastDiscarder", s.lastDiscarder)
      .optional_field("winner", s.winner)
      .field("penalties", s.penalties)
      .field("faults", s.faults)
      .field("finishBonus", s.finishBonus)
      .default_field("handFinish", s.handFinish)
      .field("lastNote", s.lastNote)
      .default_field("ownPenalty", s.ownPenalty)
      .default_field("canUndoOpen", s.canUndoOpen)
      .default_field("public", s.public_, &read_overlay);
  return r.finish(std::move(s));
}

// Returns nothing for a seat above 3. The round itself is only read.
std::optional<SeatView> seat_view(const RoundState& round, Seat seat) {
  if (seat > 3) return std::nullopt;
  const Seat mover = round.turn;
  SeatView v;
  v.viewer = seat;
  v.version = round.version;
  v.okey = round.okey;
  v.indicator = round.indicator;
  v.ownHand = round.hands[seat];
  for (std::size_t i = 0; i < 4; ++i) v.handCounts[i] = round.hands[i].size();
  v.stockCount = round.stock.size();
  v.discards = round.discards;

  // Owners are aligned at the end: the last owner belongs to the last discard.
  const std::size_t nd = round.discards.size();
  const std::size_t no = round.discard_owners.size();
  v.discardOwners.assign(nd, std::nullopt);
  // The owner list may be shorter than the discards, so both are walked from the back. With 5
  // discards and 3 owners, owners 2, 1, 0 go to discards 4, 3, 2, and discards 0 and 1 stay
  // without an owner.
  for (std::size_t k = 0; k < nd && k < no; ++k) {
    const std::uint8_t owner = round.discard_owners[no - 1 - k];
    // An owner value of 4 or more names no seat and leaves the entry empty.
    if (owner < 4) v.discardOwners[nd - 1 - k] = owner;
  }

  v.table = clone_table(round.table);
  v.opened = round.opened;
  v.openedValue = round.opened_value;
  v.turn = round.turn;
  v.phase = round.phase;
  // Only the mover is shown the side tile itself; the other seats still get `sideUsed`.
  v.sideTile = seat == mover ? round.side : std::nullopt;
  v.sideUsed = round.side_used;
  v.mustDrawStock = round.must_draw_stock;
  v.lastDiscarder = round.last_discarder;
  v.winner = round.winner;
  v.penalties = round.penalties;
  v.faults = round.faults;
  v.finishBonus = round.finish_bonus;
  v.handFinish = round.hand_finish;
  v.lastNote = round.last_note;
  v.ownPenalty = own_penalty(round, seat);
  v.canUndoOpen = seat == mover && can_undo_open(round);

  // The `mover` check protects the array writes below, which use it as an index.
  if (round.turn_hidden && mover < 4) {
    const TurnSnapshot& snap = *round.turn_hidden;
    const std::uint64_t now_on_table = table_tile_count(round.table);
    const std::uint64_t before = table_tile_count(snap.table);
    HandCounts hidden_counts = v.handCounts;
    // Tiles laid during the hidden turn are counted back into the mover's hand, so the count
    // agrees with the old table: 10 in hand, with 30 on the table now and 21 before, shows as 19.
    // The comparison keeps the unsigned subtraction from wrapping when the table has not grown.
    if (now_on_table > before) hidden_counts[mover] += now_on_table - before;
    OpenedKinds hidden_opened = round.opened;
    hidden_opened[mover] = snap.opened;
    if (seat == mover) {
      v.public_ = PublicOverlay{clone_table(snap.table), hidden_opened, hidden_counts};
    } else {
      // All four fields must be replaced together, since any one left at its real value would show
      // the other seats that the mover has opened or laid tiles.
      v.table = clone_table(snap.table);
      v.opened = hidden_opened;
      v.openedValue[mover] = snap.opened_value;
      v.handCounts = hidden_counts;
    }
  }
  return v;
}

}  // namespace veltrom::okey
