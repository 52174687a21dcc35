/*
 * Writes a move as one flat JSON object, the type name first and then the fields of the variant's
 * active alternative.
 */
#include "okey/action.hpp"

#include "json/write.hpp"

namespace veltrom::okey {

std::string_view name_of(DrawSource s) { return s == DrawSource::discard ? "discard" : "stock"; }

// The name is picked by position, so the table and the variant must be changed together: index 2
// is GoOut and "go_out".
std::string_view Action::type_name() const { return kActionTypeNames[value.index()]; }

namespace {

// The fields of each kind after "type".
struct FieldWriter {
  json::Writer& w;
  void operator()(const Action::Draw& a) { w.member("source", a.source); }
  void operator()(const Action::Discard& a) { w.member("tile", a.tile); }
  void operator()(const Action::GoOut& a) { w.member("tile", a.tile); }
  void operator()(const Action::Open& a) { w.member("melds", a.melds); }
  void operator()(const Action::Lay& a) { w.member("table_index", a.table_index).member("tiles", a.tiles); }
  void operator()(const Action::UndoOpen&) {}
  void operator()(const Action::ReturnSide&) {}
  void operator()(const Action::SwapJoker& a) { w.member("table_index", a.table_index).member("tile", a.tile); }
  void operator()(const Action::Timeout& a) { w.member("elapsed_ms", a.elapsed_ms); }
};

}  // namespace

void Action::serialize(std::string& out) const {
  json::Writer w(out);
  w.begin_object().member("type", type_name());
  // Each alternative needs an overload in FieldWriter or this does not compile; an empty one
  // leaves just {"type":"undo_open"}.
  std::visit(FieldWriter{w}, value);
  w.end_object();
}

}  // namespace veltrom::okey
