#include "okey_transport/roster.hpp"

#include <sodium.h>

#include "config/roster_key.hpp"
#include "json/read.hpp"
#include "okey_transport/nonce_guard.hpp"
#include "text/hex.hpp"

namespace veltrom::okey_transport {

namespace {

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

constexpr std::uint64_t kMaxLifetimeSecs = 60;
constexpr std::uint64_t kClockSkewSecs = 5;

}  // namespace

std::string_view roster_error_code(RosterError error) {
  switch (error) {
    case RosterError::roster_unverified:
      return "roster_unverified";
    case RosterError::roster_format:
      return "roster_format";
    case RosterError::roster_signature:
      return "roster_signature";
    case RosterError::roster_version:
      return "roster_version";
    case RosterError::roster_expired:
      return "roster_expired";
    case RosterError::roster_not_yet_valid:
      return "roster_not_yet_valid";
    case RosterError::roster_lifetime:
      return "roster_lifetime";
    case RosterError::match_id:
      return "match_id";
    case RosterError::user_mismatch:
      return "user_mismatch";
    case RosterError::seat_mismatch:
      return "seat_mismatch";
    case RosterError::roster_replay:
      return "roster_replay";
  }
  return "roster_format";
}

std::string roster_error_text(RosterError error) { return "okey roster: " + std::string(roster_error_code(error)); }

std::expected<GrantPayload, std::string> read_grant_payload(std::string_view text) {
  return json::read_text(text, [](const json::Value& value) -> json::Result<GrantPayload> {
    GrantPayload p;
    json::Record r(value, "struct GrantPayload");
    r.field("v", p.v)
        .field("matchId", p.matchId)
        .field("userId", p.userId)
        .field("seat", p.seat)
        .field("serverId", p.serverId)
        .field("seats", p.seats)
        .field("started", p.started)
        .field("issuedAt", p.issuedAt)
        .field("expiresAt", p.expiresAt)
        .field("nonce", p.nonce);
    return r.finish(std::move(p));
  });
}

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int value;
    if (text[i] == '+') {
      value = text::hex_digit_value(text[i + 1]);
      if (value < 0) return std::nullopt;
    } else {
      int high = text::hex_digit_value(text[i]);
      int low = text::hex_digit_value(text[i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      value = high * 16 + low;
    }
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

bool is_valid_match_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<VerifyingKey> parse_verifying_key(std::string_view hex) {
  auto bytes = decode_hex(hex);
  if (!bytes || bytes->size() != 32 || !sodium_ready()) return std::nullopt;
  VerifyingKey key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1) return std::nullopt;
  return key;
}

std::optional<VerifyingKey> roster_verifying_key() { return parse_verifying_key(config::kRosterVerifyingKey); }

std::vector<std::uint8_t> collect_grant_seats(std::uint8_t seat,
                                              const std::vector<std::optional<std::int64_t>>& seats) {
  std::vector<std::uint8_t> peers;
  for (std::uint8_t s = 0; s < 4 && s < seats.size(); ++s) {
    if (s != seat && seats[s].has_value()) peers.push_back(s);
  }
  return peers;
}

std::expected<VerifiedGrant, RosterError> verify_grant(const SignedGrant& grant, std::string_view requested_match_id,
                                                       std::int64_t user_id, const std::optional<VerifyingKey>& key,
                                                       NonceGuard& guard, std::uint64_t now) {
  using enum RosterError;
  if (!key || !sodium_ready()) return std::unexpected(roster_unverified);
  if (!is_valid_match_id(requested_match_id)) return std::unexpected(RosterError::match_id);

  auto signature = decode_hex(grant.signature);
  if (!signature || signature->size() != crypto_sign_BYTES) return std::unexpected(roster_format);
  // Cofactorless RFC 8032 verification over the payload bytes exactly as received; libsodium
  // also insists on a canonical scalar below the group order.
  if (crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(grant.payload.data()),
                                  grant.payload.size(), key->data()) != 0) {
    return std::unexpected(roster_signature);
  }

  auto read = read_grant_payload(grant.payload);
  if (!read) return std::unexpected(roster_format);
  const GrantPayload& payload = *read;

  if (payload.v != 1) return std::unexpected(roster_version);
  std::uint64_t lifetime = payload.expiresAt >= payload.issuedAt ? payload.expiresAt - payload.issuedAt : 0;
  if (lifetime > kMaxLifetimeSecs) return std::unexpected(roster_lifetime);
  // now + 5 without wrapping: a clock near the top of the range admits every issue time.
  if (now <= UINT64_MAX - kClockSkewSecs && payload.issuedAt > now + kClockSkewSecs) {
    return std::unexpected(roster_not_yet_valid);
  }
  if (now > payload.expiresAt) return std::unexpected(roster_expired);
  if (payload.seats.size() != 4) return std::unexpected(roster_format);
  if (payload.matchId != requested_match_id) return std::unexpected(RosterError::match_id);
  if (payload.userId != user_id) return std::unexpected(user_mismatch);
  if (payload.seat > 3 || payload.seats[payload.seat] != user_id) {
    return std::unexpected(seat_mismatch);
  }
  if (!guard.check(payload.nonce, payload.expiresAt, now)) return std::unexpected(roster_replay);

  VerifiedGrant verified;
  verified.match_id = payload.matchId;
  verified.peer_seats = collect_grant_seats(payload.seat, payload.seats);
  verified.user_id = user_id;
  if (payload.started) {
    for (std::uint8_t s = 0; s < 4; ++s) {
      verified.vacant_seats[s] = s != payload.seat && !payload.seats[s].has_value();
    }
  }
  verified.seat = payload.seat;
  return verified;
}

}  // namespace veltrom::okey_transport
