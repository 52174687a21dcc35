#pragma once

// Release keys and signatures made by the minisign tool itself (Debian's `minisign`), for tests
// of the signature check and the self-updater.
//
//   MinisignKey key;                                   // a fresh key pair without a password
//   std::string sig = key.sign(file, "release 0.8.97");  // the text of file.minisig
//   key.public_key_file_text()                         // "untrusted comment: ...\nRW...\n"

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace veltrom::test {

class MinisignKey {
 public:
  MinisignKey();

  std::string public_key_file_text() const;
  // Standard base64 of the public key file, the form the updater's configuration takes.
  std::string public_key_base64() const;
  // Signs the file (prehashed unless `legacy`) and answers the signature file's text.
  std::string sign(const std::filesystem::path& file, std::string_view trusted_comment, bool legacy = false) const;

 private:
  TempDir dir_;
};

}  // namespace veltrom::test
