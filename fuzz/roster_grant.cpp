// The seat-grant check. Most inputs are payload texts signed with the test key, so that the
// payload reader and every check behind the signature are reached; an input starting with "!"
// is "<payload>\n<signature>" as received. An accepted grant names the local seat and its user,
// and a second check of the same grant is refused as a replay.

#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "okey_transport/nonce_guard.hpp"
#include "okey_transport/roster.hpp"
#include "support/grant_signer.hpp"

namespace ot = veltrom::okey_transport;
using veltrom::fuzz::check;

namespace {

constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::int64_t kUser = 42;
constexpr std::string_view kMatch = "0123456789abcdef0123456789abcdef";

const veltrom::test::GrantSigner& signer() {
  static const veltrom::test::GrantSigner s;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = ot::parse_verifying_key(signer().public_key_hex());
  check(key.has_value(), "the test key does not read");

  std::string_view text = veltrom::fuzz::as_text(data, size);
  ot::SignedGrant grant;
  if (text.starts_with('!')) {
    text.remove_prefix(1);
    std::size_t cut = text.find('\n');
    grant.payload = std::string(text.substr(0, cut));
    if (cut != std::string_view::npos) grant.signature = std::string(text.substr(cut + 1));
    (void)ot::decode_hex(grant.signature);
  } else {
    grant.payload = std::string(text);
    grant.signature = signer().sign_hex(grant.payload);
  }
  (void)ot::read_grant_payload(grant.payload);
  (void)ot::parse_verifying_key(grant.payload);

  ot::NonceGuard guard;
  auto verified = ot::verify_grant(grant, kMatch, kUser, key, guard, kNow);
  if (!verified) {
    check(guard.size() == 0, "a refused grant left its nonce in the guard");
    (void)ot::roster_error_text(verified.error());
    return 0;
  }
  check(verified->match_id == kMatch && verified->user_id == kUser && verified->seat < 4,
        "an accepted grant names another match, user or seat");
  for (std::uint8_t peer : verified->peer_seats) check(peer < 4 && peer != verified->seat, "a peer seat out of range");
  auto again = ot::verify_grant(grant, kMatch, kUser, key, guard, kNow);
  check(!again && again.error() == ot::RosterError::roster_replay, "a grant was accepted twice");
  return 0;
}
