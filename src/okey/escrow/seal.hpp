#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "okey/protocol/ids.hpp"

namespace veltrom::okey {

using AeadNonce = std::array<std::uint8_t, 12>;

// ChaCha20-Poly1305 with a 96-bit nonce (RFC 8439, section 2.8): the ciphertext followed by
// the 16-byte tag.
std::vector<std::uint8_t> aead_seal(const Hash32& key, const AeadNonce& nonce, std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> plaintext);

// Nonce of an escrow: the epoch's low 32 bits, then the version, both little-endian.
AeadNonce escrow_nonce(std::uint64_t epoch, std::uint64_t version);

// Associated data of an escrow: the escrow label, the match id bytes, the epoch (little-endian).
std::vector<std::uint8_t> escrow_aad(std::string_view match_id, std::uint64_t epoch);

// Seals an escrow body under the match's escrow key.
std::vector<std::uint8_t> escrow_seal(const Hash32& key, std::string_view match_id, std::uint64_t epoch,
                                      std::uint64_t version, std::span<const std::uint8_t> plaintext);

}  // namespace veltrom::okey
