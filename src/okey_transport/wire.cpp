/*
 * Converts wire messages and reject reasons to and from JSON, and reads seat control. A value is
 * tagged: writing visits the variant and runs the field list of the alternative it holds through
 * FieldWriter; reading finds the index of the tag, picks a reader from a table by it and runs the
 * same list through FieldReader. A tag's position in its list is therefore also the alternative's
 * position in the variant, and the two orders must agree. A failed read returns a json fault and
 * never a partly filled value. No state is kept between calls.
 */
#include "okey_transport/wire.hpp"

#include <array>
#include <utility>

#include "json/write.hpp"

namespace veltrom::okey_transport {

namespace {

// ---- the fields of every kind -------------------------------------------------------------
//
// One list per kind serves both directions: `Fields<K>::each(message, f)` calls
// f(key, field) for every field in wire order (the message const when writing, mutable when
// reading), or f(key, field, codec) for a field whose value has a reader and writer of its own.
// `record` names the kind in the reader's faults.

template <class T>
struct Codec {
  // Plain function pointers, so that a Codec can be a constexpr constant; lambdas without captures
  // convert to them.
  json::Result<T> (*read)(const json::Value&);
  void (*write)(json::Writer&, const T&);
};

constexpr std::string_view kShareBytes = "an array of length 32";

// The length is checked before any element is read, so a wrong count is reported even when an
// element is bad too. The two length faults differ in wording: 31 elements give "an array of
// length 32", 33 give "32 elements in sequence".
json::Result<std::array<std::uint8_t, 32>> read_share_bytes(const json::Value& v) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, kShareBytes));
  const json::Array& elements = v.as_array();
  if (elements.size() < 32) {
    return std::unexpected(json::invalid_length(elements.size(), kShareBytes, v.source_end()));
  }
  if (elements.size() > 32) {
    return std::unexpected(json::invalid_length(elements.size(), "32 elements in sequence", v.source_end()));
  }
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    auto b = json::read<std::uint8_t>(elements[i]);
    // The first element that does not read as a byte ends the read with its own fault, and the
    // bytes gathered so far are dropped.
    if (!b) return std::unexpected(std::move(b.error()));
    bytes[i] = *b;
  }
  return bytes;
}

// A record that writes itself (json::Writer::value) and reads with `Read`.
template <class T, json::Result<T> (*Read)(const json::Value&)>
constexpr Codec<T> kRecordCodec{Read, [](json::Writer& w, const T& v) { w.value(v); }};

constexpr Codec<okey::Action> kAction = kRecordCodec<okey::Action, &okey::Action::deserialize>;
constexpr Codec<okey::AuthorityEvent> kEvent = kRecordCodec<okey::AuthorityEvent, &okey::AuthorityEvent::deserialize>;
constexpr Codec<okey::SeatView> kView = kRecordCodec<okey::SeatView, &okey::SeatView::deserialize>;
constexpr Codec<okey::MatchParts> kMatchParts = kRecordCodec<okey::MatchParts, &okey::MatchParts::deserialize>;
constexpr Codec<std::array<std::uint8_t, 32>> kShareY{
    read_share_bytes, [](json::Writer& w, const std::array<std::uint8_t, 32>& y) { w.value(y); }};
// The reader is defined further down, while the writer belongs to okey; a change to the fields of
// a control has to reach both.
constexpr Codec<okey::Control> kControl{read_control, okey::write_control};
// write_reject_reason has two overloads; the pointer type in Codec selects the one that takes a
// Writer.
constexpr Codec<okey::RejectReason> kReason{read_reject_reason, write_reject_reason};

using W = WireMessage;

// Declared without a body, so an alternative that has no specialization fails to compile instead
// of being skipped at run time.
template <class K>
struct Fields;

template <>
struct Fields<W::Move> {
  static constexpr std::string_view record = "struct MoveRequest";
  template <class M, class F>
  static void each(M& m, F&& f) {
    // A change to a line of such a list alters what is written and what is read together, so both
    // ends of a link have to use the same list.
    f("matchId", m.matchId);
    f("seat", m.seat);
    f("clientMoveId", m.clientMoveId);
    f("epoch", m.epoch);
    f("baseVersion", m.baseVersion);
    f("action", m.action, kAction);
  }
};

template <>
struct Fields<W::Update> {
  static constexpr std::string_view record = "struct variant WireMessage::Update";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("event", m.event, kEvent);
    f("view", m.view, kView);
  }
};

template <>
struct Fields<W::Snapshot> {
  static constexpr std::string_view record = "struct variant WireMessage::Snapshot";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("epoch", m.epoch);
    f("chainHead", m.chainHead);
    f("view", m.view, kView);
  }
};

