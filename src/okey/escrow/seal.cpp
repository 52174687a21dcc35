#include "okey/escrow/seal.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>

#include "core/fault.hpp"
#include "okey/errors.hpp"
#include "okey/labels.hpp"

namespace veltrom::okey {

namespace {

void put_le64(std::uint8_t* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) core::fault("escrow şifrelenebilir");
  });
}

}  // namespace

std::vector<std::uint8_t> aead_seal(const Hash32& key, const AeadNonce& nonce, std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> plaintext) {
  ensure_sodium();
  std::vector<std::uint8_t> out(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long written = 0;
  if (plaintext.size() >= crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX ||
      crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(), aad.data(),
                                                aad.size(), nullptr, nonce.data(), key.data()) != 0) {
    core::fault("escrow şifrelenebilir");
  }
  out.resize(written);
  return out;
}

AeadNonce escrow_nonce(std::uint64_t epoch, std::uint64_t version) {
  AeadNonce nonce{};
  const auto low = static_cast<std::uint32_t>(epoch);
  for (int i = 0; i < 4; ++i) nonce[i] = static_cast<std::uint8_t>(low >> (8 * i));
  put_le64(nonce.data() + 4, version);
  return nonce;
}

std::vector<std::uint8_t> escrow_aad(std::string_view match_id, std::uint64_t epoch) {
  const std::size_t label = labels::escrow_aad.size();
  std::vector<std::uint8_t> aad(label + match_id.size() + 8);
  std::memcpy(aad.data(), labels::escrow_aad.data(), label);
  if (!match_id.empty()) std::memcpy(aad.data() + label, match_id.data(), match_id.size());
  put_le64(aad.data() + label + match_id.size(), epoch);
  return aad;
}

std::vector<std::uint8_t> escrow_seal(const Hash32& key, std::string_view match_id, std::uint64_t epoch,
                                      std::uint64_t version, std::span<const std::uint8_t> plaintext) {
  return aead_seal(key, escrow_nonce(epoch, version), escrow_aad(match_id, epoch), plaintext);
}

}  // namespace veltrom::okey
