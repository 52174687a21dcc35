#include "okey/action.hpp"

namespace veltrom::okey {

std::string_view name_of(DrawSource s) { return s == DrawSource::discard ? "discard" : "stock"; }

std::optional<DrawSource> draw_source_from_name(std::string_view name) {
    if (name == "stock") return DrawSource::stock;
    if (name == "discard") return DrawSource::discard;
    return std::nullopt;
}

std::string_view Action::type_name() const { return kActionTypeNames[value.index()]; }

namespace {

struct Writer {
    std::string& out;
    void key(std::string_view k) {
        out += ",\"";
        out += k;
        out += "\":";
    }
    void num(std::string_view k, std::uint64_t v) {
        key(k);
        out += std::to_string(v);
    }
    void operator()(const Action::Draw& a) {
        key("source");
        out += '"';
        out += name_of(a.source);
        out += '"';
    }
    void operator()(const Action::Discard& a) { num("tile", a.tile); }
    void operator()(const Action::GoOut& a) { num("tile", a.tile); }
    void operator()(const Action::Open& a) {
        key("melds");
        append_meld_list(out, a.melds);
    }
    void operator()(const Action::Lay& a) {
        num("table_index", a.table_index);
        key("tiles");
        append_tile_list(out, a.tiles);
    }
    void operator()(const Action::UndoOpen&) {}
    void operator()(const Action::ReturnSide&) {}
    void operator()(const Action::SwapJoker& a) {
        num("table_index", a.table_index);
        num("tile", a.tile);
    }
    void operator()(const Action::Timeout& a) { num("elapsed_ms", a.elapsed_ms); }
};

}  // namespace

void Action::serialize(std::string& out) const {
    out += "{\"type\":\"";
    out += type_name();
    out += '"';
    std::visit(Writer{out}, value);
    out += '}';
}

}  // namespace veltrom::okey
