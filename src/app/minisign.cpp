/*
 * Parses minisign keys and signatures into fixed-size fields and checks content against them with
 * libsodium. Text is split into lines, the base64 lines are decoded, and their sizes are tested
 * before fields are copied out at fixed offsets. Both verify functions start libsodium first, then
 * build the signed message (the content itself or its digest) and end in the same check. Failures
 * come back as error text in the expected result.
 */
#include "app/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "text/base64.hpp"

namespace veltrom::app {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 0 the first time and 1 when already started, so only a negative value is a
// failure. The static keeps the first outcome, failures included, and its initialization is
// thread-safe.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Lines without their line ends; a final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Without a newline, end is npos and substr takes the whole rest. The views point into the
    // caller's text, which must outlive them. For example "a\r\nb\n" gives "a" and "b", while
    // "a\n\n" gives "a" and an empty line.
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Copies N bytes, N coming from the destination array, with no bounds test of its own: callers
// must have checked that at + N fits in bytes.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const std::string& bytes, std::size_t at) {
  std::memcpy(out.data(), bytes.data() + at, N);
}

// Expects libsodium to be started already. The key ids are compared first, so a wrong key is
// reported as such and not as a mismatch of the file.
std::expected<void, std::string> check(const unsigned char* message, std::size_t size,
                                       const MinisignSignature& signature, const MinisignPublicKey& key) {
  if (signature.key_id != key.key_id) {
    return std::unexpected("signed with another key (" + minisign_key_id_text(signature.key_id) + ", expected " +
                           minisign_key_id_text(key.key_id) + ")");
  }
  if (crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data()) != 0) {
    return std::unexpected(std::string("the signature does not match the file"));
  }
  // The second signature covers the 64 raw bytes of the first one followed by the comment text,
  // which ties the comment to this very signature. A changed comment fails here even though the
  // file's own signature held.
  std::string global(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                  key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  const auto size = text::base64_decoded_size(text);
  if (!size) return std::unexpected(std::string("not base64"));
  return text::base64_decode(text, *size);
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto lines = lines_of(text);
  std::size_t at = 0;
  if (!lines.empty() && lines[0].starts_with(kUntrusted)) at = 1;
  if (lines.size() != at + 1) return std::unexpected(std::string("invalid public key: expected one key line"));
  auto bytes = decode_base64(lines[at]);
  // 42 bytes are 2 for the algorithm, 8 for the id and 32 for the key, hence the offsets 2 and 10
  // below.
  if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) {
    return std::unexpected(std::string("invalid public key"));
  }
  MinisignPublicKey key;
  copy_to(key.key_id, *bytes, 2);
  copy_to(key.key, *bytes, 10);
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  // The count is tested first, which makes the indexing after it valid.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("invalid signature: expected the four lines of a signature file"));
  }
  auto sig = decode_base64(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature.
  if (!sig || sig->size() != 74) return std::unexpected(std::string("invalid signature"));
  MinisignSignature s;
  if (sig->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else if (sig->compare(0, 2, "Ed") == 0) {
    s.prehashed = false;
  } else {
    return std::unexpected(std::string("invalid signature: unknown algorithm"));
  }
  copy_to(s.key_id, *sig, 2);
  copy_to(s.signature, *sig, 10);
  // kTrusted ends with its space, so the stored text starts right after it; it must stay byte for
  // byte what was signed.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return std::unexpected(std::string("invalid signature: trusted comment"));
  copy_to(s.global_signature, *global, 0);
  return s;
}

std::expected<void, std::string> minisign_verify(std::string_view content, const MinisignSignature& signature,
                                                 const MinisignPublicKey& key) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium cannot start"));
  if (!signature.prehashed) {
    return check(reinterpret_cast<const unsigned char*>(content.data()), content.size(), signature, key);
  }
  // A prehashed signature is made over the 64-byte unkeyed BLAKE2b digest, so the digest takes the
  // place of the message.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(content.data()),
                     content.size(), nullptr, 0);
  return check(digest.data(), digest.size(), signature, key);
}

std::expected<void, std::string> minisign_verify_file(const std::filesystem::path& file,
                                                      const MinisignSignature& signature,
                                                      const MinisignPublicKey& key) {
  if (!sodium_ready()) return std::unexpected(std::string("libsodium cannot start"));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.string());
  // The legacy form signs the file itself, so the whole content has to be in memory.
  if (!signature.prehashed) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected("cannot read " + file.string());
    return minisign_verify(content, signature, key);
  }
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buf(1 << 16);
  // The last read is usually short and ends the loop; gcount keeps the stale rest of the buffer
  // out of the hash. A file of 70000 bytes is hashed as 65536 and then 4464.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                              static_cast<unsigned long long>(in.gcount()));
  }
  // The loop ends on a read error as well as at the end of the file. Without this test a partial
  // digest would be reported as a bad signature.
  if (in.bad()) return std::unexpected("cannot read " + file.string());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check(digest.data(), digest.size(), signature, key);
}

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first: bytes 34 12 followed by six 00 give "0000000000001234",
  // printed as "1234".
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out.push_back(kHex[*it >> 4]);
    out.push_back(kHex[*it & 0xF]);
  }
  // The tool prints the id as a number: no leading zeros.
  const auto first = out.find_first_not_of('0');
  return first == std::string::npos ? "0" : out.substr(first);
}

}  // namespace veltrom::app
