#include "okey/state.hpp"

#include "okey/json_write.hpp"

namespace veltrom::okey {

using namespace jw;

std::string_view name_of(TurnPhase p) {
    switch (p) {
        case TurnPhase::draw: return "draw";
        case TurnPhase::discard: return "discard";
        case TurnPhase::finished: return "finished";
    }
    return "draw";
}

std::string_view Note::kind_name() const { return kNoteKindNames[value.index()]; }

void Note::serialize(std::string& out) const {
    out += "{\"kind\":";
    append_name(out, kind_name());
    if (auto* w = get_if<WrongOpening>()) {
        out += ",\"seat\":";
        append_uint(out, w->seat);
        out += ",\"penalty\":";
        append_uint(out, w->penalty);
        out += ",\"discarder\":";
        append_opt_uint(out, w->discarder);
        out += ",\"discarder_penalty\":";
        append_uint(out, w->discarder_penalty);
    } else if (auto* t = get_if<Timeout>()) {
        out += ",\"seat\":";
        append_uint(out, t->seat);
    }
    out += '}';
}

void append_opened(std::string& out, const std::array<std::optional<OpenedKind>, 4>& opened) {
    out += '[';
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) out += ',';
        if (opened[i])
            append_name(out, name_of(*opened[i]));
        else
            out += "null";
    }
    out += ']';
}

void append_phase(std::string& out, TurnPhase p) { append_name(out, name_of(p)); }

void append_hands(std::string& out, const std::array<std::vector<TileId>, 4>& hands) {
    out += '[';
    for (std::size_t i = 0; i < 4; ++i) {
        if (i) out += ',';
        append_tile_list(out, hands[i]);
    }
    out += ']';
}

void TurnSnapshot::serialize(std::string& out) const {
    out += "{\"table\":";
    append_table(out, table);
    out += ",\"opened\":";
    if (opened)
        append_name(out, name_of(*opened));
    else
        out += "null";
    out += ",\"opened_value\":";
    append_uint(out, opened_value);
    out += ",\"side_used\":";
    append_bool(out, side_used);
    out += '}';
}

void append_turn_hidden(std::string& out, const std::optional<TurnSnapshot>& snapshot) {
    if (snapshot)
        snapshot->serialize(out);
    else
        out += "null";
}

void RoundState::serialize(std::string& out) const {
    out += '{';
    FieldWriter f(out);
    append_uint(f.key("version"), version);
    okey.serialize(f.key("okey"));
    append_uint(f.key("indicator"), indicator);
    append_hands(f.key("hands"), hands);
    append_tile_list(f.key("stock"), stock);
    append_tile_list(f.key("discards"), discards);
    append_tile_list(f.key("discard_owners"), discard_owners);
    append_table(f.key("table"), table);
    append_opened(f.key("opened"), opened);
    append_uint4(f.key("opened_value"), opened_value);
    append_uint(f.key("turn"), turn);
    append_phase(f.key("phase"), phase);
    append_opt_uint(f.key("side"), side);
    append_bool(f.key("side_used"), side_used);
    append_bool(f.key("must_draw_stock"), must_draw_stock);
    append_opt_uint(f.key("last_discarder"), last_discarder);
    append_opt_uint(f.key("winner"), winner);
    append_uint4(f.key("penalties"), penalties);
    append_uint4(f.key("faults"), faults);
    append_uint(f.key("finish_bonus"), finish_bonus);
    append_bool(f.key("hand_finish"), hand_finish);
    last_note.serialize(f.key("last_note"));
    append_turn_hidden(f.key("turn_hidden"), turn_hidden);
    out += '}';
}

}  // namespace veltrom::okey
