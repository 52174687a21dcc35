/*
 * Connects the rule types to the generic JSON reader: each json::Reader specialisation forwards to
 * the deserialize function of its type, which lets a json::Record pick the right one from the
 * field's type alone. The functions in veltrom::okey are declared first because the
 * specialisations in veltrom::json call them. A source file must include this header before it
 * reads such a field, since a specialisation has to be declared before the template is
 * instantiated for that type.
 */
#pragma once
// The JSON reading side of the engine's records, for readers built with json::Record: every record
// and enumeration of the rules plugs into json::Reader, so a larger record reads its fields with
// `r.field("okey", view.okey)`.
#include "json/read.hpp"
#include "json/value.hpp"
#include "okey/action.hpp"
#include "okey/settings.hpp"
#include "okey/state.hpp"
#include "okey/tiles.hpp"

namespace veltrom::okey {

std::expected<OpenedKind, json::Error> deserialize_opened_kind(const json::Value& v);
std::expected<TurnPhase, json::Error> deserialize_turn_phase(const json::Value& v);
std::expected<DrawSource, json::Error> deserialize_draw_source(const json::Value& v);
std::expected<GameMode, json::Error> deserialize_game_mode(const json::Value& v);

// Tree forms of the shared value forms.
json::Value to_value(OpenedKind k);
json::Value to_value(TurnPhase p);

}  // namespace veltrom::okey

namespace veltrom::json {

template <>
struct Reader<okey::TileColor> {
  static Result<okey::TileColor> read(const Value& v) { return okey::deserialize_tile_color(v); }
};
template <>
struct Reader<okey::MeldKind> {
  static Result<okey::MeldKind> read(const Value& v) { return okey::deserialize_meld_kind(v); }
};
template <>
struct Reader<okey::OpenedKind> {
  static Result<okey::OpenedKind> read(const Value& v) { return okey::deserialize_opened_kind(v); }
};
template <>
struct Reader<okey::TurnPhase> {
  static Result<okey::TurnPhase> read(const Value& v) { return okey::deserialize_turn_phase(v); }
};
template <>
struct Reader<okey::DrawSource> {
  static Result<okey::DrawSource> read(const Value& v) { return okey::deserialize_draw_source(v); }
};
template <>
struct Reader<okey::GameMode> {
  static Result<okey::GameMode> read(const Value& v) { return okey::deserialize_game_mode(v); }
};
template <>
struct Reader<okey::Okey> {
  static Result<okey::Okey> read(const Value& v) { return okey::Okey::deserialize(v); }
};
// TableMeld::deserialize reads a whole list, so a single meld has to go through deserialize_one.
template <>
struct Reader<okey::TableMeld> {
  static Result<okey::TableMeld> read(const Value& v) { return okey::TableMeld::deserialize_one(v); }
};
template <>
struct Reader<okey::Note> {
  static Result<okey::Note> read(const Value& v) { return okey::Note::deserialize(v); }
};
// Settings read as a nested field take the plain form; a caller that needs deserialize_sorted must
// call it by name.
template <>
struct Reader<okey::GameSettings> {
  static Result<okey::GameSettings> read(const Value& v) { return okey::GameSettings::deserialize(v); }
};
template <>
struct Reader<okey::Action> {
  static Result<okey::Action> read(const Value& v) { return okey::Action::deserialize(v); }
};

}  // namespace veltrom::json
