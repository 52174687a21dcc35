/*
 * Turns the state of a hand, and the note and turn snapshot inside it, into compact JSON.
 * RoundState::serialize names its members in order and hands each value to the Writer. A note is
 * written by hand instead, because its keys depend on which alternative it holds.
 */
#include "okey/state.hpp"

#include "json/write.hpp"

namespace veltrom::okey {

std::string_view name_of(TurnPhase p) {
  switch (p) {
    case TurnPhase::draw:
      return "draw";
    case TurnPhase::discard:
      return "discard";
    case TurnPhase::finished:
      return "finished";
  }
  // Reached only when p holds a number outside the three enumerators; it then reads as draw.
  return "draw";
}

// The variant's index picks the name, so kNoteKindNames must keep the order of the alternatives: a
// Timeout has index 2 and gives "timeout".
std::string_view Note::kind_name() const { return kNoteKindNames[value.index()]; }

void Note::serialize(std::string& out) const {
  json::Writer w(out);
  w.begin_object().member("kind", kind_name());
  // None matches neither branch, so its object holds the kind key alone.
  if (auto* o = get_if<WrongOpening>()) {
    w.member("seat", o->seat)
        .member("penalty", o->penalty)
        .member("discarder", o->discarder)
        .member("discarder_penalty", o->discarder_penalty);
  } else if (auto* t = get_if<Timeout>()) {
    w.member("seat", t->seat);
  }
  w.end_object();
}

void TurnSnapshot::serialize(std::string& out) const {
  json::Writer(out)
      .begin_object()
      .member("table", table)
      .member("opened", opened)
      .member("opened_value", opened_value)
      .member("side_used", side_used)
      .end_object();
}

void RoundState::serialize(std::string& out) const {
  json::Writer(out)
      .begin_object()
      .member("version", version)
      .member("okey", okey)
      .member("indicator", indicator)
      .member("hands", hands)
      .member("stock", stock)
      .member("discards", discards)
      .member("discard_owners", discard_owners)
      .member("table", table)
      .member("opened", opened)
      .member("opened_value", opened_value)
      .member("turn", turn)
      .member("phase", phase)
      .member("side", side)
      .member("side_used", side_used)
      .member("must_draw_stock", must_draw_stock)
      .member("last_discarder", last_discarder)
      .member("winner", winner)
      .member("penalties", penalties)
      .member("faults", faults)
      .member("finish_bonus", finish_bonus)
      .member("hand_finish", hand_finish)
      .member("last_note", last_note)
      .member("turn_hidden", turn_hidden)
      .end_object();
}

}  // namespace veltrom::okey
