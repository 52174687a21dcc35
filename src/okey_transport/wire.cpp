#include "okey_transport/wire.hpp"

#include "json/write.hpp"

namespace veltrom::okey_transport {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// ---- writing ------------------------------------------------------------------------------

// Every field follows "t", so each is preceded by a comma. Keys are fixed ASCII names.
void key(std::string& out, std::string_view name) {
  out += ",\"";
  out += name;
  out += "\":";
}

void text_field(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  json::append_string(out, value);
}

void u64_field(std::string& out, std::string_view name, std::uint64_t value) {
  key(out, name);
  json::append_u64(out, value);
}

void write_event(std::string& out, const okey::AuthorityEvent& event) {
  out += "{\"matchId\":";
  json::append_string(out, event.matchId);
  u64_field(out, "epoch", event.epoch);
  u64_field(out, "version", event.version);
  u64_field(out, "seat", event.seat);
  text_field(out, "clientMoveId", event.clientMoveId);
  key(out, "action");
  event.action.serialize(out);
  text_field(out, "stateDigest", event.stateDigest);
  text_field(out, "prevHash", event.prevHash);
  text_field(out, "hash", event.hash);
  out.push_back('}');
}

void write_share(std::string& out, const okey::Share& share) {
  u64_field(out, "x", share.x);
  key(out, "y");
  out.push_back('[');
  for (std::size_t i = 0; i < share.y.size(); ++i) {
    if (i) out.push_back(',');
    json::append_u64(out, share.y[i]);
  }
  out.push_back(']');
}

void write_fields(std::string& out, const WireMessage::Variant& value) {
  using W = WireMessage;
  std::visit(
      Overloaded{
          [&](const W::Move& m) {
            text_field(out, "matchId", m.matchId);
            u64_field(out, "seat", m.seat);
            text_field(out, "clientMoveId", m.clientMoveId);
            u64_field(out, "epoch", m.epoch);
            u64_field(out, "baseVersion", m.baseVersion);
            key(out, "action");
            m.action.serialize(out);
          },
          [&](const W::Update& m) {
            key(out, "event");
            write_event(out, m.event);
            key(out, "view");
            m.view.serialize(out);
          },
          [&](const W::Snapshot& m) {
            u64_field(out, "epoch", m.epoch);
            text_field(out, "chainHead", m.chainHead);
            key(out, "view");
            m.view.serialize(out);
          },
          [&](const W::Escrow& m) {
            u64_field(out, "epoch", m.epoch);
            u64_field(out, "version", m.version);
            text_field(out, "chainHead", m.chainHead);
            text_field(out, "ct", m.ct);
          },
          [&](const W::KeyShare& m) { write_share(out, m); },
          [&](const W::ShareReply& m) { write_share(out, m); },
          [&](const W::ShareRequest& m) {
            text_field(out, "matchId", m.matchId);
            u64_field(out, "epoch", m.epoch);
            u64_field(out, "requester", m.requester);
          },
          [&](const W::Control& m) {
            u64_field(out, "seat", m.seat);
            key(out, "control");
            okey::write_control(m.control, out);
          },
          [&](const W::Penalty& m) {
            u64_field(out, "seat", m.seat);
            key(out, "points");
            json::append_f64(out, m.points);
          },
          [&](const W::Handover& m) { u64_field(out, "epoch", m.epoch); },
          [&](const W::MatchInfo& m) {
            text_field(out, "matchId", m.matchId);
            u64_field(out, "epoch", m.epoch);
            key(out, "info");
            m.info.serialize(out);
          },
          [&](const W::Ack& m) {
            text_field(out, "matchId", m.matchId);
            text_field(out, "clientMoveId", m.clientMoveId);
            u64_field(out, "version", m.version);
          },
          [&](const W::Reject& m) {
            text_field(out, "matchId", m.matchId);
            text_field(out, "clientMoveId", m.clientMoveId);
            key(out, "reason");
            write_reject_reason(m.reason, out);
          },
          [&](const W::Ping& m) { text_field(out, "matchId", m.matchId); },
          [&](const W::Leave& m) { text_field(out, "matchId", m.matchId); },
          [&](const W::Rejoin& m) { text_field(out, "matchId", m.matchId); },
          [&](const W::Confirm& m) { text_field(out, "matchId", m.matchId); },
          [&](const W::Claim& m) {
            text_field(out, "matchId", m.matchId);
            u64_field(out, "epoch", m.epoch);
            u64_field(out, "seat", m.seat);
            u64_field(out, "baseVersion", m.baseVersion);
            text_field(out, "baseHash", m.baseHash);
          },
          [&](const W::Vote& m) {
            text_field(out, "matchId", m.matchId);
            u64_field(out, "epoch", m.epoch);
            u64_field(out, "seat", m.seat);
            key(out, "granted");
            out += m.granted ? "true" : "false";
          },
          [&](const W::Heartbeat& m) {
            text_field(out, "matchId", m.matchId);
            u64_field(out, "epoch", m.epoch);
            u64_field(out, "hostSeat", m.hostSeat);
            u64_field(out, "version", m.version);
          },
      },
      value);
}

// ---- reading ------------------------------------------------------------------------------

json::Result<okey::Action> read_action_value(const json::Value& v) {
  return okey::Action::deserialize(v);
}
json::Result<okey::AuthorityEvent> read_event_value(const json::Value& v) {
  return okey::AuthorityEvent::deserialize(v);
}
json::Result<okey::SeatView> read_view_value(const json::Value& v) {
  return okey::SeatView::deserialize(v);
}
json::Result<okey::MatchParts> read_match_parts_value(const json::Value& v) {
  return okey::MatchParts::deserialize(v);
}

constexpr std::string_view kShareBytes = "an array of length 32";

json::Result<std::array<std::uint8_t, 32>> read_share_bytes(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, kShareBytes));
  const json::Array& elements = v.as_array();
  if (elements.size() < 32) {
    return std::unexpected(json::invalid_length(elements.size(), kShareBytes, v.source_end()));
  }
  if (elements.size() > 32) {
    return std::unexpected(
        json::invalid_length(elements.size(), "32 elements in sequence", v.source_end()));
  }
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto b = json::read<std::uint8_t>(elements[i]);
    if (!b) return std::unexpected(std::move(b.error()));
    bytes[i] = *b;
  }
  return bytes;
}

