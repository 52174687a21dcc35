#pragma once

// Authority events: one per move the host accepts, linked into a hash chain.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/read.hpp"
#include "json/value.hpp"
#include "okey/action.hpp"
#include "okey/protocol/ids.hpp"

namespace veltrom::okey {

// Field order is the JSON key order and the order of the array form.
struct AuthorityEvent {
  std::string matchId;
  std::uint64_t epoch = 0;
  std::uint64_t version = 0;
  std::uint8_t seat = 0;
  std::string clientMoveId;
  Action action{Action::Draw{}};
  std::string stateDigest;  // 64 lowercase hexadecimal digits
  std::string prevHash;
  std::string hash;

  // Appends the compact JSON object with the nine keys in order.
  void serialize(std::string& out) const;
  // Reads an event from a parsed tree (object or array form). Only the JSON kinds and widths are
  // tested here; the hex fields and the hash are the follower's business.
  static std::expected<AuthorityEvent, json::Error> deserialize(const json::Value& v);

  bool operator==(const AuthorityEvent&) const = default;
};

// The hashed fields of one event, borrowed from the event being built or verified.
struct EventFields {
  std::string_view matchId;
  std::string_view clientMoveId;
  const Action& action;
  std::uint64_t epoch = 0;
  std::uint64_t version = 0;
  std::uint8_t seat = 0;
};

// SHA-256 over: the 13-byte label, prevHash, len(matchId) matchId, epoch, version, seat,
// len(clientMoveId) clientMoveId, len(action JSON) action JSON, stateDigest. Integers and lengths
// are little-endian 64-bit; the seat is one byte.
Hash32 event_hash(const Hash32& prev_hash, const EventFields& fields, const Hash32& state_digest);

// The event for these fields, with its three digests as lowercase hexadecimal text.
AuthorityEvent event_build(const Hash32& prev_hash, const EventFields& fields, const Hash32& state_digest);

// True when the three hex fields decode and `hash` equals the hash of the other fields.
bool event_verify_hash(const AuthorityEvent& event);

}  // namespace veltrom::okey