template <>
struct Fields<W::Escrow> {
  static constexpr std::string_view record = "struct EscrowMsg";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("epoch", m.epoch);
    f("version", m.version);
    f("chainHead", m.chainHead);
    f("ct", m.ct);
  }
};

// One list for both share kinds: on the wire only the tag tells a KeyShare from a ShareReply, and
// a fault in either one names "struct Share".
struct ShareFields {
  static constexpr std::string_view record = "struct Share";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("x", m.x);
    // The codec holds y to exactly 32 elements when it is read.
    f("y", m.y, kShareY);
  }
};
template <>
struct Fields<W::KeyShare> : ShareFields {};
template <>
struct Fields<W::ShareReply> : ShareFields {};

template <>
struct Fields<W::ShareRequest> {
  static constexpr std::string_view record = "struct variant WireMessage::ShareRequest";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("matchId", m.matchId);
    f("epoch", m.epoch);
    f("requester", m.requester);
  }
};

template <>
struct Fields<W::Control> {
  static constexpr std::string_view record = "struct variant WireMessage::Control";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("seat", m.seat);
    f("control", m.control, kControl);
  }
};

template <>
struct Fields<W::Penalty> {
  static constexpr std::string_view record = "struct variant WireMessage::Penalty";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("seat", m.seat);
    f("points", m.points);
  }
};

template <>
struct Fields<W::Handover> {
  static constexpr std::string_view record = "struct variant WireMessage::Handover";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("epoch", m.epoch);
  }
};

template <>
struct Fields<W::MatchInfo> {
  static constexpr std::string_view record = "struct variant WireMessage::MatchInfo";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("matchId", m.matchId);
    f("epoch", m.epoch);
    // The parts sit in a member of their own, so their keys cannot clash with matchId and epoch.
    f("info", m.info, kMatchParts);
  }
};

template <>
struct Fields<W::Ack> {
  static constexpr std::string_view record = "struct variant WireMessage::Ack";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("matchId", m.matchId);
    f("clientMoveId", m.clientMoveId);
    f("version", m.version);
  }
};

template <>
struct Fields<W::Reject> {
  static constexpr std::string_view record = "struct variant WireMessage::Reject";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("matchId", m.matchId);
    f("clientMoveId", m.clientMoveId);
    // A tagged object within a tagged object: the member "reason" holds a value with its own tag
    // "reason", as in "reason":{"reason":"not_host"}.
    f("reason", m.reason, kReason);
  }
};

// Record is a reference because a std::string_view cannot be a template argument by value; what it
// refers to must have static storage, as the constants below do.
template <std::string_view const& Record>
struct MatchIdOnly {
  static constexpr std::string_view record = Record;
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("matchId", m.matchId);
  }
};
// These four kinds share one field list, and the constants keep their faults apart.
constexpr std::string_view kPing = "struct variant WireMessage::Ping";
constexpr std::string_view kLeave = "struct variant WireMessage::Leave";
constexpr std::string_view kRejoin = "struct variant WireMessage::Rejoin";
constexpr std::string_view kConfirm = "struct variant WireMessage::Confirm";
template <>
struct Fields<W::Ping> : MatchIdOnly<kPing> {};
template <>
struct Fields<W::Leave> : MatchIdOnly<kLeave> {};
template <>
struct Fields<W::Rejoin> : MatchIdOnly<kRejoin> {};
template <>
struct Fields<W::Confirm> : MatchIdOnly<kConfirm> {};

template <>
struct Fields<W::Claim> {
  static constexpr std::string_view record = "struct HostClaim";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("matchId", m.matchId);
    f("epoch", m.epoch);
    f("seat", m.seat);
    f("baseVersion", m.baseVersion);
    f("baseHash", m.baseHash);
  }
};

template <>
struct Fields<W::Vote> {
  static constexpr std::string_view record = "struct variant WireMessage::Vote";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("matchId", m.matchId);
    f("epoch", m.epoch);
    f("seat", m.seat);
    f("granted", m.granted);
  }
};

template <>
struct Fields<W::Heartbeat> {
  static constexpr std::string_view record = "struct variant WireMessage::Heartbeat";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("matchId", m.matchId);
    f("epoch", m.epoch);
    f("hostSeat", m.hostSeat);
    f("version", m.version);
  }
};

// The fields of the reasons after their tag "reason".
using R = okey::RejectReason;

// Fields is keyed by type, so the reasons can use the same template, writer and reader as the
// message kinds.
template <>
struct Fields<R::StaleEpoch> {
  static constexpr std::string_view record = "struct variant RejectReason::StaleEpoch";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("currentEpoch", m.currentEpoch);
  }
};

