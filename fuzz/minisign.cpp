// The minisign readers: signature files (as the update feed carries them, base64 and decoded),
// public key files, the check of a signature against the built-in key, and strict base64.

#include <cstdint>
#include <string>

#include "app/minisign.hpp"
#include "config/updater.hpp"
#include "fuzz_check.hpp"
#include "text/base64.hpp"

namespace app = veltrom::app;
using veltrom::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto key = [] {
    auto file = app::decode_base64(veltrom::config::kUpdaterPubkey);
    check(file.has_value(), "the built-in key is not base64");
    auto parsed = app::parse_minisign_public_key(*file);
    check(parsed.has_value(), "the built-in key does not read");
    return *parsed;
  }();

  std::string_view text = veltrom::fuzz::as_text(data, size);
  (void)app::parse_minisign_public_key(text);
  // The strict base64 reader decodes to the size it announced, and writes back the text it read.
  if (auto size = veltrom::text::base64_decoded_size(text)) {
    const std::string bytes = veltrom::text::base64_decode(text, *size);
    check(bytes.size() == *size, "base64 decoded to another size than it said");
    check(veltrom::text::base64_encode(bytes) == text, "base64 does not write back the text it read");
  }

  auto signature = app::parse_minisign_signature(text);
  if (!signature) return 0;
  (void)app::minisign_key_id_text(signature->key_id);
  // Nobody but the key's owner can sign: a signature read from fuzzed text never holds.
  check(!app::minisign_verify(text, *signature, key).has_value(), "a made-up signature verified");
  return 0;
}
