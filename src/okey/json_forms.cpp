/*
 * Converts between parsed JSON trees and the engine's enumerations, tiles, melds, notes and
 * settings; actions and draw sources are only read here. A record reader fills a local struct
 * through a json::Record, whose chained field calls are not checked one by one: finish returns
 * either the struct or the error. Nested fields come back into these functions through the
 * json::Reader specialisations of the header. For notes and actions the tag is first resolved to
 * an index, and a switch then reads the fields of that case. The tree builders give keys in byte
 * order, written by hand for the small objects and sorted for the settings.
 */
#include "okey/json_forms.hpp"

#include "json/write.hpp"

namespace veltrom::okey {

using json::Error;
using json::Record;
using json::Value;

namespace {

// Position carries the meaning in these tables: the readers cast the index of the matching name
// straight to the enumeration, so a list must follow the numbering of its enumerators from 0.
// "black" has index 2 here and becomes static_cast<TileColor>(2). Reordering a table changes what
// existing JSON means without any compile error.
constexpr std::string_view kColorNames[] = {"red", "blue", "black", "yellow"};
constexpr std::string_view kMeldKindNames[] = {"run", "group", "pair"};
// meld.cpp holds its own copy of these three names for name_of, which to_value writes; change both
// together or written values no longer read back.
constexpr std::string_view kOpenedNames[] = {"series", "pairs", "combined"};
constexpr std::string_view kPhaseNames[] = {"draw", "discard", "finished"};
constexpr std::string_view kSourceNames[] = {"stock", "discard"};
constexpr std::string_view kModeNames[] = {"single", "pair"};

// Taking the table as a reference to an array keeps its length in the type, so no separate count
// is passed. An error from read_unit_enum is returned before the cast is reached.
template <class E, std::size_t N>
std::expected<E, Error> read_enum(const Value& v, const std::string_view (&names)[N]) {
  auto i = json::read_unit_enum(v, names);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<E>(*i);
}

// Takes the tree by value so that a fresh json::obj can be sorted in place and returned within one
// expression.
Value sorted(Value v) {
  json::sort_keys(v);
  return v;
}

}  // namespace

// ---- enumerations and lists ----------------------------------------------------------------------

std::expected<TileColor, Error> deserialize_tile_color(const Value& v) { return read_enum<TileColor>(v, kColorNames); }
std::expected<MeldKind, Error> deserialize_meld_kind(const Value& v) { return read_enum<MeldKind>(v, kMeldKindNames); }
std::expected<OpenedKind, Error> deserialize_opened_kind(const Value& v) {
  return read_enum<OpenedKind>(v, kOpenedNames);
}
std::expected<TurnPhase, Error> deserialize_turn_phase(const Value& v) { return read_enum<TurnPhase>(v, kPhaseNames); }
std::expected<GameMode, Error> deserialize_game_mode(const Value& v) { return read_enum<GameMode>(v, kModeNames); }

// The draw source also takes {"discard": {}}: an object whose single key names it, with null or an
// empty object as its value.
std::expected<DrawSource, Error> deserialize_draw_source(const Value& v) {
  auto e = json::read_external(v, kSourceNames);
  if (!e) return std::unexpected(std::move(e.error()));
  const Value* c = e->content;
  // The order of the tests matters: c can be a null pointer, and as_object may be asked for only
  // after is_object. {"stock": null} therefore reads like {"stock": {}}, while {"stock": 1} and
  // {"stock": []} are refused.
  if (c && !c->is_null() && !(c->is_object() && c->as_object().empty()))
    return std::unexpected(json::invalid_type(*c, "unit"));
  return static_cast<DrawSource>(e->index);
}

std::expected<std::vector<TileId>, Error> deserialize_tile_list(const Value& v) {
  return json::read<std::vector<TileId>>(v);
}

std::expected<std::vector<std::vector<TileId>>, Error> deserialize_meld_list(const Value& v) {
  return json::read<std::vector<std::vector<TileId>>>(v);
}

Value to_value(TileColor c) { return Value(name_of(c)); }
Value to_value(MeldKind k) { return Value(name_of(k)); }
Value to_value(OpenedKind k) { return Value(name_of(k)); }
Value to_value(TurnPhase p) { return Value(name_of(p)); }

Value tile_list_to_value(const std::vector<TileId>& tiles) {
  json::Array a;
  a.reserve(tiles.size());
  for (TileId t : tiles) a.emplace_back(t);
  return Value(std::move(a));
}

// ---- tiles and melds -----------------------------------------------------------------------------

std::expected<Okey, Error> Okey::deserialize(const Value& v) {
  Okey o;
  Record r(v, "struct Okey");
  r.field("color", o.color).field("value", o.value);
  return r.finish(o);
}

// The okey:: prefix is needed: inside a member named to_value the plain name finds the member and
// hides the namespace's overloads.
Value Okey::to_value() const { return json::obj({{"color", okey::to_value(color)}, {"value", value}}); }

namespace {

std::expected<JokerRep, Error> read_joker(const Value& v) {
  JokerRep j;
  Record r(v, "struct JokerRep");
  r.field("tile", j.tile).field("color", j.color).field("value", j.value);
  return r.finish(j);
}

}  // namespace

// Reads a whole list, unlike Okey::deserialize, which reads one object; list_of takes the reader
// of a single element as its template argument.
std::expected<std::vector<JokerRep>, Error> JokerRep::deserialize(const Value& v) {
  return json::list_of<JokerRep, read_joker>(v);
}

Value JokerRep::to_value() const {
  return json::obj({{"color", okey::to_value(color)}, {"tile", tile}, {"value", value}});
}

// Reads a single meld. The reader for jokers is passed explicitly because the field holds a list
// of JokerRep, for which json_forms.hpp declares no json::Reader; the other three fields find
// theirs by type.
std::expected<TableMeld, Error> TableMeld::deserialize_one(const Value& v) {
  TableMeld m;
  Record r(v, "struct TableMeld");
  r.field("owner", m.owner)
      .field("kind", m.kind)
      .field("tiles", m.tiles)
      .default_field("jokers", m.jokers, &JokerRep::deserialize);
  return r.finish(std::move(m));
}

std::expected<std::vector<TableMeld>, Error> TableMeld::deserialize(const Value& v) {
  return json::list_of<TableMeld, &TableMeld::deserialize_one>(v);
}

Value TableMeld::to_value() const {
  // A meld without jokers still gets an empty array, so the key is present in the output although
  // reading has a default for it.
  json::Array jokers_value;
  jokers_value.reserve(jokers.size());
  for (const auto& j : jokers) jokers_value.push_back(j.to_value());
  return json::obj({{"jokers", Value(std::move(jokers_value))},
                    {"kind", okey::to_value(kind)},
                    {"owner", owner},
                    {"tiles", tile_list_to_value(tiles)}});
}

Value table_to_value(const std::vector<TableMeld>& table) {
  json::Array a;
  a.reserve(table.size());
  for (const auto& m : table) a.push_back(m.to_value());
  return Value(std::move(a));
}

// ---- note ----------------------------------------------------------------------------------------

std::expected<Note, Error> Note::deserialize(const Value& v) {
  auto tag = json::read_tagged(v, "kind", kNoteKindNames, "internally tagged enum Note");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The case numbers are positions in kNoteKindNames. The last kind is read by default, so a name
  // appended to that list would be read as a Timeout until it has a case of its own.
  switch (tag->index) {
    case 0: {
      // This variant has no fields, but the record is still finished so that an error found there
      // is not lost.
      Record r(*tag, "unit variant Note::None");
      if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
      return Note{};
    }
    case 1: {
      WrongOpening w;
      Record r(*tag, "struct variant Note::WrongOpening");
      r.field("seat", w.seat)
          .field("penalty", w.penalty)
          .optional_field("discarder", w.discarder)
          .field("discarder_penalty", w.discarder_penalty);
      if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
      return Note{w};
    }
    default: {
      Timeout t;
      Record r(*tag, "struct variant Note::Timeout");
      r.field("seat", t.seat);
      if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
      return Note{t};
    }
  }
}

// A missing discarder is written as null, so a wrong opening has the same five keys either way. A
// note that is neither of the two variants tested here becomes an object with just its kind.
Value Note::to_value() const {
  if (auto* w = get_if<WrongOpening>()) {
    return json::obj({{"discarder", w->discarder ? Value(*w->discarder) : Value()},
                      {"discarder_penalty", w->discarder_penalty},
                      {"kind", kind_name()},
                      {"penalty", w->penalty},
                      {"seat", w->seat}});
  }
  if (auto* t = get_if<Timeout>()) return json::obj({{"kind", kind_name()}, {"seat", t->seat}});
  return json::obj({{"kind", kind_name()}});
}

// ---- settings ------------------------------------------------------------------------------------

namespace {

// Shared by both public readers of the settings; sorted_keys only decides whether Record::sorted
// is called before the first field. The list of fields is the same for both.
std::expected<GameSettings, Error> read_settings(const Value& v, bool sorted_keys) {
  GameSettings s;
  // These two are the settings read with default_field, so their starting values are fixed here
  // and do not depend on the initialisers of GameSettings.
  s.pairOpening = true;
  s.turnTimeoutSecs.reset();
  Record r(v, "struct GameSettings");
  if (sorted_keys) r.sorted();
  r.field("mode", s.mode)
      .field("openingScore", s.openingScore)
      .field("openingPairs", s.openingPairs)
      .default_field("pairOpening", s.pairOpening)
      .field("doubling", s.doubling)
      .field("cascadeDoubling", s.cascadeDoubling)
      .field("cascadeAmount", s.cascadeAmount)
      .field("pairDoublingAmount", s.pairDoublingAmount)
      .field("partnerDoubling", s.partnerDoubling)
      .default_field("turnTimeoutSecs", s.turnTimeoutSecs)
      .field("hands", s.hands)
      .field("finishWithOkey", s.finishWithOkey)
      .field("showIndicator", s.showIndicator)
      .field("autoSort", s.autoSort)
      .field("showHandCounter", s.showHandCounter)
      .field("seriesOpenerExtendsPairs", s.seriesOpenerExtendsPairs)
      .field("pairOpenerExtendsSeries", s.pairOpenerExtendsSeries)
      .field("openBoth", s.openBoth)
      .field("wrongOpeningPenalty", s.wrongOpeningPenalty)
      .field("wrongOpeningMultiplier", s.wrongOpeningMultiplier);
  return r.finish(s);
}

}  // namespace

std::expected<GameSettings, Error> GameSettings::deserialize(const Value& v) { return read_settings(v, false); }
std::expected<GameSettings, Error> GameSettings::deserialize_sorted(const Value& v) { return read_settings(v, true); }

Value GameSettings::to_value() const {
  // The list follows the order of read_settings, which is not byte order ("mode" stands before
  // "doubling"), so the sort is what puts the keys in place. A new setting needs an entry here and
  // one in read_settings. An unset turnTimeoutSecs is written as null.
  return sorted(json::obj({
      {"mode", Value(name_of(mode))},
      {"openingScore", openingScore},
      {"openingPairs", openingPairs},
      {"pairOpening", pairOpening},
      {"doubling", doubling},
      {"cascadeDoubling", cascadeDoubling},
      {"cascadeAmount", cascadeAmount},
      {"pairDoublingAmount", pairDoublingAmount},
      {"partnerDoubling", partnerDoubling},
      {"turnTimeoutSecs", turnTimeoutSecs ? Value(*turnTimeoutSecs) : Value()},
      {"hands", hands},
      {"finishWithOkey", finishWithOkey},
      {"showIndicator", showIndicator},
      {"autoSort", autoSort},
      {"showHandCounter", showHandCounter},
      {"seriesOpenerExtendsPairs", seriesOpenerExtendsPairs},
      {"pairOpenerExtendsSeries", pairOpenerExtendsSeries},
      {"openBoth", openBoth},
      {"wrongOpeningPenalty", wrongOpeningPenalty},
      {"wrongOpeningMultiplier", wrongOpeningMultiplier},
  }));
}

// ---- actions -------------------------------------------------------------------------------------

namespace {

// Ends the reading of a variant: the record is finished first, and only then is the value copied
// or moved into the Action. The fields are filled in the caller's local, so moving it earlier
// would take it away before the record had been checked.
template <class T>
std::expected<Action, Error> finish_variant(Record& r, T&& value) {
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return Action{std::forward<T>(value)};
}

// Reads an action in two steps: the tag picks the variant, then a Record over the tagged value
// reads its fields. With index_allowed false, a tag that is not a string is refused before
// read_tagged sees it.
std::expected<Action, Error> read_action(const Value& v, bool index_allowed) {
  if (!index_allowed) {
    // The tag must be a name: look at the first tag entry (object) or element (array).
    const Value* tag = nullptr;
    if (v.is_object()) {
      for (const auto& m : v.as_object())
        if (m.key == "type") {
          tag = &m.value;
          break;
        }
    } else if (v.is_array() && !v.as_array().empty()) {
      tag = &v.as_array().front();
    }
    // With no "type" key, an empty array or a scalar, tag stays null and the value goes on to
    // read_tagged. A tag that is there but not a string, as in {"type": 0}, stops here.
    if (tag && !tag->is_string()) return std::unexpected(json::invalid_type(*tag, "variant identifier"));
  }
  auto tag = json::read_tagged(v, "type", kActionTypeNames, "internally tagged enum Action");
  if (!tag) return std::unexpected(std::move(tag.error()));
  // The case numbers are positions in kActionTypeNames, so that list and these cases must change
  // together; an index above 7 is read as a Timeout.
  switch (tag->index) {
    case 0: {
      Action::Draw a;
      Record r(*tag, "struct variant Action::Draw");
      r.field("source", a.source);
      return finish_variant(r, a);
    }
    case 1: {
      Action::Discard a;
      Record r(*tag, "struct variant Action::Discard");
      r.field("tile", a.tile);
      return finish_variant(r, a);
    }
    case 2: {
      Action::GoOut a;
      Record r(*tag, "struct variant Action::GoOut");
      r.field("tile", a.tile);
      return finish_variant(r, a);
    }
    case 3: {
      Action::Open a;
      Record r(*tag, "struct variant Action::Open");
      r.field("melds", a.melds);
      // Open and Lay carry lists, so they are moved into the result; the small variants are passed
      // as lvalues and copied.
      return finish_variant(r, std::move(a));
    }
    case 4: {
      Action::Lay a;
      Record r(*tag, "struct variant Action::Lay");
      r.field("table_index", a.table_index).field("tiles", a.tiles);
      return finish_variant(r, std::move(a));
    }
    case 5: {
      Record r(*tag, "unit variant Action::UndoOpen");
      return finish_variant(r, Action::UndoOpen{});
    }
    case 6: {
      Record r(*tag, "unit variant Action::ReturnSide");
      return finish_variant(r, Action::ReturnSide{});
    }
    case 7: {
      Action::SwapJoker a;
      Record r(*tag, "struct variant Action::SwapJoker");
      r.field("table_index", a.table_index).field("tile", a.tile);
      return finish_variant(r, a);
    }
    default: {
      Action::Timeout a;
      Record r(*tag, "struct variant Action::Timeout");
      r.field("elapsed_ms", a.elapsed_ms);
      return finish_variant(r, a);
    }
  }
}

}  // namespace

// The json::Reader for Action uses this form, so an action nested in a larger record does not get
// the string check of deserialize_named.
std::expected<Action, Error> Action::deserialize(const Value& v) { return read_action(v, true); }
std::expected<Action, Error> Action::deserialize_named(const Value& v) { return read_action(v, false); }

}  // namespace veltrom::okey