// The tag of a message: a JSON string naming one of the kinds, exactly (no index form).
json::Result<std::size_t> read_wire_tag(const json::Value& tag, std::uint32_t name_offset) {
  if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "a string tag"));
  for (std::size_t i = 0; i < std::size(kWireTags); ++i) {
    if (kWireTags[i] == tag.as_string()) return i;
  }
  return std::unexpected(json::unknown_variant(tag.as_string(), kWireTags, name_offset));
}

json::Result<json::Tagged> read_wire_tagged(const json::Value& v) {
  json::Tagged tagged;
  tagged.source = &v;
  tagged.tag_key = "t";
  if (v.is_object()) {
    bool found = false;
    for (const json::Member& m : v.as_object()) {
      if (m.key != "t") continue;
      if (found) return std::unexpected(json::duplicate_field("t", m.key_end));
      auto index = read_wire_tag(m.value, m.value.source_end());
      if (!index) return std::unexpected(std::move(index.error()));
      tagged.index = *index;
      found = true;
    }
    if (!found) return std::unexpected(json::missing_field("t", v.source_end()));
    return tagged;
  }
  if (v.is_array()) {
    const json::Array& elements = v.as_array();
    if (elements.empty()) return std::unexpected(json::missing_field("t", v.source_end()));
    auto index = read_wire_tag(elements.front(), elements.front().source_end());
    if (!index) return std::unexpected(std::move(index.error()));
    tagged.index = *index;
    return tagged;
  }
  return std::unexpected(json::invalid_type(v, "internally tagged enum WireMessage"));
}

template <class T>
json::Result<WireMessage> finish(json::Record& r, T&& message) {
  auto done = r.finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return WireMessage(std::forward<T>(message));
}

template <class T>
json::Result<WireMessage> read_match_id_only(const json::Tagged& tagged, std::string_view expecting) {
  T m;
  json::Record r(tagged, expecting);
  r.field("matchId", m.matchId);
  return finish(r, std::move(m));
}