template <>
struct Fields<R::VersionMismatch> {
  static constexpr std::string_view record = "struct variant RejectReason::VersionMismatch";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("expected", m.expected);
  }
};

template <>
struct Fields<R::NotHost> {
  static constexpr std::string_view record = "unit variant RejectReason::NotHost";
  // With no fields the tag is all that is written. Reading still goes through finish(), as for the
  // other reasons.
  template <class M, class F>
  static void each(M&, F&&) {}
};

template <>
struct Fields<R::RuleViolation> {
  static constexpr std::string_view record = "struct variant RejectReason::RuleViolation";
  template <class M, class F>
  static void each(M& m, F&& f) {
    f("detail", m.detail);
  }
};

template <>
struct Fields<R::BadRequest> {
  static constexpr std::string_view record = "struct variant RejectReason::BadRequest";
  template <class M, class F>
  static void each(M& m, F&& f) {
    // The same single field as RuleViolation; only the tag and the record name tell the two apart.
    f("detail", m.detail);
  }
};

// ---- writing and reading through the lists ------------------------------------------------

struct FieldWriter {
  // A reference, so that all fields land in the one writer whose object write_tagged has opened.
  json::Writer& w;
  template <class T>
  void operator()(std::string_view key, const T& value) const {
    w.member(key, value);
  }
  template <class T>
  void operator()(std::string_view key, const T& value, const Codec<T>& codec) const {
    // The codec's writer follows straight on the key, so it must write exactly one JSON value.
    w.key(key);
    codec.write(w, value);
  }
};

// The calls hand back no result: when a field cannot be read, the list still runs to its end, and
// read_alternative learns the outcome from finish().
struct FieldReader {
  json::Record& r;
  template <class T>
  void operator()(std::string_view key, T& value) const {
    r.field(key, value);
  }
  template <class T>
  void operator()(std::string_view key, T& value, const Codec<T>& codec) const {
    r.field(key, value, codec.read);
  }
};

// Writes {"<tag key>":"<tag>", fields...} for the alternative `value` holds.
template <class Variant>
void write_tagged(json::Writer& w, std::string_view tag_key, std::string_view tag, const Variant& value) {
  // The tag goes ahead of the fields: a StaleEpoch with currentEpoch 4, under the tag
  // "stale_epoch", gives {"reason":"stale_epoch","currentEpoch":4}.
  w.begin_object().member(tag_key, tag);
  // Compiled for every alternative of the variant, but only the list of the one held is run.
  std::visit([&w]<class K>(const K& kind) { Fields<K>::each(kind, FieldWriter{w}); }, value);
  w.end_object();
}

// Reads the fields of alternative I of `Variant` from a tagged value.
template <class Result, class Variant, std::size_t I>
json::Result<Result> read_alternative(const json::Tagged& tagged) {
  using K = std::variant_alternative_t<I, Variant>;
  // Default-constructed and then filled in place, so each alternative needs a default constructor.
  K kind;
  json::Record r(tagged, Fields<K>::record);
  Fields<K>::each(kind, FieldReader{r});
  // Must be asked before kind is used; without it a failed field would go unnoticed and kind would
  // leave with default values.
  auto done = r.finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return Result{Variant(std::move(kind))};
}

// The reader of each alternative, by the tag's index.
template <class Result, class Variant, std::size_t... I>
constexpr auto alternative_readers(std::index_sequence<I...>) {
  return std::array{&read_alternative<Result, Variant, I>...};
}

template <class Result, class Variant>
json::Result<Result> read_tagged_fields(const json::Tagged& tagged) {
  static constexpr auto kReaders =
      alternative_readers<Result, Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
  // The index is not checked here: it must come from a tag list no longer than the variant. A new
  // alternative needs its tag at the same position in that list, or another alternative's reader
  // runs.
  return kReaders[tagged.index](tagged);
}

// ---- the message tag ----------------------------------------------------------------------

// The tag of a message: a JSON string naming one of the kinds, exactly (no index form).
json::Result<std::size_t> read_wire_tag(const json::Value& tag, std::uint32_t name_offset) {
  if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "a string tag"));
  for (std::size_t i = 0; i < std::size(kWireTags); ++i) {
    // The position found serves as the index of the alternative, the reverse of
    // WireMessage::tag().
    if (kWireTags[i] == tag.as_string()) return i;
  }
  return std::unexpected(json::unknown_variant(tag.as_string(), kWireTags, name_offset));
}

