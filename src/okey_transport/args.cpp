/*
 * Builds the typed arguments of the transport commands from parsed JSON. Each record reader fills
 * a local struct through json::Record, passes nested values to the reader of their own type, and
 * gets either the struct or the error from finish. Whether the fields fit together is not looked
 * at here: an offer without sdp still reads successfully.
 */
#include "okey_transport/args.hpp"

namespace veltrom::okey_transport {

namespace {

// read_signal_kind casts the index found here to SignalKind, so the order must match the
// enumerators: "answer" is index 1 and becomes SignalKind::answer.
constexpr std::string_view kSignalKinds[] = {"offer", "answer", "ice"};

}  // namespace

const char* signal_kind_name(SignalKind kind) {
  switch (kind) {
    case SignalKind::offer:
      return "offer";
    case SignalKind::answer:
      return "answer";
    case SignalKind::ice:
      return "ice";
  }
  // Reached only for a number outside the enumerators.
  return "offer";
}

json::Result<SignedGrant> read_signed_grant(const json::Value& value) {
  SignedGrant grant;
  json::Record r(value, "struct SignedGrant");
  r.field("payload", grant.payload).field("signature", grant.signature);
  return r.finish(std::move(grant));
}

json::Result<IceServerArg> read_ice_server_arg(const json::Value& value) {
  IceServerArg server;
  // The record writes into the local through its field calls, so the local is moved out only in
  // finish, after the last field.
  json::Record r(value, "struct IceServerArg");
  r.field("urls", server.urls)
      .default_field("username", server.username)
      .default_field("credential", server.credential);
  return r.finish(std::move(server));
}

json::Result<std::vector<IceServerArg>> read_ice_server_args(const json::Value& value) {
  return json::list_of<IceServerArg, read_ice_server_arg>(value);
}

json::Result<OpenArgs> read_open_args(const json::Value& value) {
  OpenArgs args;
  json::Record r(value, "struct OpenArgs");
  // The order of these calls is also the order of the array form: matchId, grant, iceServers,
  // relayOnly. Moving a line changes which array element it reads.
  r.field("matchId", args.matchId)
      .field("grant", args.grant, read_signed_grant)
      .default_field("iceServers", args.iceServers, read_ice_server_args)
      .default_field("relayOnly", args.relayOnly);
  return r.finish(std::move(args));
}

json::Result<SignalKind> read_signal_kind(const json::Value& value) {
  auto index = json::read_unit_enum(value, kSignalKinds);
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<SignalKind>(*index);
}

namespace {

json::Result<IceCandidateIn> read_candidate_record(const json::Value& value) {
  IceCandidateIn candidate;
  json::Record r(value, "struct IceCandidateIn");
  r.field("candidate", candidate.candidate)
      .default_field("sdpMid", candidate.sdpMid)
      .default_field("sdpMLineIndex", candidate.sdpMLineIndex);
  return r.finish(std::move(candidate));
}

}  // namespace

json::Result<std::optional<IceCandidateIn>> read_ice_candidate_in(const json::Value& value) {
  // Null is a successful read with no candidate, while a malformed record is an error; the outer
  // result and the inner optional keep the two apart.
  if (value.is_null()) return std::optional<IceCandidateIn>();
  auto candidate = read_candidate_record(value);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  return std::optional<IceCandidateIn>(std::move(*candidate));
}

json::Result<SignalIn> read_signal_in(const json::Value& value) {
  SignalIn signal;
  json::Record r(value, "struct SignalIn");
  r.field("matchId", signal.matchId)
      .field("fromSeat", signal.fromSeat)
      .field("kind", signal.kind, read_signal_kind)
      .default_field("sdp", signal.sdp)
      .default_field("candidate", signal.candidate, read_ice_candidate_in);
  return r.finish(std::move(signal));
}

}  // namespace veltrom::okey_transport
