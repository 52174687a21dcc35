#include "okey/privacy.hpp"

#include "json/write.hpp"
#include "okey/labels.hpp"
#include "okey/rng.hpp"

namespace veltrom::okey {

void PublicView::serialize(std::string& out) const {
  json::Writer w(out);
  w.begin_object()
      .member("version", version)
      .member("okey", okey)
      .member("indicator", indicator)
      .member("hand_counts", hand_counts)
      .member("stock_count", stock_count)
      .member("discards", discards)
      .member("table", table)
      .member("opened", opened)
      .member("turn", turn)
      .member("phase", phase)
      .member("side_used", side_used)
      .member("must_draw_stock", must_draw_stock)
      .member("last_discarder", last_discarder)
      .member("winner", winner)
      .member("penalties", penalties)
      .member("faults", faults)
      .member("finish_bonus", finish_bonus);
  // Present only when set.
  if (hand_finish) w.member("hand_finish", true);
  w.member("last_note", last_note).end_object();
}

PublicView public_view_of_state(const RoundState& round) {
  PublicView p;
  p.version = round.version;
  p.okey = round.okey;
  p.indicator = round.indicator;
  for (std::size_t i = 0; i < 4; ++i) p.hand_counts[i] = round.hands[i].size();
  p.stock_count = round.stock.size();
  p.discards = round.discards;
  p.table = clone_table(round.table);
  p.opened = round.opened;
  p.turn = round.turn;
  p.phase = round.phase;
  p.side_used = round.side_used;
  p.must_draw_stock = round.must_draw_stock;
  p.last_discarder = round.last_discarder;
  p.winner = round.winner;
  p.penalties = round.penalties;
  p.faults = round.faults;
  p.finish_bonus = round.finish_bonus;
  p.hand_finish = round.hand_finish;
  p.last_note = round.last_note;
  if (round.turn_hidden && round.turn < 4) {
    const TurnSnapshot& snap = *round.turn_hidden;
    const std::uint64_t now_on_table = table_tile_count(round.table);
    const std::uint64_t before = table_tile_count(snap.table);
    if (now_on_table > before) p.hand_counts[round.turn] += now_on_table - before;
    p.table = clone_table(snap.table);
    p.opened[round.turn] = snap.opened;
  }
  return p;
}

PublicView public_view_of_seat_view(const SeatView& view) {
  PublicView p;
  p.version = view.version;
  p.okey = view.okey;
  p.indicator = view.indicator;
  p.hand_counts = view.public_ ? view.public_->handCounts : view.handCounts;
  p.stock_count = view.stockCount;
  p.discards = view.discards;
  p.table = clone_table(view.public_ ? view.public_->table : view.table);
  p.opened = view.public_ ? view.public_->opened : view.opened;
  p.turn = view.turn;
  p.phase = view.phase;
  p.side_used = view.sideUsed;
  p.must_draw_stock = view.mustDrawStock;
  p.last_discarder = view.lastDiscarder;
  p.winner = view.winner;
  p.penalties = view.penalties;
  p.faults = view.faults;
  p.finish_bonus = view.finishBonus;
  p.hand_finish = view.handFinish;
  p.last_note = view.lastNote;
  return p;
}

Hash32 public_view_digest(const PublicView& view) {
  std::string text;
  text.reserve(512);
  view.serialize(text);
  return framed_sha256({ByteView(labels::public_view), ByteView(text)});
}

}  // namespace veltrom::okey
