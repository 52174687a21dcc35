#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "okey_transport/args.hpp"

namespace veltrom::okey_transport {

class NonceGuard;

// Why a seat grant was refused. The order is the codes' numbering.
enum class RosterError : std::uint8_t {
  roster_unverified,
  roster_format,
  roster_signature,
  roster_version,
  roster_expired,
  roster_not_yet_valid,
  roster_lifetime,
  match_id,
  user_mismatch,
  seat_mismatch,
  roster_replay,
};

// The code's text, e.g. "roster_replay".
std::string_view roster_error_code(RosterError error);
// What the page sees: "okey roster: " followed by the code.
std::string roster_error_text(RosterError error);

// The record signed by the service inside a grant's `payload` text.
struct GrantPayload {
  std::uint16_t v = 0;
  std::string matchId;
  std::int64_t userId = 0;
  std::uint8_t seat = 0;
  std::int64_t serverId = 0;
  std::vector<std::optional<std::int64_t>> seats;  // user id per seat, none for an empty seat
  bool started = false;
  std::uint64_t issuedAt = 0;   // whole seconds since 1970
  std::uint64_t expiresAt = 0;  // whole seconds since 1970
  std::string nonce;
};

// Reads the payload text: exactly one JSON value (object, or array of the ten values in field
// order) with only white space around it. The error is the JSON reader's message; the grant
// check reports it as roster_format and never shows it.
std::expected<GrantPayload, std::string> read_grant_payload(std::string_view text);

// An accepted seat grant.
struct VerifiedGrant {
  std::string match_id;
  std::vector<std::uint8_t> peer_seats;  // occupied seats other than the local one, ascending
  std::int64_t user_id = 0;
  std::array<bool, 4> vacant_seats{};  // only in a started match: the empty seats
  std::uint8_t seat = 0;               // the local seat, 0 to 3

  bool operator==(const VerifiedGrant&) const = default;
};

// A decoded Ed25519 public key that lies on the curve.
using VerifyingKey = std::array<std::uint8_t, 32>;

// Hexadecimal text to bytes, two characters per byte, high digit first; a pair may also be a
// plus sign and one digit ("+f" is 0x0f). Odd lengths and any other pair fail.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text);

// Exactly 32 characters, each 0-9 or a-f.
bool is_valid_match_id(std::string_view text);

// Decodes a verification key given as 64 hexadecimal digits; none unless it gives exactly 32
// bytes that form a valid point of the Ed25519 curve.
std::optional<VerifyingKey> parse_verifying_key(std::string_view hex);

// The key built into this program (configuration); none when no usable key was built in, in
// which case every grant is refused with roster_unverified.
std::optional<VerifyingKey> roster_verifying_key();

// The seats other than `seat` whose entry holds a user, ascending.
std::vector<std::uint8_t> collect_grant_seats(std::uint8_t seat, const std::vector<std::optional<std::int64_t>>& seats);

// Checks a signed seat grant for the match `match_id` and the signed-in user `user_id` at
// `now` (whole seconds since 1970). The first failing check gives the error; the guard records
// the grant's nonce only when every other check has passed, and nothing else changes.
std::expected<VerifiedGrant, RosterError> verify_grant(const SignedGrant& grant, std::string_view match_id,
                                                       std::int64_t user_id, const std::optional<VerifyingKey>& key,
                                                       NonceGuard& guard, std::uint64_t now);

}  // namespace veltrom::okey_transport