json::Result<json::Tagged> read_wire_tagged(const json::Value& v) {
  json::Tagged tagged;
  // Tagged only points at v, so v must stay alive until the fields have been read.
  tagged.source = &v;
  tagged.tag_key = "t";
  if (v.is_object()) {
    bool found = false;
    // The walk goes on after the tag is found, so "t" may stand anywhere among the members, and a
    // second one is refused wherever it comes, even with the same value.
    for (const json::Member& m : v.as_object()) {
      if (m.key != "t") continue;
      if (found) return std::unexpected(json::duplicate_field("t", m.key_end));
      auto index = read_wire_tag(m.value, m.value.source_end());
      // A bad tag ends the walk at once, so it is reported ahead of a duplicate that follows it.
      if (!index) return std::unexpected(std::move(index.error()));
      tagged.index = *index;
      found = true;
    }
    if (!found) return std::unexpected(json::missing_field("t", v.source_end()));
    return tagged;
  }
  if (v.is_array()) {
    const json::Array& elements = v.as_array();
    // In the array form the first element is the tag, so an empty array counts as a missing "t"
    // and not as a wrong length.
    if (elements.empty()) return std::unexpected(json::missing_field("t", v.source_end()));
    auto index = read_wire_tag(elements.front(), elements.front().source_end());
    if (!index) return std::unexpected(std::move(index.error()));
    tagged.index = *index;
    return tagged;
  }
  // Strings, numbers, booleans and null end here.
  return std::unexpected(json::invalid_type(v, "internally tagged enum WireMessage"));
}

}  // namespace

// Needs kWireTags to follow the order of the variant, with an entry for each alternative.
std::string_view WireMessage::tag() const { return kWireTags[value.index()]; }

void write_wire_message(json::Writer& w, const WireMessage& message) {
  write_tagged(w, "t", message.tag(), message.value);
}

// For callers that hold a string and no Writer; the text is the same as from the overload above.
void write_wire_message(const WireMessage& message, std::string& out) {
  json::Writer w(out);
  write_wire_message(w, message);
}

json::Result<WireMessage> read_wire_message(const json::Value& value) {
  // The tag is settled before any field is read, so a message with both a bad tag and a bad field
  // reports the tag.
  auto tagged = read_wire_tagged(value);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_tagged_fields<WireMessage, WireMessage::Variant>(*tagged);
}

// ---- seat control and reject reasons ------------------------------------------------------

namespace {
// read_control relies on this order: index 0 is human, the other one bot.
constexpr std::string_view kControlKinds[] = {"human", "bot"};
// The index goes straight into the reader table, so this order must be that of the alternatives in
// RejectReason: "not_host" has index 2 and runs the reader of the third one.
constexpr std::string_view kReasonTags[] = {"stale_epoch", "version_mismatch", "not_host", "rule_violation",
                                            "bad_request"};
}  // namespace

// Branches by hand rather than through Fields, since the members of Bot use optional_field, which
// FieldReader does not call.
json::Result<okey::Control> read_control(const json::Value& value) {
  auto tagged = json::read_tagged(value, "kind", kControlKinds, "internally tagged enum Control");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  if (tagged->index == 0) {
    okey::Control::Human human;
    json::Record r(*tagged, "struct variant Control::Human");
    r.field("conn", human.conn);
    // The result of reading conn shows only here, so human is not used before this check.
    auto done = r.finish();
    if (!done) return std::unexpected(std::move(done.error()));
    return okey::Control{human};
  }
  // Two kinds are accepted above, so whatever is not human is bot.
  okey::Control::Bot bot;
  json::Record r(*tagged, "struct variant Control::Bot");
  r.optional_field("offered", bot.offered).optional_field("handback", bot.handback);
  auto done = r.finish();
  if (!done) return std::unexpected(std::move(done.error()));
  return okey::Control{bot};
}

void write_reject_reason(json::Writer& w, const okey::RejectReason& reason) {
  // The tag text written comes from okey, while reading matches against kReasonTags; both must
  // spell each reason alike for a written reason to be read back.
  write_tagged(w, "reason", okey::reject_reason_tag(reason), reason.value);
}

void write_reject_reason(const okey::RejectReason& reason, std::string& out) {
  json::Writer w(out);
  write_reject_reason(w, reason);
}

json::Result<okey::RejectReason> read_reject_reason(const json::Value& value) {
  // Only the tag lookup differs from that of a message, which uses read_wire_tagged; the fields
  // then take the same path through the reader table.
  auto tagged = json::read_tagged(value, "reason", kReasonTags, "internally tagged enum RejectReason");
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return read_tagged_fields<okey::RejectReason, decltype(okey::RejectReason::value)>(*tagged);
}

}  // namespace veltrom::okey_transport