template <class T>
json::Result<WireMessage> read_share(const json::Tagged& tagged) {
  T m;
  json::Record r(tagged, "struct Share");
  r.field("x", m.x).field("y", m.y, read_share_bytes);
  return finish(r, std::move(m));
}

}  // namespace

std::string_view WireMessage::tag() const { return kWireTags[value.index()]; }

void write_wire_message(const WireMessage& message, std::string& out) {
  out += "{\"t\":\"";
  out += message.tag();
  out.push_back('"');
  write_fields(out, message.value);
  out.push_back('}');
}

json::Result<WireMessage> read_wire_message(const json::Value& value) {
  auto tagged = read_wire_tagged(value);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const json::Tagged& t = *tagged;
  using W = WireMessage;
  switch (t.index) {
    case 0: {
      W::Move m;
      json::Record r(t, "struct MoveRequest");
      r.field("matchId", m.matchId)
          .field("seat", m.seat)
          .field("clientMoveId", m.clientMoveId)
          .field("epoch", m.epoch)
          .field("baseVersion", m.baseVersion)
          .field("action", m.action, read_action_value);
      return finish(r, std::move(m));
    }
    case 1: {
      W::Update m;
      json::Record r(t, "struct variant WireMessage::Update");
      r.field("event", m.event, read_event_value).field("view", m.view, read_view_value);
      return finish(r, std::move(m));
    }
    case 2: {
      W::Snapshot m;
      json::Record r(t, "struct variant WireMessage::Snapshot");
      r.field("epoch", m.epoch).field("chainHead", m.chainHead).field("view", m.view, read_view_value);
      return finish(r, std::move(m));
    }
    case 3: {
      W::Escrow m;
      json::Record r(t, "struct EscrowMsg");
      r.field("epoch", m.epoch).field("version", m.version).field("chainHead", m.chainHead).field("ct", m.ct);
      return finish(r, std::move(m));
    }
    case 4: return read_share<W::KeyShare>(t);
    case 5: return read_share<W::ShareReply>(t);
    case 6: {
      W::ShareRequest m;
      json::Record r(t, "struct variant WireMessage::ShareRequest");
      r.field("matchId", m.matchId).field("epoch", m.epoch).field("requester", m.requester);
      return finish(r, std::move(m));
    }
    case 7: {
      W::Control m;
      json::Record r(t, "struct variant WireMessage::Control");
      r.field("seat", m.seat).field("control", m.control, read_control);
      return finish(r, std::move(m));
    }
    case 8: {
      W::Penalty m;
      json::Record r(t, "struct variant WireMessage::Penalty");
      r.field("seat", m.seat).field("points", m.points);
      return finish(r, std::move(m));
    }
    case 9: {
      W::Handover m;
      json::Record r(t, "struct variant WireMessage::Handover");
      r.field("epoch", m.epoch);
      return finish(r, std::move(m));
    }
    case 10: {
      W::MatchInfo m;
      json::Record r(t, "struct variant WireMessage::MatchInfo");
      r.field("matchId", m.matchId).field("epoch", m.epoch).field("info", m.info, read_match_parts_value);
      return finish(r, std::move(m));
    }
    case 11: {
      W::Ack m;
      json::Record r(t, "struct variant WireMessage::Ack");
      r.field("matchId", m.matchId).field("clientMoveId", m.clientMoveId).field("version", m.version);
      return finish(r, std::move(m));
    }
    case 12: {
      W::Reject m;
      json::Record r(t, "struct variant WireMessage::Reject");
      r.field("matchId", m.matchId)
          .field("clientMoveId", m.clientMoveId)
          .field("reason", m.reason, read_reject_reason);
      return finish(r, std::move(m));
    }
    case 13: return read_match_id_only<W::Ping>(t, "struct variant WireMessage::Ping");
    case 14: return read_match_id_only<W::Leave>(t, "struct variant WireMessage::Leave");
    case 15: return read_match_id_only<W::Rejoin>(t, "struct variant WireMessage::Rejoin");
    case 16: return read_match_id_only<W::Confirm>(t, "struct variant WireMessage::Confirm");
    case 17: {
      W::Claim m;
      json::Record r(t, "struct HostClaim");
      r.field("matchId", m.matchId)
          .field("epoch", m.epoch)
          .field("seat", m.seat)
          .field("baseVersion", m.baseVersion)
          .field("baseHash", m.baseHash);
      return finish(r, std::move(m));
    }
    case 18: {
      W::Vote m;
      json::Record r(t, "struct variant WireMessage::Vote");
      r.field("matchId", m.matchId).field("epoch", m.epoch).field("seat", m.seat).field("granted", m.granted);
      return finish(r, std::move(m));
    }
    default: {
      W::Heartbeat m;
      json::Record r(t, "struct variant WireMessage::Heartbeat");
      r.field("matchId", m.matchId)
          .field("epoch", m.epoch)
          .field("hostSeat", m.hostSeat)
          .field("version", m.version);
      return finish(r, std::move(m));
    }
  }
}

