#pragma once

// Minisign signatures (Ed25519), as the minisign tool makes them, checked with libsodium.
//
// Public key file:           Signature file:
//   untrusted comment: ...     untrusted comment: ...
//   base64("Ed" id pk)         base64(alg id sig)          alg "ED": sig over BLAKE2b-512(file)
//                              trusted comment: <text>      alg "Ed": sig over the file itself
//                              base64(global sig)           global sig over sig || <text>
//
// A signature verifies only when it was made by the key with the same id, the file's signature
// holds, and the trusted comment is the signed one.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace veltrom::app {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = true;  // "ED"; false for the legacy "Ed"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The public key file's text, or its key line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The text of a signature file.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Standard base64 (with padding) to bytes; none when the text is not that.
std::expected<std::string, std::string> decode_base64(std::string_view text);

std::expected<void, std::string> minisign_verify(std::string_view content, const MinisignSignature& signature,
                                                 const MinisignPublicKey& key);
// The same over a file, read in pieces when the signature is prehashed.
std::expected<void, std::string> minisign_verify_file(const std::filesystem::path& file,
                                                      const MinisignSignature& signature, const MinisignPublicKey& key);

// Key ids as the tool prints them: upper-case hexadecimal, last byte first, without leading zeros.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& id);

}  // namespace veltrom::app
