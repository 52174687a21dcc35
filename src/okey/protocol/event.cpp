#include "okey/protocol/event.hpp"

#include <sodium.h>

#include "json/write.hpp"
#include "okey/json_forms.hpp"
#include "okey/labels.hpp"

namespace veltrom::okey {

namespace {

class Sha256 {
 public:
  Sha256() { crypto_hash_sha256_init(&state_); }
  void bytes(const void* data, std::size_t size) {
    crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), size);
  }
  void u64(std::uint64_t v) {
    std::uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(v >> (8 * i));
    bytes(le, 8);
  }
  void framed(std::string_view text) {
    u64(text.size());
    bytes(text.data(), text.size());
  }
  Hash32 finish() {
    Hash32 out{};
    crypto_hash_sha256_final(&state_, out.data());
    return out;
  }

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace

Hash32 event_hash(const Hash32& prev_hash, const EventFields& fields, const Hash32& state_digest) {
  std::string action_json;
  action_json.reserve(128);
  fields.action.serialize(action_json);

  Sha256 sha;
  sha.bytes(labels::event_hash.data(), labels::event_hash.size());
  sha.bytes(prev_hash.data(), prev_hash.size());
  sha.framed(fields.matchId);
  sha.u64(fields.epoch);
  sha.u64(fields.version);
  sha.bytes(&fields.seat, 1);
  sha.framed(fields.clientMoveId);
  sha.framed(action_json);
  sha.bytes(state_digest.data(), state_digest.size());
  return sha.finish();
}

AuthorityEvent event_build(const Hash32& prev_hash, const EventFields& fields, const Hash32& state_digest) {
  const Hash32 hash = event_hash(prev_hash, fields, state_digest);
  AuthorityEvent event;
  event.matchId = std::string(fields.matchId);
  event.epoch = fields.epoch;
  event.version = fields.version;
  event.seat = fields.seat;
  event.clientMoveId = std::string(fields.clientMoveId);
  event.action = fields.action.clone();
  event.stateDigest = hex_lower(state_digest);
  event.prevHash = hex_lower(prev_hash);
  event.hash = hex_lower(hash);
  return event;
}

bool event_verify_hash(const AuthorityEvent& event) {
  const auto prev = hash_from_hex(event.prevHash);
  const auto digest = hash_from_hex(event.stateDigest);
  const auto hash = hash_from_hex(event.hash);
  if (!prev || !digest || !hash) return false;
  const EventFields fields{event.matchId, event.clientMoveId, event.action, event.epoch, event.version, event.seat};
  const Hash32 recomputed = event_hash(*prev, fields, *digest);
  return sodium_memcmp(recomputed.data(), hash->data(), recomputed.size()) == 0;
}

void AuthorityEvent::serialize(std::string& out) const {
  json::Writer(out)
      .begin_object()
      .member("matchId", matchId)
      .member("epoch", epoch)
      .member("version", version)
      .member("seat", seat)
      .member("clientMoveId", clientMoveId)
      .member("action", action)
      .member("stateDigest", stateDigest)
      .member("prevHash", prevHash)
      .member("hash", hash)
      .end_object();
}

std::expected<AuthorityEvent, json::Error> AuthorityEvent::deserialize(const json::Value& v) {
  AuthorityEvent e;
  json::Record r(v, "struct AuthorityEvent");
  r.field("matchId", e.matchId)
      .field("epoch", e.epoch)
      .field("version", e.version)
      .field("seat", e.seat)
      .field("clientMoveId", e.clientMoveId)
      .field("action", e.action)
      .field("stateDigest", e.stateDigest)
      .field("prevHash", e.prevHash)
      .field("hash", e.hash);
  return r.finish(std::move(e));
}

}  // namespace veltrom::okey