// ---- seat control and reject reasons ------------------------------------------------------

namespace {
constexpr std::string_view kControlKinds[] = {"human", "bot"};
constexpr std::string_view kReasonTags[] = {"stale_epoch", "version_mismatch", "not_host",
                                            "rule_violation", "bad_request"};
}  // namespace

json::Result<okey::Control> read_control(const json::Value& value) {
  auto tagged = json::read_tagged(value, "kind", kControlKinds, "internally tagged enum Control");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->index == 0) {
    okey::Control::Human human;
    json::Record r(*tagged, "struct variant Control::Human");
    r.field("conn", human.conn);
    auto done = r.finish();
    if (!done) return std::unexpected(std::move(done.error()));
    return okey::Control{human};
  }
  okey::Control::Bot bot;
  json::Record r(*tagged, "struct variant Control::Bot");
  r.optional_field("offered", bot.offered).optional_field("handback", bot.handback);
  auto done = r.finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return okey::Control{bot};
}

void write_reject_reason(const okey::RejectReason& reason, std::string& out) {
  using R = okey::RejectReason;
  out += "{\"reason\":\"";
  out += okey::reject_reason_tag(reason);
  out.push_back('"');
  std::visit(Overloaded{
                 [&](const R::StaleEpoch& r) { u64_field(out, "currentEpoch", r.currentEpoch); },
                 [&](const R::VersionMismatch& r) { u64_field(out, "expected", r.expected); },
                 [&](const R::NotHost&) {},
                 [&](const R::RuleViolation& r) { text_field(out, "detail", r.detail); },
                 [&](const R::BadRequest& r) { text_field(out, "detail", r.detail); },
             },
             reason.value);
  out.push_back('}');
}

json::Result<okey::RejectReason> read_reject_reason(const json::Value& value) {
  using R = okey::RejectReason;
  auto tagged = json::read_tagged(value, "reason", kReasonTags, "internally tagged enum RejectReason");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  auto read = [&]<class V>(V variant, std::string_view expecting, auto&& add) -> json::Result<R> {
    json::Record r(*tagged, expecting);
    add(r, variant);
    auto done = r.finish();
    if (!done) return std::unexpected(std::move(done.error()));
    return R{std::move(variant)};
  };
  switch (tagged->index) {
    case 0:
      return read(R::StaleEpoch{}, "struct variant RejectReason::StaleEpoch",
                  [](json::Record& r, R::StaleEpoch& v) { r.field("currentEpoch", v.currentEpoch); });
    case 1:
      return read(R::VersionMismatch{}, "struct variant RejectReason::VersionMismatch",
                  [](json::Record& r, R::VersionMismatch& v) { r.field("expected", v.expected); });
    case 2:
      return read(R::NotHost{}, "unit variant RejectReason::NotHost", [](json::Record&, R::NotHost&) {});
    case 3:
      return read(R::RuleViolation{}, "struct variant RejectReason::RuleViolation",
                  [](json::Record& r, R::RuleViolation& v) { r.field("detail", v.detail); });
    default:
      return read(R::BadRequest{}, "struct variant RejectReason::BadRequest",
                  [](json::Record& r, R::BadRequest& v) { r.field("detail", v.detail); });
  }
}

}  // namespace veltrom::okey_transport
