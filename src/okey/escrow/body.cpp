#include "okey/escrow/body.hpp"

#include <algorithm>
#include <cstring>

#include "json/write.hpp"
#include "okey/escrow/seal.hpp"

namespace veltrom::okey {

bool applied_move_less(const AppliedMove& a, const AppliedMove& b) {
  if (a.version != b.version) return a.version < b.version;
  // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-based).
  return a.clientMoveId.compare(b.clientMoveId) < 0;
}

std::string escrow_body_json(const EscrowBody& body) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object()
      .member("version", body.version)
      .member("chainHead", body.chainHead)
      .member("round", body.round)
      .member("table", body.table)
      .key("applied")
      .begin_array();
  for (const AppliedMove* m : body.applied) {
    w.begin_object()
        .member("clientMoveId", m->clientMoveId)
        .member("version", m->version)
        .member("seat", m->seat)
        .member("action", m->action)
        .end_object();
  }
  w.end_array().key("control").begin_array();
  for (const Control& c : body.control) write_control(w, c);
  w.end_array();
  w.key("ledger").begin_object().member("leavePenalized", body.leavePenalized).end_object();
  w.end_object();
  return out;
}

EscrowMsg escrow_body_write(const Hash32& key, std::string_view match_id, std::uint64_t epoch, const EscrowBody& body) {
  const std::string text = escrow_body_json(body);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto sealed = escrow_seal(key, match_id, epoch, body.version, {bytes, text.size()});
  return EscrowMsg{epoch, body.version, std::string(body.chainHead), hex_lower(sealed)};
}

}  // namespace veltrom::okey
