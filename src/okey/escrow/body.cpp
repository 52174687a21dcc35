#include "okey/escrow/body.hpp"

#include <algorithm>
#include <cstring>

#include "okey/escrow/seal.hpp"
#include "json/write.hpp"
#include "okey/json_write.hpp"

namespace veltrom::okey {

using namespace jw;

bool applied_move_less(const AppliedMove& a, const AppliedMove& b) {
  if (a.version != b.version) return a.version < b.version;
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-based).
  return a.clientMoveId.compare(b.clientMoveId) < 0;
}

std::string escrow_body_json(const EscrowBody& body) {
  std::string out;
  out.reserve(128);
  FieldWriter w(out);
  out += '{';
  append_uint(w.key("version"), body.version);
  json::append_string(w.key("chainHead"), body.chainHead);
  body.round.serialize(w.key("round"));
  body.table.serialize(w.key("table"));
  std::string& applied = w.key("applied");
  applied += '[';
  for (std::size_t i = 0; i < body.applied.size(); ++i) {
    const AppliedMove& m = *body.applied[i];
    if (i) out += ',';
    out += "{\"clientMoveId\":";
    json::append_string(out, m.clientMoveId);
    out += ",\"version\":";
    append_uint(out, m.version);
    out += ",\"seat\":";
    append_uint(out, m.seat);
    out += ",\"action\":";
    m.action.serialize(out);
    out += '}';
  }
  out += ']';
  std::string& control = w.key("control");
  control += '[';
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) out += ',';
    write_control(body.control[i], out);
  }
  out += ']';
  w.key("ledger") += "{\"leavePenalized\":[";
  for (std::size_t i = 0; i < 4; ++i) {
    if (i) out += ',';
    append_bool(out, body.leavePenalized[i]);
  }
  out += "]}}";
  return out;
}

EscrowMsg escrow_body_write(const Hash32& key, std::string_view match_id, std::uint64_t epoch,
                            const EscrowBody& body) {
  const std::string text = escrow_body_json(body);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto sealed = escrow_seal(key, match_id, epoch, body.version, {bytes, text.size()});
  return EscrowMsg{epoch, body.version, std::string(body.chainHead), hex_lower(sealed)};
}

}  // namespace veltrom::okey
